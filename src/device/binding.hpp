// Argument binding shared by all functions of `korvax`: every parameter is
// required and may come by position or by keyword. The messages name the
// function by its bare name and count `self`, as scripts have always seen.
#pragma once

#include <Python.h>

#include "device/table.hpp"

namespace korvax {

// Fills values[0 .. nparams) with borrowed references from args/keywords, or
// raises TypeError. `args` holds nargs positionals followed by the keyword
// values named by `kwnames` (vectorcall layout).
int bind_arguments(const FunctionConsts& fc, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values);

}  // namespace korvax
