// The module-level program that the exec step runs once the pool exists:
// import json and socket, define korvaxcfg and korvax, bind __test__.
#pragma once

#include <Python.h>

namespace korvax {

// On failure returns -1 with an exception set and `line` at the failing step.
int run_module_program(PyObject* module, int& line);

}  // namespace korvax
