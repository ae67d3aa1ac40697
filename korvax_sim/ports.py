"""Where a box is found and spoken to: its two UDP ports, loopback, the device ID's
prefix, and a socket of our own kept off those ports."""

from __future__ import annotations

import errno
import socket

COMMAND_PORT = 59180
ANNOUNCE_PORT = 59188
LOOPBACK = "127.0.0.1"
# The ephemeral range holds both: a socket of ours bound there by chance would
# take the port an import listens on, or the commands meant for a box.
BOX_PORTS = frozenset({ANNOUNCE_PORT, COMMAND_PORT})
# A device ID is this prefix and the box's own "cid".
ID_PREFIX = "KXDV7R2M450"

Address = tuple[str, int]


def bind_off_box_ports(host: str = LOOPBACK) -> socket.socket:
    """A UDP socket bound to a free port of `host` other than 59188 and 59180.

    The ephemeral range contains both; a socket there would take the port the
    import binds, or the commands meant for a box.
    """
    refused: list[socket.socket] = []
    try:
        for _ in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((host, 0))
            except BaseException:
                s.close()
                raise
            if s.getsockname()[1] not in BOX_PORTS:
                return s
            refused.append(s)  # held until the end, so the next bind gets another port
        raise OSError(errno.EADDRNOTAVAIL, f"no ephemeral UDP port on {host} off the box's ports")
    finally:
        for s in refused:
            s.close()
