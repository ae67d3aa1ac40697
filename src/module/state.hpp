// Process-wide state of the module. There is one copy per process: the
// module refuses a second interpreter, and the module definition declares no
// per-module state. Everything here lives until the process ends.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/ref.hpp"
#include "device/site.hpp"
#include "module/constants.hpp"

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
    // Every string, integer, argument tuple and code object the module uses,
    // each function's row and its traceback code (made at its first failure).
    Pool pool;
    // The type of the 23 functions (strong), made once.
    PyTypeObject* function_type = nullptr;
    // The send path's look-up sites: handle.sock, sock.sendto and
    // handle.broadcast_addr.
    LookupSite sock_site, sendto_site, address_site;
    // Whether the look-ups may read instances' inline attribute values where
    // they are; set at import by a check of the layout (device/layout.hpp).
    bool inline_values = false;
    // A datagram's bytes object that only this slot holds (strong), with room
    // for any datagram up to kSpareCapacity: the next command fills it again
    // instead of allocating. Null while a send is using it.
    PyObject* spare_bytes = nullptr;
    // How many of the module's calls are running (nested through a sink,
    // or on other threads while a send has released the interpreter lock).
    int running = 0;
    // A command's text buffer (PyMem, owned, Message::kCapacity bytes),
    // taken by the command that renders into it and given back when it
    // ends; null while in use.
    char* spare_buffer = nullptr;
};

inline constexpr Py_ssize_t kSpareCapacity = 512;

extern ProcessState state;

// A module global by name, falling back to the builtins, as Python code
// reads a global: NameError "name '...' is not defined" when neither has it.
Owned lookup_global(Borrowed globals, Borrowed name);

// `module.attr` where `module` is a global read at this moment (socket.AF_INET).
Owned global_attr(Borrowed globals, Borrowed module_name, Borrowed attr);

}  // namespace korvax
