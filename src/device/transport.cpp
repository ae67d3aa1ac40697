#include "device/transport.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "common/constants.hpp"
#include "common/inline.hpp"
#include "common/ref.hpp"
#include "device/lookup.hpp"
#include "device/message.hpp"
#include "device/render.hpp"
#include "device/state.hpp"

namespace korvax {

namespace {

// A null result needs an exception: the interpreter's SystemError when it
// has none. (A result with an exception set is not looked for here, which
// would cost a thread-state read per send: the call that entered the module
// finds it and raises SystemError. Only a send that another follows looks.)
PyObject* null_result(PyObject* sendto) {
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", sendto);
    }
    return nullptr;
}

// sendto(data, address) as the interpreter's own call makes it: a builtin
// taking METH_FASTCALL (and nothing else) is entered directly, as the
// interpreter's specialised call does; anything else through its
// vectorcall. Either way a null result needs an exception. `args` has a
// free slot before it (PY_VECTORCALL_ARGUMENTS_OFFSET). Nested calls are
// bounded by the entry (device/function.cpp).
PyObject* call_sendto(PyObject* sendto, PyObject** args, size_t nargs) {
    if (PyCFunction_CheckExact(sendto) && PyCFunction_GET_FLAGS(sendto) == METH_FASTCALL) {
        auto fast = reinterpret_cast<_PyCFunctionFast>(
            reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(sendto)));
        PyObject* sent = fast(PyCFunction_GET_SELF(sendto), args, static_cast<Py_ssize_t>(nargs));
        return sent ? sent : null_result(sendto);
    }
    vectorcallfunc direct = PyVectorcall_Function(sendto);
    if (!direct) {
        // The generic call checks its result itself.
        return PyObject_Vectorcall(sendto, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    PyObject* sent = direct(sendto, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    return sent ? sent : null_result(sendto);
}

// A result that came with an exception set, as the interpreter's own call
// reports it: SystemError naming `sendto`, caused by that exception.
int result_with_error(PyObject* sendto) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", sendto);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
    return -1;
}

// handle.broadcast_addr through its site. A handle whose shape was not
// known (`values` null) has now been read in full: the next send may read
// it in place.
KORVAX_ALWAYS_INLINE PyObject* read_address(PyObject* self, PyObject** values) {
    auto& state = device_state;
    PyObject* address = get_attr(state.address_site, self, pool.id.broadcast_addr);
    if (address && !values) {
        learn_handle_shape(state.handle_shape, state.sock_site, state.address_site, Py_TYPE(self));
    }
    return address;
}

// Attributes are read at every send, so a script may swap `sock` or
// `broadcast_addr` between commands; the sites only make the reading cheap.
// `datagram()` gives the bytes to send (borrowed), or null with an exception
// set; it is asked after `sock` and its `sendto` are found, so failures keep
// their order, and runs no Python code.
// A send that another follows (`more`: LeftClick2's first, always of a
// constant datagram, see rows_are) also looks for a result with an exception
// set: the next send must not run with it pending.
template <bool more, class Datagram>
KORVAX_ALWAYS_INLINE int send(PyObject* self, Datagram&& datagram) {
    auto& n = pool.id;
    auto& state = device_state;
    // Where the handle has the shape last learnt, both attributes are read
    // in place; the address only if nothing between the two reads could run
    // Python code (which might change the handle).
    PyObject** values = handle_values(state.handle_shape, self);
    const Py_ssize_t address_slot = state.handle_shape.address;
    PyObject* in_place = values ? values[state.handle_shape.sock] : nullptr;
    Owned sock{in_place ? Py_NewRef(in_place) : get_attr(state.sock_site, self, n.sock)};
    if (!sock) return -1;
    bool unbound = false;
    bool quiet = false;
    Owned sendto{get_method(state.sendto_site, sock, n.sendto, unbound, quiet)};
    if (!sendto) return -1;
    PyObject* data = datagram();
    if (!data) return -1;
    in_place = in_place && quiet ? values[address_slot] : nullptr;
    Owned address{in_place ? Py_NewRef(in_place) : read_address(self, values)};
    if (!address) return -1;
    PyObject* stack[] = {nullptr, sock, data, address};
    PyObject* sent =
        unbound ? call_sendto(sendto, stack + 1, 3) : call_sendto(sendto, stack + 2, 2);
    if constexpr (more) {
        if (sent && PyErr_Occurred()) {
            Py_DECREF(sent);
            return result_with_error(sendto);
        }
    }
    if (!sent) return -1;
    Py_DECREF(sent);
    return 0;
}

// A text without values: the pool's bytes, which live as long as the
// process, sent as they are.
int run_constant(const FunctionConsts& fc, PyObject* const* values) {
    return send<false>(values[0], [&] { return fc.fixed_bytes; });
}

// The same text sent `sends` times (LeftClick2).
int run_repeated(const FunctionConsts& fc, PyObject* const* values) {
    for (int i = 1; i < fc.row->sends; ++i) {
        if (send<true>(values[0], [&] { return fc.fixed_bytes; }) < 0) return -1;
    }
    return run_constant(fc, values);
}

// Any values: rendered in parameter order into a message (the first failure
// ends the call), encoded once the send asks.
int run_rendered(const FunctionConsts& fc, PyObject* const* values) {
    Message message;
    if (!message || render_values(fc, values, message) < 0) return -1;
    Owned data;
    const int rc = send<false>(values[0], [&] {
        data = message.encode();
        return data.get();
    });
    if (data) message.recycle(std::move(data));
    return rc;
}

// N values that are all plain numbers: written straight into the spare
// datagram (render.hpp); anything else is rendered.
template <int N>
int run_numbers(const FunctionConsts& fc, PyObject* const* values) {
    Owned data = number_datagram<N>(fc, values);
    if (!data) return run_rendered(fc, values);
    const int rc = send<false>(values[0], [&] { return data.get(); });
    keep_spare(std::move(data));
    return rc;
}

template <std::size_t... N>
constexpr std::array<RunCommand, sizeof...(N)> number_runs(std::index_sequence<N...> /*counts*/) {
    return {run_numbers<static_cast<int>(N) + 1>...};
}

constexpr auto kNumberRuns = number_runs(std::make_index_sequence<kMaxParams - 1>());

RunCommand command_run(const FunctionConsts& fc) {
    if (fc.fixed_bytes) return fc.row->sends > 1 ? run_repeated : run_constant;
    // Text values are almost always str: they are not looked at as numbers.
    if (fc.row->rule == Rule::Text || fc.nvalues < 1 || fc.nvalues > kMaxParams - 1) {
        return run_rendered;
    }
    return kNumberRuns[static_cast<std::size_t>(fc.nvalues - 1)];
}

}  // namespace

void choose_command_runs() {
    for (FunctionConsts& fc : function_table) {
        if (fc.row->kind == Kind::Command) fc.run = command_run(fc);
    }
}

}  // namespace korvax
