// The 23 functions of class `korvax`, one per row of the command table. Each
// is a Python function (types.FunctionType) of its code object whose
// vectorcall is the row's entry, so every tool that decides by type sees a
// function, and an ordinary call `h.S_Mouse(...)` goes straight to the entry
// (vectorcall, no bound-method object). The code's body calls the same
// entry, for the interpreter paths that run a function's code themselves.
#pragma once

#include <Python.h>

#include "device/table.hpp"

namespace korvax {

// The code objects of the pool (made where missing): compiled from Python
// source, so no opcode or line-table format of one release is built in.
int make_codes();

// A new function object for one row, with the module dict as its globals.
PyObject* new_function(FunctionConsts& fc, PyObject* module_name, PyObject* globals);

}  // namespace korvax
