// The handle's constructor and the one way a command reaches the box.
#pragma once

#include <Python.h>

#include "module/constants.hpp"

namespace korvax {

// __init__(self, IP, ID): IP, UUID, a broadcast-enabled UDP socket of the
// module's `socket`, and broadcast_addr = (IP, 59180). values[0] is self.
int construct(PyObject* globals, PyObject* const* values);

// A command method after binding: render each value in parameter order (the
// first failure ends the call), then send the text `sends` times.
int run_command(const FunctionConsts& fc, PyObject* const* values);

}  // namespace korvax
