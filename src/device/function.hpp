// The function type of class `korvax`. Each instance is one row of the
// command table. Read from a handle it binds like a Python function (and, as
// a method descriptor, a call `h.S_Mouse(...)` makes no bound-method object);
// read from the class it is the plain function. Calls use vectorcall.
#pragma once

#include <Python.h>

#include "module/constants.hpp"

namespace korvax {

// Creates the type once per process.
int make_function_type();

// A new function object for one row, with the module dict as its globals.
PyObject* new_function(FunctionConsts& fc, PyObject* module_name, PyObject* globals);

}  // namespace korvax
