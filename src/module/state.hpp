// Process-wide state of the module. There is one copy per process: the
// module refuses a second interpreter, and the module definition declares no
// per-module state. Everything here lives until the process ends. The pool
// of constants is `pool` (common/constants.hpp), what the device code keeps
// is `device_state` (device/state.hpp).
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/constants.hpp"
#include "device/state.hpp"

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
    // Strings and integers of the pool exist: failures from here on get an
    // "init KORVAX" traceback entry.
    bool constants_ready = false;
};

extern ProcessState state;

}  // namespace korvax
