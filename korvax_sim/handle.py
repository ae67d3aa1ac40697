"""Import KORVAX next to a simulated box and aim a handle at it.

Importing the module waits for a box to announce itself. With no box
announcing on loopback, import_korvax() announces one for the length of the
import, so it returns at once; an import that does not wait is not slowed.
"""

import importlib
import json
import socket
import sys
import threading
import time
from types import ModuleType
from typing import TYPE_CHECKING

from .box import ANNOUNCE_PORT, LOOPBACK

if TYPE_CHECKING:
    from KORVAX import korvax

ID_PREFIX = "KXDV7R2M450"
FEED_EVERY = 0.05
FEED_LIMIT = 15.0


def _feed(message: bytes, stop: threading.Event) -> None:
    # Until the import returns: datagrams sent before it listens are lost.
    deadline = time.monotonic() + FEED_LIMIT
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                s.sendto(message, (LOOPBACK, ANNOUNCE_PORT))
            except OSError:
                pass  # nobody listening yet
            stop.wait(FEED_EVERY)


def import_korvax(cid: str = "SIM1") -> ModuleType:
    """The KORVAX module, imported with a box `cid` announced meanwhile."""
    if "KORVAX" in sys.modules:
        return sys.modules["KORVAX"]
    message = json.dumps({"cid": cid, "LAN": LOOPBACK}).encode()
    stop = threading.Event()
    feeder = threading.Thread(target=_feed, args=(message, stop), name="korvax-announce-feed",
                              daemon=True)
    feeder.start()
    try:
        return importlib.import_module("KORVAX")
    finally:
        stop.set()
        feeder.join(5)


def handle_for(address: tuple[str, int], cid: str = "SIM1") -> "korvax":
    """A KORVAX handle whose commands go to `address` (a box's address)."""
    kx = import_korvax(cid)
    h: korvax = kx.korvax(LOOPBACK, ID_PREFIX + cid)
    h.broadcast_addr = (address[0], address[1])
    return h
