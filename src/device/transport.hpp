// The handle's constructor and the one way a command reaches the box.
#pragma once

#include <Python.h>

#include "module/constants.hpp"

namespace korvax {

// __init__(self, IP, ID): IP, UUID, a broadcast-enabled UDP socket of the
// module's `socket`, and broadcast_addr = (IP, 59180). values[0] is self.
int construct(PyObject* globals, PyObject* const* values);

// A command's way of running after binding, chosen once from its row: a
// constant datagram, plain numbers written in place, or values rendered in
// parameter order (the first failure ends the call); then the text is sent
// `sends` times.
RunCommand command_run(const FunctionConsts& fc);

}  // namespace korvax
