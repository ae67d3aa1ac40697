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


_LOADED = time.monotonic()
_FIRST = None
_TOGETHER = None


def meet(started, together):
    """Pool initializer: every worker starts before any takes a task, and the
    first tasks wait for each other, so that each worker takes one of them."""
    global _LOADED, _TOGETHER
    started.wait(120)
    _LOADED, _TOGETHER = time.monotonic(), together


def use(h, i):
    """A handle sent by pickle: send (i, 0) through it; report how this worker
    got KORVAX (korvaxcfg's names) and how long after its start (meet) the
    first handle was in hand."""
    import sys

    global _FIRST
    if _FIRST is None:
        _FIRST = time.monotonic() - _LOADED
    if _TOGETHER is not None and i < _TOGETHER.parties:
        _TOGETHER.wait(120)
    h.S_Mouse(i, 0)
    cfg = sys.modules["KORVAX"].korvaxcfg
    return {"pid": os.getpid(), "first": _FIRST, "addr": list(h.broadcast_addr),
            "cfg": [name for name in vars(cfg) if not name.startswith("__")]}
