#include "common/udp.hpp"

#include "common/call.hpp"
#include "common/constants.hpp"
#include "common/globals.hpp"

namespace korvax {

Owned udp_socket(Borrowed globals) {
    const auto& n = pool.id;
    Owned make = global_attr(globals, n.socket, n.socket);
    if (!make) return make;
    Owned family = global_attr(globals, n.socket, n.AF_INET);
    if (!family) return family;
    Owned type = global_attr(globals, n.socket, n.SOCK_DGRAM);
    if (!type) return type;
    return call(make, {family, type});
}

int allow_broadcast(Borrowed sock, Borrowed globals) {
    const auto& n = pool.id;
    Owned setsockopt{PyObject_GetAttr(sock, n.setsockopt)};
    if (!setsockopt) return -1;
    Owned level = global_attr(globals, n.socket, n.SOL_SOCKET);
    if (!level) return -1;
    Owned option = global_attr(globals, n.socket, n.SO_BROADCAST);
    if (!option) return -1;
    return call(setsockopt, {level, option, pool.num.one}) ? 0 : -1;
}

}  // namespace korvax
