// Attribute look-ups of the send path, made cheap without changing what they
// find: each gives exactly what PyObject_GetAttr would, and runs Python code
// only where PyObject_GetAttr itself would run it.
//
// A site (device/site.hpp) remembers what one type's look-up found and
// where the instance's own value sits: in the inline values of a class with
// a managed dict (read in place, so the interpreter's own specialisations on
// the handle keep working), or in an instance dict whose keys are all exact
// str (remembered by the dict's version, which changes at every
// modification). A dict holding any other key is looked up by the
// interpreter every time: its keys' __eq__ may decide the answer. Anything
// a plain instance look-up would not explain (a custom __getattribute__ or
// __getattr__, a data descriptor, a class attribute that is not a method, a
// missing attribute) goes to PyObject_GetAttr.
//
// Sites own nothing (device/site.hpp), so filling one releases nothing and
// runs no Python code; a look-up takes its own reference to what it returns.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/deprecated.hpp"
#include "common/inline.hpp"
#include "device/layout.hpp"
#include "device/site.hpp"
#include "device/state.hpp"

namespace korvax {

// Dict versions are globally unique and change at every modification in
// 3.12. From 3.13 on an attribute store may go straight into the object's
// inline values, which its dict shares, without a new version (and 3.14 keeps
// versions only for watched dicts), so there the dict part stays off.
#if PY_VERSION_HEX < 0x030D0000
inline constexpr bool kDictVersions = true;
KORVAX_DEPRECATED_BEGIN
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
KORVAX_DEPRECATED_END
#else
inline constexpr bool kDictVersions = false;
inline std::uint64_t dict_version(PyObject* /*dict*/) { return 0; }
#endif

inline bool has_instance_dict(PyTypeObject* type) { return type->tp_dictoffset != 0; }

inline bool matches(const LookupSite& site, PyTypeObject* type) {
    return site.type == type && site.tag == type->tp_version_tag;
}

// The dict of an object whose class has no managed dict (null: none yet).
inline PyObject* instance_dict(PyObject* obj, PyTypeObject* type) {
    if (type->tp_dictoffset > 0) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
    }
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// What the instance's own attributes say for the site's name, from what the
// site remembers; the site's type part must match obj's type.
enum class Own : unsigned char { Unknown, Absent, Present };

// The inline values' part of it.
inline Own remembered_inline(const LookupSite& site, PyObject** values, PyTypeObject* type,
                             PyObject*& value) {
    if (site.keys != layout::shared_keys(type)) return Own::Unknown;
    if (site.index >= 0) {
        value = values[site.index];
        return value ? Own::Present : Own::Absent;
    }
    const bool absent = site.index == LookupSite::kAbsent && layout::count(site.keys) == site.nkeys;
    return absent ? Own::Absent : Own::Unknown;
}

KORVAX_ALWAYS_INLINE Own remembered(const LookupSite& site, PyObject* obj, PyTypeObject* type,
                                    PyObject* name, PyObject*& value) {
    PyObject* dict = nullptr;
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        if (!device_state.inline_values) return Own::Unknown;
        if (PyObject** values = layout::values(obj)) {
            return remembered_inline(site, values, type, value);
        }
        dict = layout::managed_dict(obj);
    } else {
        dict = instance_dict(obj, type);
    }
    if (!dict) return Own::Absent;
    if (!kDictVersions) {
        const bool hinted = site.dict_hint >= 0 && device_state.dict_hints &&
                            layout::dict_hint(dict, site.dict_hint, name, value);
        return hinted ? Own::Present : Own::Unknown;
    }
    if (dict != site.dict || dict_version(dict) != site.dict_version) return Own::Unknown;
    value = site.value;
    return value ? Own::Present : Own::Absent;
}

// The full look-ups, which also refill the site.
PyObject* get_attr_slow(LookupSite& site, PyObject* obj, PyObject* name);
PyObject* get_method_slow(LookupSite& site, PyObject* obj, PyObject* name, bool& unbound);

// obj.name, exactly as PyObject_GetAttr gives it: a new reference, or null
// with an exception set.
inline PyObject* get_attr(LookupSite& site, PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* value = nullptr;
    if (matches(site, type) && site.found == LookupSite::Found::Nothing &&
        remembered(site, obj, type, name, value) == Own::Present) {
        return Py_NewRef(value);
    }
    return get_attr_slow(site, obj, name);
}

// obj.name for calling. When the type gives a method descriptor and the
// instance does not shadow it, returns the descriptor with `unbound` set:
// call it with obj as first argument, which is what the bound method would
// do, without making the bound method.
// `quiet` says whether the look-up was answered from the site, which runs
// no Python code.
KORVAX_ALWAYS_INLINE PyObject* get_method(LookupSite& site, PyObject* obj, PyObject* name,
                                          bool& unbound, bool& quiet) {
    PyTypeObject* type = Py_TYPE(obj);
    unbound = false;
    quiet = true;
    if (matches(site, type) && site.found != LookupSite::Found::Generic) {
        PyObject* value = nullptr;
        const bool method = site.found == LookupSite::Found::Method;
        const Own own = method && !has_instance_dict(type)
                            ? Own::Absent
                            : remembered(site, obj, type, name, value);
        if (own == Own::Present) return Py_NewRef(value);
        if (own == Own::Absent && method) {
            unbound = true;
            return Py_NewRef(site.method);
        }
    }
    quiet = false;
    return get_method_slow(site, obj, name, unbound);
}

// The handle's inline values, when its type has the shape last learnt:
// then `sock` and `broadcast_addr` are read at the shape's slots. Null when
// not.
inline PyObject** handle_values(const HandleShape& shape, PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type != shape.type || type->tp_version_tag != shape.tag ||
        layout::shared_keys(type) != shape.keys) {
        return nullptr;
    }
    return layout::values(obj);
}

// After the two handle sites have served a read on `type`: publishes the
// shape when both know where their names sit in its inline values.
void learn_handle_shape(HandleShape& shape, const LookupSite& sock, const LookupSite& address,
                        PyTypeObject* type);

// At import, once the handle class exists: may the look-ups read its
// instances' inline values? `first`, `second`: the first two names its
// constructor sets. -1 with an exception set.
int check_inline_values(PyTypeObject* handle_class, PyObject* first, PyObject* second);

}  // namespace korvax
