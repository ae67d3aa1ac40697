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
    // Sites are process-wide and never release anything after finalisation.
    // Only `method` is owned; the rest are compared, never dereferenced,
    // unless their key still matches.
    PyTypeObject* type = nullptr;  // valid while `tag` is the type's version tag
    unsigned int tag = 0;          // 0 is never a valid tag
    Found found = Found::Generic;
    PyObject* method = nullptr;      // strong: the descriptor when found == Method
    const void* keys = nullptr;      // the type's shared instance keys ...
    Py_ssize_t index = -1;           // ... and the name's slot in them (-1: not known)
    PyObject* dict = nullptr;        // an instance dict whose look-up is remembered ...
    std::uint64_t dict_version = 0;  // ... at this version ...
    PyObject* value = nullptr;       // ... held by that dict (null: absent)
};

}  // namespace korvax
