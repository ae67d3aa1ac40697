// What one attribute look-up site of the send path remembers. A site serves
// one attribute name. Its type part says what the look-up on one type found,
// keyed on the type's version tag, which the interpreter changes whenever
// the type or one of its bases changes. Its instance part says where the
// name sits among the type's shared instance keys, and what one instance
// dict held for it, keyed on that dict's version.
#pragma once

#include <Python.h>

#include <cstdint>

namespace korvax {

struct LookupSite {
    enum class Found : unsigned char {
        Nothing,  // no class attribute: the instance's own value or AttributeError
        Method,   // a method descriptor the instance may shadow
        Generic,  // anything else: PyObject_GetAttr decides
    };
    // Nothing here is owned, as in the interpreter's own type cache: a site
    // keeps no object alive. Each pointer is compared, and read only while
    // its key still matches: `method` is in the dict of `type` or one of its
    // bases for as long as the type keeps `tag` (any change to the type or
    // a base gives it a new tag, and tags are never reused).
    PyTypeObject* type = nullptr;  // valid while `tag` is the type's version tag
    unsigned int tag = 0;          // 0 is never a valid tag
    Found found = Found::Generic;
    PyObject* method = nullptr;  // the descriptor when found == Method
    const void* keys = nullptr;  // the type's shared instance keys ...
    // ... and the name's slot in them; or kAbsent: not among the first
    // `nkeys` of them, so (keys being only ever appended) absent from every
    // instance's inline values while the keys hold no more than that.
    Py_ssize_t index = kUnknown;
    Py_ssize_t nkeys = 0;
    PyObject* dict = nullptr;        // an instance dict whose look-up is remembered ...
    std::uint64_t dict_version = 0;  // ... at this version ...
    PyObject* value = nullptr;       // ... held by that dict (null: absent)
    // Without dict versions (3.13): the entry of an instance dict that held
    // the name last, checked at every read (-1: none).
    Py_ssize_t dict_hint = -1;

    static constexpr Py_ssize_t kUnknown = -1;
    static constexpr Py_ssize_t kAbsent = -2;
};

// Where one handle class keeps `sock` and `broadcast_addr` among its
// instances' inline values, learnt from the two handle sites once both know
// it: then one check of the handle's type serves both reads. Owns nothing,
// like the sites; read only while `tag` is still the type's version tag and
// `keys` still its shared keys.
struct HandleShape {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    const void* keys = nullptr;
    Py_ssize_t sock = 0, address = 0;  // slots in the shared keys
};

}  // namespace korvax
