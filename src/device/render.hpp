// The three ways a value becomes text. Each leaves the interpreter's own
// exception (conversion, formatting) unchanged when it fails.
#pragma once

#include <Python.h>

#include "common/ref.hpp"
#include "device/command.hpp"

namespace korvax {

// One rendered value: a machine-size integer keeps its decimal digits inline
// (no temporary objects), anything else is a str.
struct Rendered {
    Owned text;
    char digits[24];  // only the first ndigits are written
    Py_ssize_t ndigits = 0;
};

// int(v) in decimal; an exact int is used as it is.
int render_integer(Borrowed v, Rendered& out);
// format(v, ''), with exact str, int and float taken directly.
int render_as_is(Borrowed v, Rendered& out);
// str(v), then as-is.
int render_text(Borrowed v, Rendered& out);

int render(Rule rule, Borrowed v, Rendered& out);

}  // namespace korvax
