// The module-level program that the exec step runs once the pool exists:
// import json and socket, define korvaxcfg and korvax, bind __test__.
#pragma once

#include <Python.h>

#include <source_location>

namespace korvax {

// On failure returns -1 with an exception set and `where` at the failing step.
int run_module_program(PyObject* module, std::source_location& where);

// `return failed_at(where);` records the failing statement for the
// "init KORVAX" traceback entry and gives the step's -1.
inline int failed_at(std::source_location& where,
                     std::source_location at = std::source_location::current()) {
    where = at;
    return -1;
}

}  // namespace korvax
