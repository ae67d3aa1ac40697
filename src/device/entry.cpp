#include "device/entry.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "common/inline.hpp"
#include "common/traceback.hpp"
#include "device/binding.hpp"
#include "device/constructor.hpp"
#include "device/state.hpp"
#include "device/table.hpp"

namespace korvax {

namespace {

// What a function does once bound: make a handle, or run a command its
// row's way.
using Run = int (*)(const FunctionConsts& fc, PyObject* globals, PyObject* const* values);

KORVAX_ALWAYS_INLINE int as_constructor(const FunctionConsts& /*fc*/, PyObject* globals,
                                        PyObject* const* values) {
    return construct(globals, values);
}

KORVAX_ALWAYS_INLINE int as_command(const FunctionConsts& fc, PyObject* /*globals*/,
                                    PyObject* const* values) {
    return fc.run(fc, values);
}

// A sink may call the handle again from its sendto. Every call made while
// another is running counts against the interpreter's recursion limit, so
// any depth of nesting ends in success or RecursionError, never a C stack
// overflow (a command's frame is small: device/message.hpp); the outermost
// call (almost every call) skips the guard.
template <Run run>
KORVAX_ALWAYS_INLINE int nested_run(const FunctionConsts& fc, PyObject* globals,
                                    PyObject* const* values) {
    // Counted up and down on both paths: calls on other threads (while a
    // send has released the interpreter lock) may end in any order.
    if (device_state.running == 0) {
        ++device_state.running;
        const int rc = run(fc, globals, values);
        --device_state.running;
        return rc;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return -1;
    ++device_state.running;
    const int rc = run(fc, globals, values);
    --device_state.running;
    Py_LeaveRecursiveCall();
    return rc;
}

// bind -> run (render, build, send) -> None; every failure gets our entry.
// `globals` is the module dict, the function's globals.
template <Run run>
KORVAX_ALWAYS_INLINE PyObject* enter(FunctionConsts& fc, PyObject* globals, PyObject* const* args,
                                     size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // A positional call with the right count binds to the argument vector
    // as it is.
    PyObject* bound[kMaxParams];
    PyObject* const* values = args;
    int rc = 0;
    if (kwnames || nargs != fc.nparams) {
        rc = bind_arguments(fc, args, nargs, kwnames, bound);
        values = bound;
    }
    if (rc == 0) rc = nested_run<run>(fc, globals, values);
    if (rc < 0) {
        add_traceback_entry(fc.traceback_code, fc.traceback_name, fc.row->file, fc.row->line,
                            globals);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Row I's call with the given globals, whichever way it came in.
template <std::size_t I>
PyObject* enter_row(PyObject* globals, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionConsts& fc = function_table[I];
    if constexpr (I == kConstructorSlice.begin) {
        return enter<as_constructor>(fc, globals, args, nargsf, kwnames);
    } else {
        return enter<as_command>(fc, globals, args, nargsf, kwnames);
    }
}

// A function's entry, installed as the vectorcall of its Python function:
// the row is known here, so a call looks nothing up.
template <std::size_t I>
PyObject* row_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return enter_row<I>(PyFunction_GET_GLOBALS(self), args, nargsf, kwnames);
}

// The same entry for the function's code body, which calls it with the
// parameters as bound: the interpreter paths that run a Python function's
// code themselves (3.13's class call with a Python __init__, and the like)
// do the command too. The globals are the module's, whatever the function's.
template <std::size_t I>
PyObject* row_body(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs) {
    if (!device_state.globals) {
        PyErr_SetString(PyExc_RuntimeError, "module KORVAX is not initialised");
        return nullptr;
    }
    return enter_row<I>(device_state.globals, args, static_cast<size_t>(nargs), nullptr);
}

template <std::size_t... I>
constexpr std::array<vectorcallfunc, sizeof...(I)> function_entries(
    std::index_sequence<I...> /*rows*/) {
    return {row_vectorcall<I>...};
}

template <std::size_t... I>
constexpr std::array<_PyCFunctionFast, sizeof...(I)> body_entries(
    std::index_sequence<I...> /*rows*/) {
    return {row_body<I>...};
}

constexpr auto kRowIndices = std::make_index_sequence<static_cast<std::size_t>(kFunctionCount)>();
constexpr auto kFunctionEntries = function_entries(kRowIndices);
constexpr auto kBodyEntries = body_entries(kRowIndices);

}  // namespace

vectorcallfunc function_entry(std::size_t row) { return kFunctionEntries[row]; }

_PyCFunctionFast body_entry(std::size_t row) { return kBodyEntries[row]; }

}  // namespace korvax
