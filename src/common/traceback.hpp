// Traceback entries for failures that leave C code, so a user's traceback
// names the function of ours that the exception passed through.
#pragma once

#include <Python.h>

namespace korvax {

// Adds one entry named `funcname` to the exception being raised. `code_cache`
// keeps the entry's code object between failures (null: make it, store it).
// If the entry itself cannot be made, the original exception is left as it is.
void add_traceback_entry(PyObject*& code_cache, const char* funcname, const char* filename,
                         int line, PyObject* globals);

}  // namespace korvax
