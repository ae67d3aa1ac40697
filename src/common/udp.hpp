// The UDP socket both the discovery and a handle use, made as their Python
// code makes it, through the `socket` module global read at that moment.
#pragma once

#include <Python.h>

#include "common/ref.hpp"

namespace korvax {

// socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
Owned udp_socket(Borrowed globals);

// sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); -1 with an
// exception set. The caller may have stored the socket and read it back
// in between, as its Python code would.
int allow_broadcast(Borrowed sock, Borrowed globals);

}  // namespace korvax
