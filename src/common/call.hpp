// fn(*args) through vectorcall, the result owned.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "common/ref.hpp"

namespace korvax {

inline Owned call(PyObject* fn, std::initializer_list<PyObject*> args) {
    return Owned{PyObject_Vectorcall(fn, args.begin(), args.size(), nullptr)};
}

}  // namespace korvax
