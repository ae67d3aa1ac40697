// The handle's constructor, the first row of the command table.
#pragma once

#include <Python.h>

namespace korvax {

// __init__(self, IP, ID): IP, UUID, a broadcast-enabled UDP socket of the
// module's `socket`, and broadcast_addr = (IP, 59180). values[0] is self.
int construct(PyObject* globals, PyObject* const* values);

}  // namespace korvax
