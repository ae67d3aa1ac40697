"""Import KORVAX in a benchmark process.

The import listens on UDP 59188 for the box's announcement, so a thread
sends one every 50 ms until it returns (datagrams sent before the module
binds the port are lost). Test suites on this machine import KORVAX too and
may hold the port for a moment: the bind then fails with OSError, which
leaves nothing behind, so the import is simply tried again.
"""

import contextlib
import io
import json
import socket
import sys
import threading
import time

ANNOUNCEMENT = json.dumps({"cid": "B1", "LAN": "127.0.0.1"}).encode()
DISCOVERY = ("127.0.0.1", 59188)
LOOPBACK = "127.0.0.1"


def _announce(stop):
    # Bounded in time even if the import never returns.
    deadline = time.monotonic() + 15
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                sender.sendto(ANNOUNCEMENT, DISCOVERY)
            except OSError:
                pass  # ICMP from a send that found nobody listening yet
            stop.wait(0.05)


def import_korvax(tries=40, pause=0.25, quiet=True):
    """Return the KORVAX module, feeding its discovery; retried while 59188 is taken."""
    if "KORVAX" in sys.modules:
        return sys.modules["KORVAX"]
    for attempt in range(tries):
        stop = threading.Event()
        feeder = threading.Thread(target=_announce, args=(stop,), daemon=True)
        feeder.start()
        # The import prints its progress; benchmark output stays clean.
        out = io.StringIO() if quiet else sys.stdout
        try:
            with contextlib.redirect_stdout(out):
                import KORVAX
            return KORVAX
        except OSError:
            if attempt == tries - 1:
                raise
            time.sleep(pause)
        finally:
            stop.set()
            feeder.join()
    raise AssertionError("unreachable")
