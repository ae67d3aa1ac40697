// The command table made into Python objects: for each row, its names,
// docstring, code object and the pieces of its text, made once per process
// at import and never released.
#pragma once

#include <Python.h>

#include <string_view>

#include "device/command.hpp"

namespace korvax {

struct FunctionConsts;

// How a command runs once bound: values[0] is self, then its parameters.
using RunCommand = int (*)(const FunctionConsts& fc, PyObject* const* values);

// Per-function constants, one entry per row of the class's definition order.
struct FunctionConsts {
    const Command* row = nullptr;
    PyObject* name = nullptr;            // interned "S_Mouse"
    PyObject* qualname = nullptr;        // "korvax.S_Mouse"
    PyObject* doc = nullptr;             // the docstring, or None
    PyObject* code = nullptr;            // its body calls the entry (device/function.hpp)
    PyObject* traceback_code = nullptr;  // made at the first failure, then kept
    char traceback_name[48] = {};        // "KORVAX.korvax.S_Mouse"
    Py_ssize_t nparams = 0;              // self included
    PyObject* params[kMaxParams] = {};   // interned, self first
    Py_ssize_t nlocals = 0;
    PyObject* locals[2] = {};
    // The text as fixed ASCII pieces around the rendered values, viewing the
    // row's static text: pieces[i] comes before value i, pieces[nvalues]
    // (possibly empty) after the last one.
    Py_ssize_t nvalues = 0;
    std::string_view pieces[kMaxParams + 1] = {};
    // Each piece again, zero-padded to a fixed width so it is copied with
    // one fixed-size move (no call) and the length is added afterwards.
    static constexpr size_t kPieceWidth = 32;
    char padded[kMaxParams + 1][kPieceWidth] = {};
    Py_ssize_t value_param[kMaxParams] = {};  // which parameter each value is
    PyObject* fixed_bytes = nullptr;          // the whole datagram when the text has no values
    RunCommand run = nullptr;                 // a command's way of running (device/transport.hpp)
};

// One entry per row, in the class's definition order.
extern FunctionConsts function_table[kFunctionCount];

// Fills the table from the rows, where missing (a retry after a failed
// import completes it); the pool's strings must exist.
int make_function_table();

}  // namespace korvax
