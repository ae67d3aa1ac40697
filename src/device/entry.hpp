// Where a call of one of the 23 functions comes in: bind, run the row (make
// a handle, or run a command), add our traceback entry on failure. Each row
// has two ways in: the vectorcall installed on its Python function, and the
// builtin its code body calls (for interpreter paths that run the code
// themselves).
#pragma once

#include <Python.h>

#include <cstddef>

namespace korvax {

vectorcallfunc function_entry(std::size_t row);
_PyCFunctionFast body_entry(std::size_t row);

}  // namespace korvax
