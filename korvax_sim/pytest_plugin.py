"""pytest fixtures: a simulated box and a KORVAX handle aimed at it.

    def test_move(korvax_device, korvax_box):
        korvax_device.S_Mouse(10, -5)
        [ev] = korvax_box.wait_for(1)
        assert ev.command.values == (10, -5)

KORVAX is imported inside korvax_device only, never when the plugin loads.
"""

import importlib
import json
import socket
import sys
import threading
import time

import pytest

from .box import ANNOUNCE_PORT, LOOPBACK, SimulatedBox

ID_PREFIX = "KXDV7R2M450"
FEED_EVERY = 0.05
FEED_LIMIT = 15.0


def _feed(message, stop):
    # Until the import returns: datagrams sent before it listens are lost.
    deadline = time.monotonic() + FEED_LIMIT
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                s.sendto(message, (LOOPBACK, ANNOUNCE_PORT))
            except OSError:
                pass  # nobody listening yet
            stop.wait(FEED_EVERY)


def import_korvax(cid):
    """Import KORVAX, announcing a box with `cid` on loopback meanwhile, so an
    import that waits for a box finds one at once."""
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


@pytest.fixture
def korvax_box():
    """A SimulatedBox on 127.0.0.1 with a free port, not announcing."""
    with SimulatedBox(LOOPBACK, 0, announce=False) as box:
        yield box


@pytest.fixture
def korvax_device(korvax_box):
    """A KORVAX handle whose commands go to korvax_box."""
    kx = import_korvax(korvax_box.cid)
    h = kx.korvax(LOOPBACK, ID_PREFIX + korvax_box.cid)
    h.broadcast_addr = korvax_box.address
    try:
        yield h
    finally:
        sock = getattr(h, "sock", None)
        if hasattr(sock, "close"):
            sock.close()
