"""Tasks for process pools of spawn workers (tests/test_many_processes.py).

Spawn workers import this module by name, so it lives beside the tests and
imports no KORVAX at module level: each task connects the way a user's does.
"""

import os
import time

from korvax_kit import connect

LOOPBACK = "127.0.0.1"
_start = None


def init(barrier):
    """Pool initializer: keep the barrier that makes the workers connect at once."""
    global _start
    _start = barrier


def send_through_connect(box_address, worker, count):
    """connect(), aim at the box, send `count` moves (worker, i); report."""
    if _start is not None:
        _start.wait(120)
    begun = time.monotonic()
    h = connect(LOOPBACK, f"KXDV7R2M450W{worker}")
    took = time.monotonic() - begun
    h.broadcast_addr = tuple(box_address)
    try:
        for i in range(count):
            h.S_Mouse(worker, i)
    finally:
        h.sock.close()
    return {"pid": os.getpid(), "took": took, "IP": h.IP, "UUID": h.UUID}
