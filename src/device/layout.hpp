// The one place that reads the interpreter's private object layout: the
// inline attribute values of instances of classes with a managed dict, as
// CPython 3.12 to 3.15 lay them out. Reading them leaves the values where
// they are; the public way (_PyObject_GetDictPtr) turns them into a real
// dict, which stops the interpreter from specialising attribute loads on the
// handle.
//
// Compiled for exactly those versions (with the GIL), and used only after
// check() has confirmed, at import, on an object of its own, that every read
// below gives what the generic look-up gives. Elsewhere (a later version, or
// a build with KORVAX_NO_LAYOUT), or when the check fails, the look-ups take
// the public path.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/inline.hpp"

namespace korvax::layout {

#if defined(KORVAX_NO_LAYOUT) || defined(Py_GIL_DISABLED)
#define KORVAX_LAYOUT 0
#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define KORVAX_LAYOUT 312
#elif PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x03100000
#define KORVAX_LAYOUT 313
#else
#define KORVAX_LAYOUT 0
#endif

#if KORVAX_LAYOUT == 312
inline constexpr bool kCompiled = true;

// The word before the GC header and weak list: the dict, or the values
// pointer less one, which sets its lowest bit (pycore_object.h, 3.12).
inline char* dict_or_values(PyObject* obj) { return reinterpret_cast<char**>(obj)[-3]; }

inline bool tagged(const char* word) { return (reinterpret_cast<std::uintptr_t>(word) & 1) != 0; }

// The inline values, or null when the object has a dict instead.
inline PyObject** values(PyObject* obj) {
    char* word = dict_or_values(obj);
    return tagged(word) ? reinterpret_cast<PyObject**>(word + 1) : nullptr;
}

// The dict when there are no inline values (possibly null: no attributes).
inline PyObject* managed_dict(PyObject* obj) {
    char* word = dict_or_values(obj);
    return tagged(word) ? nullptr : reinterpret_cast<PyObject*>(word);
}

// 3.12 replaces the values by the dict it makes from them.
inline constexpr bool kDictSharesValues = false;
#elif KORVAX_LAYOUT == 313
inline constexpr bool kCompiled = true;

// The values right after the instance's fixed part (tp_basicsize: the
// object header for a class without __slots__), in classes flagged with
// inline values; valid until a dict made from them needs a table of its own
// (pycore_dict.h and pycore_object.h, 3.13; the same in 3.14 and 3.15).
struct Values {
    std::uint8_t capacity;
    std::uint8_t size;
    std::uint8_t embedded;
    std::uint8_t valid;
    PyObject* values[1];
};

inline PyObject** values(PyObject* obj) {
    if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    auto* v = reinterpret_cast<Values*>(reinterpret_cast<char*>(obj) + Py_TYPE(obj)->tp_basicsize);
    return v->valid ? v->values : nullptr;
}

// The managed dict, three words before the object (possibly null).
inline PyObject* managed_dict(PyObject* obj) { return reinterpret_cast<PyObject**>(obj)[-3]; }

// 3.13 on keep the values valid under the dict made from them, which shares
// them, for as long as that dict's keys stay the class's shared keys.
inline constexpr bool kDictSharesValues = true;
#endif

#if KORVAX_LAYOUT != 0
inline const void* shared_keys(PyTypeObject* type) {
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
}

// The head of a dict keys object (pycore_dict.h, 3.12 to 3.15); its index table and
// then its entries follow.
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct UnicodeEntry {
    PyObject* key;
    PyObject* value;
};
inline constexpr std::uint8_t kSplitKeys = 2;

// How many names the shared keys hold (their entries are never removed).
inline Py_ssize_t count(const void* keys) { return static_cast<const KeysHead*>(keys)->nentries; }

// The slot of `name` among the shared keys, -1 when it has none. Shared
// keys are exact str and only ever appended, so a slot stays the name's for
// as long as the type keeps these keys. Runs no Python code.
inline Py_ssize_t find(const void* keys, PyObject* name) {
    if (!keys) return -1;
    const auto* head = static_cast<const KeysHead*>(keys);
    if (head->kind != kSplitKeys) return -1;
    const auto* entries = reinterpret_cast<const UnicodeEntry*>(
        reinterpret_cast<const char*>(head + 1) + (std::size_t{1} << head->log2_index_bytes));
    for (Py_ssize_t i = 0; i < head->nentries; ++i) {
        if (entries[i].key == name) return i;
    }
    for (Py_ssize_t i = 0; i < head->nentries; ++i) {
        PyObject* key = entries[i].key;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) return i;
    }
    return -1;
}

// The entry at `hint` of a dict with a table of its own and exact str keys,
// when its key is `name` itself: what LOAD_ATTR_WITH_HINT reads (3.13 on).
// False when the hint does not hold; the caller then looks up in full.
inline constexpr std::uint8_t kUnicodeKeys = 1;

KORVAX_ALWAYS_INLINE const UnicodeEntry* unicode_entries(PyObject* dict) {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (d->ma_values) return nullptr;
    const auto* head = reinterpret_cast<const KeysHead*>(d->ma_keys);
    if (head->kind != kUnicodeKeys) return nullptr;
    return reinterpret_cast<const UnicodeEntry*>(reinterpret_cast<const char*>(head + 1) +
                                                 (std::size_t{1} << head->log2_index_bytes));
}

KORVAX_ALWAYS_INLINE bool dict_hint(PyObject* dict, Py_ssize_t hint, PyObject* name,
                                    PyObject*& value) {
    const UnicodeEntry* entries = unicode_entries(dict);
    if (!entries ||
        hint >= reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)
                    ->nentries) {
        return false;
    }
    if (entries[hint].key != name) return false;
    value = entries[hint].value;
    return value != nullptr;
}

// Where `name` itself is the key of such a dict's entry, -1 when nowhere.
inline Py_ssize_t dict_index(PyObject* dict, PyObject* name) {
    const UnicodeEntry* entries = unicode_entries(dict);
    if (!entries) return -1;
    const auto* head =
        reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    for (Py_ssize_t i = 0; i < head->nentries; ++i) {
        if (entries[i].key == name) return i;
    }
    return -1;
}

// 1 when the reads above agree with the interpreter on a dict of its own
// (made, changed and dropped here), 0 when not, -1 with an exception set.
inline int check_dict_hints(PyObject* a, PyObject* b, PyObject* other) {
    PyObject* dict = PyDict_New();
    if (!dict) return -1;
    PyObject* value = nullptr;
    int ok = PyDict_SetItem(dict, a, a) == 0 && PyDict_SetItem(dict, b, b) == 0;
    ok = ok && dict_index(dict, a) == 0 && dict_index(dict, b) == 1 &&
         dict_index(dict, other) == -1 && dict_hint(dict, 1, b, value) && value == b &&
         !dict_hint(dict, 0, b, value);
    ok =
        ok && PyDict_SetItem(dict, b, other) == 0 && dict_hint(dict, 1, b, value) && value == other;
    ok = ok && PyDict_DelItem(dict, a) == 0 && !dict_hint(dict, 0, a, value) &&
         dict_hint(dict, 1, b, value) && value == other;
    ok = ok && PyDict_DelItem(dict, b) == 0 && !dict_hint(dict, 1, b, value);
    const bool failed = PyErr_Occurred() != nullptr;
    Py_DECREF(dict);
    return failed ? -1 : ok;
}
#else
inline constexpr bool kCompiled = false;
inline constexpr bool kDictSharesValues = false;
inline bool dict_hint(PyObject* /*dict*/, Py_ssize_t /*hint*/, PyObject* /*name*/,
                      PyObject*& /*value*/) {
    return false;
}
inline Py_ssize_t dict_index(PyObject* /*dict*/, PyObject* /*name*/) { return -1; }
inline int check_dict_hints(PyObject* /*a*/, PyObject* /*b*/, PyObject* /*other*/) { return 0; }
inline PyObject** values(PyObject* /*obj*/) { return nullptr; }
inline PyObject* managed_dict(PyObject* /*obj*/) { return nullptr; }
inline const void* shared_keys(PyTypeObject* /*type*/) { return nullptr; }
inline Py_ssize_t count(const void* /*keys*/) { return 0; }
inline Py_ssize_t find(const void* /*keys*/, PyObject* /*name*/) { return -1; }
#endif

// 1 when the reads above agree with the interpreter on a fresh instance of
// `cls` (made without __init__, then dropped), 0 when they do not or are not
// compiled, -1 with an exception set. `a` and `b` are the first two names an
// instance of cls is given, so its shared keys keep the order they will have.
inline int check(PyTypeObject* cls, PyObject* a, PyObject* b, PyObject* empty_tuple) {
    if (!kCompiled || !(cls->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return 0;
    PyObject* obj = PyBaseObject_Type.tp_new(cls, empty_tuple, nullptr);
    PyObject* dict = nullptr;
    int ok = 0;
    if (obj && PyObject_SetAttr(obj, a, a) == 0 && PyObject_SetAttr(obj, b, b) == 0) {
        const void* keys = shared_keys(cls);
        Py_ssize_t ia = find(keys, a), ib = find(keys, b);
        PyObject** v = values(obj);
        ok = v && ia >= 0 && ib >= 0 && ia != ib && v[ia] == a && v[ib] == b && count(keys) == 2;
        if (ok && PyObject_DelAttr(obj, a) == 0) {
            ok = values(obj) == v && v[ia] == nullptr && v[ib] == b;
            // A dict made from the values takes their place (3.12) or
            // shares them (3.13 on) ...
            dict = PyObject_GenericGetDict(obj, nullptr);
            ok = ok && dict && managed_dict(obj) == dict &&
                 values(obj) == (kDictSharesValues ? v : nullptr) &&
                 PyDict_GetItemWithError(dict, b) == b && PyDict_Size(dict) == 1;
            // ... until a key that is not a str gives the dict a table of
            // its own.
            if (ok && kDictSharesValues && PyDict_SetItem(dict, empty_tuple, b) == 0) {
                ok = values(obj) == nullptr && managed_dict(obj) == dict;
            }
        }
    }
    // Released with any exception set aside: the instance's deallocator
    // runs with none pending, as the interpreter's own releases do.
    PyObject* raised = PyErr_GetRaisedException();
    Py_XDECREF(dict);
    Py_XDECREF(obj);
    if (raised) {
        PyErr_SetRaisedException(raised);
        return -1;
    }
    return PyErr_Occurred() ? -1 : ok;
}

}  // namespace korvax::layout
