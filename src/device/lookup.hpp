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
    enum class Found { Nothing, Method, Generic };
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

// obj.name, exactly as PyObject_GetAttr gives it: a new reference, or null
// with an exception set.
PyObject* get_attr(LookupSite& site, PyObject* obj, PyObject* name);

// obj.name for calling. When the type gives a method descriptor and the
// instance does not shadow it, returns the descriptor with `unbound` set:
// call it with obj as first argument, which is what the bound method would
// do, without making the bound method.
PyObject* get_method(LookupSite& site, PyObject* obj, PyObject* name, bool& unbound);

}  // namespace korvax
