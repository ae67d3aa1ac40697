#include "device/transport.hpp"

#include "common/call.hpp"
#include "common/ref.hpp"
#include "device/lookup.hpp"
#include "device/message.hpp"
#include "device/render.hpp"
#include "module/state.hpp"

namespace korvax {

namespace {

// clang-format off
constexpr Command kRows[] = {
    {.name = "__init__", .params = "IP ID", .locals = "PORT", .kind = Kind::Constructor,
     .file = "src/device/transport.cpp", .line = __LINE__},
};
// clang-format on

LookupSite sock_site, sendto_site, address_site;

// Attributes are read at every send, so a script may swap `sock` or
// `broadcast_addr` between commands; the sites only make the reading cheap.
int send(PyObject* self, const FunctionConsts& fc, const Message& message) {
    Owned sock{get_attr(sock_site, self, pool.id.sock)};
    if (!sock) return -1;
    bool unbound = false;
    Owned sendto{get_method(sendto_site, sock, pool.id.sendto, unbound)};
    if (!sendto) return -1;
    // A text without values is one constant datagram.
    Owned data = fc.fixed_bytes ? Owned::ref(fc.fixed_bytes) : message.encode();
    if (!data) return -1;
    Owned address{get_attr(address_site, self, pool.id.broadcast_addr)};
    if (!address) return -1;
    // A free slot before the arguments lets a bound method prepend its self
    // without copying (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[] = {nullptr, sock, data, address};
    PyObject** args = unbound ? stack + 1 : stack + 2;
    const size_t nargs = unbound ? 3 : 2;
    // The callee's vectorcall directly, as the interpreter's own call does.
    vectorcallfunc direct = PyVectorcall_Function(sendto);
    PyObject* sent =
        direct ? direct(sendto, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
               : PyObject_Vectorcall(sendto, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!sent) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception",
                         sendto.get());
        }
        return -1;
    }
    Py_DECREF(sent);
    return 0;
}

}  // namespace

std::span<const Command> constructor_rows() { return kRows; }

int construct(PyObject* globals, PyObject* const* values) {
    PyObject* self = values[0];
    PyObject* ip = values[1];
    PyObject* id = values[2];
    const auto& n = pool.id;
    if (PyObject_SetAttr(self, n.IP, ip) < 0) return -1;
    if (PyObject_SetAttr(self, n.UUID, id) < 0) return -1;

    Owned socket_type = global_attr(globals, n.socket, n.socket);
    if (!socket_type) return -1;
    Owned family = global_attr(globals, n.socket, n.AF_INET);
    if (!family) return -1;
    Owned kind = global_attr(globals, n.socket, n.SOCK_DGRAM);
    if (!kind) return -1;
    Owned sock = call(socket_type, {family, kind});
    if (!sock) return -1;
    if (PyObject_SetAttr(self, n.sock, sock) < 0) return -1;

    Owned handle_sock{PyObject_GetAttr(self, n.sock)};
    if (!handle_sock) return -1;
    Owned setsockopt{PyObject_GetAttr(handle_sock, n.setsockopt)};
    if (!setsockopt) return -1;
    Owned level = global_attr(globals, n.socket, n.SOL_SOCKET);
    if (!level) return -1;
    Owned option = global_attr(globals, n.socket, n.SO_BROADCAST);
    if (!option) return -1;
    if (!call(setsockopt, {level, option, pool.num.one})) return -1;

    Owned address{PyTuple_Pack(2, ip, pool.num.command_port)};
    if (!address) return -1;
    return PyObject_SetAttr(self, n.broadcast_addr, address);
}

int run_command(const FunctionConsts& fc, PyObject* const* values) {
    Message message;
    if (!fc.fixed_bytes) {
        for (Py_ssize_t i = 0; i <= fc.nvalues; ++i) {
            message.append_piece(fc.padded[i], fc.pieces[i].size());
            if (i == fc.nvalues) break;
            if (render(fc.row->rule, values[fc.value_param[i]], message) < 0) return -1;
        }
    }
    for (int i = 0; i < fc.row->sends; ++i) {
        if (send(values[0], fc, message) < 0) return -1;
    }
    return 0;
}

}  // namespace korvax
