// Attribute look-ups of the send path, made cheap without changing what they
// find. A site serves one attribute name and remembers two things:
//  - what the look-up on one type found (nothing, or a method descriptor),
//    keyed on the type's version tag, which the interpreter changes whenever
//    the type or one of its bases changes;
//  - the value last read from one instance dict, keyed on the dict's version,
//    which changes at every modification of that dict.
// Anything a plain instance look-up would not explain goes to
// PyObject_GetAttr: a custom __getattribute__ or __getattr__, a data
// descriptor, a class attribute that is not a method, an object without a
// __dict__, a missing attribute (for the usual AttributeError).
#pragma once

#include <Python.h>

#include <cstdint>

namespace korvax {

struct LookupSite {
    enum class Found : unsigned char { Nothing, Method, Generic };
    // Sites are static: they hold raw pointers and must not release anything
    // after finalisation. None of these is owned except `method`.
    PyTypeObject* type = nullptr;  // compared only while the tag matches
    unsigned int tag = 0;          // 0 is never a valid tag
    Found found = Found::Generic;
    PyObject* method = nullptr;  // strong: the descriptor when found == Method
    PyObject* dict = nullptr;    // compared only while the version matches
    std::uint64_t dict_version = 0;
    PyObject* value = nullptr;  // held by `dict` for as long as its version stands
};

// Dict versions are globally unique and change at every modification in
// 3.12. From 3.13 on an attribute store may go straight into the object's
// inline values, which its dict shares, without a new version (and 3.14 keeps
// versions only for watched dicts), so there the value cache stays off.
#if PY_VERSION_HEX < 0x030D0000
inline constexpr bool kDictVersions = true;
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#if defined(_MSC_VER)
#pragma warning(pop)
#else
#pragma GCC diagnostic pop
#endif
#else
inline constexpr bool kDictVersions = false;
inline std::uint64_t dict_version(PyObject* /*dict*/) { return 0; }
#endif

inline bool has_instance_dict(PyTypeObject* type) { return type->tp_dictoffset != 0; }

// The full look-ups, which also refill the site.
PyObject* get_attr_slow(LookupSite& site, PyObject* obj, PyObject* name);
PyObject* get_method_slow(LookupSite& site, PyObject* obj, PyObject* name, bool& unbound);

// The value the site last read from obj's dict (borrowed), if neither obj's
// type nor that dict has changed since; null otherwise.
inline PyObject* cached_value(const LookupSite& site, PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!kDictVersions || site.type != type || site.tag != type->tp_version_tag ||
        site.found != LookupSite::Found::Nothing) {
        return nullptr;
    }
    PyObject** slot = _PyObject_GetDictPtr(obj);
    PyObject* dict = slot ? *slot : nullptr;
    if (!dict || dict != site.dict || dict_version(dict) != site.dict_version) return nullptr;
    return site.value;
}

// obj.name, exactly as PyObject_GetAttr gives it: a new reference, or null
// with an exception set.
inline PyObject* get_attr(LookupSite& site, PyObject* obj, PyObject* name) {
    if (PyObject* value = cached_value(site, obj)) return Py_NewRef(value);
    return get_attr_slow(site, obj, name);
}

// obj.name for calling. When the type gives a method descriptor and the
// instance does not shadow it, returns the descriptor with `unbound` set:
// call it with obj as first argument, which is what the bound method would
// do, without making the bound method.
inline PyObject* get_method(LookupSite& site, PyObject* obj, PyObject* name, bool& unbound) {
    PyTypeObject* type = Py_TYPE(obj);
    if (site.type == type && site.tag == type->tp_version_tag &&
        site.found == LookupSite::Found::Method && !has_instance_dict(type)) {
        unbound = true;
        return Py_NewRef(site.method);
    }
    unbound = false;
    if (PyObject* value = cached_value(site, obj)) return Py_NewRef(value);
    return get_method_slow(site, obj, name, unbound);
}

}  // namespace korvax
