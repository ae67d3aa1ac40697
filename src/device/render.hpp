// The three ways a value becomes text, each written into the message being
// built. Each leaves the interpreter's own exception (conversion,
// formatting) unchanged when it fails.
#pragma once

#include <Python.h>

#include "device/command.hpp"
#include "device/message.hpp"

namespace korvax {

// int(v) in decimal; an exact int is used as it is, and one that fits a
// machine word becomes digits without any temporary object.
int render_integer(PyObject* v, Message& out);
// format(v, ''), with exact str and int taken directly.
int render_as_is(PyObject* v, Message& out);
// str(v), then as-is.
int render_text(PyObject* v, Message& out);

int render(Rule rule, PyObject* v, Message& out);

}  // namespace korvax
