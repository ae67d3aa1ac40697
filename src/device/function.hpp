// The 23 functions of class `korvax`, one per row of the command table. The
// 22 commands are Python functions (types.FunctionType) of their
// introspection code whose vectorcall is the row's entry, so every tool that
// decides by type sees a function. The constructor is an instance of the
// module's own function type, which binds the same way. Calls use
// vectorcall; a call `h.S_Mouse(...)` makes no bound-method object.
#pragma once

#include <Python.h>

#include "module/constants.hpp"

namespace korvax {

// Creates the constructor's type once per process.
int make_function_type();

// A new function object for one row, with the module dict as its globals.
PyObject* new_function(FunctionConsts& fc, PyObject* module_name, PyObject* globals);

}  // namespace korvax
