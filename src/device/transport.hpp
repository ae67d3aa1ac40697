// The one way a command reaches the box.
#pragma once

#include <Python.h>

#include "device/table.hpp"

namespace korvax {

// Each command's way of running after binding, chosen once from its row
// (the table must be made): a constant datagram, plain numbers written in
// place, or values rendered in parameter order (the first failure ends the
// call); then the text is sent `sends` times.
void choose_command_runs();

}  // namespace korvax
