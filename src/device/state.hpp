// What the device code keeps for the life of the process: the send path's
// caches and spare objects. One copy per process (the module refuses a
// second interpreter); the module's own state (module/state.hpp) builds on
// it, and both use the pool (common/constants.hpp).
#pragma once

#include <Python.h>

#include "common/ref.hpp"
#include "device/site.hpp"

namespace korvax {

struct DeviceState {
    // The module dict the functions were made with (strong): the globals
    // of a call that comes through a function's code body.
    PyObject* globals = nullptr;
    // The send path's look-up sites: handle.sock, sock.sendto and
    // handle.broadcast_addr.
    LookupSite sock_site, sendto_site, address_site;
    // Where the last handle class read in full keeps both handle attributes.
    HandleShape handle_shape;
    // Whether the look-ups may read instances' inline attribute values where
    // they are; set at import by a check of the layout (device/layout.hpp).
    bool inline_values = false;
    // Whether they may read an instance dict's entry at a remembered slot
    // (without dict versions only); set at import by its own check.
    bool dict_hints = false;
    // A datagram's bytes object that only this slot holds (strong), with room
    // for any datagram up to kSpareCapacity: the next command fills it again
    // instead of allocating. Null while a send is using it.
    PyObject* spare_bytes = nullptr;
    // A command's text buffer (PyMem, owned, Message::kCapacity bytes),
    // taken by the command that renders into it and given back when it
    // ends; null while in use.
    char* spare_buffer = nullptr;
    // How many of the module's calls are running (nested through a sink,
    // or on other threads while a send has released the interpreter lock).
    int running = 0;
};

inline constexpr Py_ssize_t kSpareCapacity = 512;

extern DeviceState device_state;

}  // namespace korvax
