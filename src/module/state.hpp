// Process-wide state of the module. There is one copy per process: the
// module refuses a second interpreter, and the module definition declares no
// per-module state.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/ref.hpp"

namespace korvax {

struct ProcessState {
    // ID of the first interpreter that ran the create step; -1 until then.
    // Stays set for the life of the process, also after a failed import.
    std::int64_t owner_interpreter = -1;
    // The module whose exec step is running or has completed (strong); null at
    // first and again after a failed exec step, so a retry runs everything.
    PyObject* loaded_module = nullptr;
    // builtins.print as it was when the exec step ran; later rebinding of
    // builtins.print does not reach the module.
    PyObject* print = nullptr;
    // The builtins module, the fallback of module-global look-ups.
    PyObject* builtins = nullptr;
    // Strings and integers of the pool exist: failures from here on get an
    // "init KORVAX" traceback entry.
    bool constants_ready = false;
};

extern ProcessState state;

// A module global by name, falling back to the builtins, as Python code
// reads a global: NameError "name '...' is not defined" when neither has it.
Owned lookup_global(Borrowed globals, Borrowed name);

// `module.attr` where `module` is a global read at this moment (socket.AF_INET).
Owned global_attr(Borrowed globals, Borrowed module_name, Borrowed attr);

}  // namespace korvax
