"""Import KORVAX next to a simulated box and aim a handle at it.

Importing the module binds UDP 59188 (one socket per network namespace can)
and waits for a box to announce itself. import_korvax() makes that safe with
many processes at once, as pytest-xdist workers and process pools run:

- it takes turns (korvax_sim.turns): one import at a time per network
  namespace, among all the processes that use it, by a lock file; two
  namespaces never wait on each other;
- during its turn it announces a box to itself on loopback, so the import
  returns at once instead of waiting for a real announcement;
- a port held by a program that does not take turns is waited for a bounded
  time, then reported: the port, and that another program listens there.

Our own sockets stay off the box's ports (bind_off_box_ports), so none of
them can be the one that holds 59188.
"""

import contextlib
import errno
import importlib
import io
import json
import socket
import sys
import threading
import time
from types import ModuleType
from typing import TYPE_CHECKING

from .ports import ANNOUNCE_PORT, ID_PREFIX, LOOPBACK, bind_off_box_ports
from .turns import POLL, port_turn

if TYPE_CHECKING:
    from KORVAX import korvax

# Often: the import takes the first datagram after its bind, and every import
# waits for it while the others wait for their turn.
FEED_EVERY = 0.005
FEED_LIMIT = 15.0
# Longest wait for a program that does not take turns to let go of the port:
# a plain `import KORVAX` holds it for up to about 10 s.
BIND_WAIT = 15.0


# --- the import ---------------------------------------------------------------------

def _in_use(exc: OSError) -> bool:
    codes = {errno.EADDRINUSE, 10048}  # 10048: WSAEADDRINUSE
    return exc.errno in codes or getattr(exc, "winerror", None) in codes


def _port_free() -> bool:
    # The module's own bind, tried first: our feed must not reach a program
    # that holds the port, and a free port is the common case.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("", ANNOUNCE_PORT))
        except OSError as exc:
            if _in_use(exc):
                return False
            raise
    return True


def _feed(sender: socket.socket, message: bytes, stop: threading.Event) -> None:
    # Until the import returns: datagrams sent before it listens are lost.
    deadline = time.monotonic() + FEED_LIMIT
    with sender:
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                sender.sendto(message, (LOOPBACK, ANNOUNCE_PORT))
            except OSError:
                pass  # nobody listening yet
            stop.wait(FEED_EVERY)


def _import_fed(message: bytes, quiet: bool) -> ModuleType:
    stop = threading.Event()
    feeder = threading.Thread(target=_feed, args=(bind_off_box_ports(), message, stop),
                              name="korvax-announce-feed", daemon=True)
    out = io.StringIO() if quiet else None
    feeder.start()
    try:
        with contextlib.redirect_stdout(out) if out is not None else contextlib.nullcontext():
            return importlib.import_module("KORVAX")
    finally:
        stop.set()
        feeder.join(5)


def _import_when_free(message: bytes, quiet: bool) -> ModuleType:
    deadline = time.monotonic() + BIND_WAIT
    last: OSError | None = None
    while True:
        if "KORVAX" in sys.modules:  # another thread's import finished meanwhile
            return sys.modules["KORVAX"]
        if _port_free():
            try:
                return _import_fed(message, quiet)
            except OSError as exc:
                if not _in_use(exc):
                    raise
                last = exc  # taken between the probe and the import
        if time.monotonic() >= deadline:
            raise OSError(errno.EADDRINUSE,
                          f"UDP port {ANNOUNCE_PORT} is held by another program that is "
                          f"listening for the box's announcement; it must let go of the port "
                          f"before KORVAX can be imported (waited {BIND_WAIT:g} s)") from last
        time.sleep(POLL * 5)


def import_korvax(cid: str = "SIM1", *, lan: str = LOOPBACK, quiet: bool = False) -> ModuleType:
    """The KORVAX module, imported with a box `cid` at `lan` announced meanwhile.

    Imports in other processes using this function on the machine (in the
    same network namespace) wait their turn; `quiet` keeps the discovery's
    lines off sys.stdout (of every thread, for the length of the import).
    """
    if "KORVAX" in sys.modules:
        return sys.modules["KORVAX"]
    message = json.dumps({"cid": cid, "LAN": lan}).encode()
    with port_turn():
        return _import_when_free(message, quiet)


def handle_for(address: tuple[str, int], cid: str = "SIM1", *,
               verbose: bool = False) -> "korvax":
    """A KORVAX handle whose commands go to `address` (a box's address).

    As korvax_kit.connect(), it prints the discovery's lines only if `verbose`.
    """
    kx = import_korvax(cid, quiet=not verbose)
    h: korvax = kx.korvax(LOOPBACK, ID_PREFIX + cid)
    h.broadcast_addr = (address[0], address[1])
    return h
