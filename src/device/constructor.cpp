#include "device/constructor.hpp"

#include "common/constants.hpp"
#include "common/ref.hpp"
#include "common/udp.hpp"
#include "device/command.hpp"

namespace korvax {

namespace {

// clang-format off
constexpr Command kRows[] = {
    {.name = "__init__", .params = "IP ID", .locals = "PORT", .kind = Kind::Constructor,
     .file = "src/device/constructor.cpp", .line = __LINE__},
};
// clang-format on
static_assert(rows_are(kRows, kConstructorSlice));

}  // namespace

std::span<const Command> constructor_rows() { return kRows; }

int construct(PyObject* globals, PyObject* const* values) {
    PyObject* self = values[0];
    PyObject* ip = values[1];
    PyObject* id = values[2];
    const auto& n = pool.id;
    if (PyObject_SetAttr(self, n.IP, ip) < 0) return -1;
    if (PyObject_SetAttr(self, n.UUID, id) < 0) return -1;

    Owned sock = udp_socket(globals);
    if (!sock || PyObject_SetAttr(self, n.sock, sock) < 0) return -1;
    // Broadcast is allowed on what the handle holds once it is stored.
    Owned handle_sock{PyObject_GetAttr(self, n.sock)};
    if (!handle_sock || allow_broadcast(handle_sock.get(), globals) < 0) return -1;

    Owned address{PyTuple_Pack(2, ip, pool.num.command_port)};
    if (!address) return -1;
    return PyObject_SetAttr(self, n.broadcast_addr, address);
}

}  // namespace korvax
