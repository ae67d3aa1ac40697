"""Which handles take no new presses: the exit release or a stop has begun on them.

Every press the kit sends (a hold's KeyDown, LeftDown, Middledown, a press,
a click) goes through press(), under one lock that close() also takes: a
press either went out before the handle was closed, and the release that
follows the close lets it go, or it is refused with Stopped. Releases never
pass through here: they always go out.
"""

from __future__ import annotations

import threading
from collections import Counter
from collections.abc import Callable

from ._owed import HeldOff

# A Ctrl-C waits while the main thread holds it: see _owed.HeldOff.
_lock = HeldOff(threading.RLock())
# id(handle) -> (the handle, kept so that its id is not reused; why it closed)
_closed: dict[int, tuple[object, str]] = {}
# id(handle) -> what the kit's holds have pressed on it and not yet released
_held: dict[int, Counter[str]] = {}


class Stopped(RuntimeError):
    """The handle takes no new presses: its exit release or a stop has begun."""


def close(h: object, reason: str) -> None:
    with _lock:
        _closed.setdefault(id(h), (h, reason))


def reopen(h: object) -> None:
    with _lock:
        entry = _closed.get(id(h))
        if entry is not None and entry[0] is h:
            del _closed[id(h)]


def closed(h: object) -> str | None:
    """Why the handle is closed, or None."""
    entry = _closed.get(id(h))
    return entry[1] if entry is not None and entry[0] is h else None


def press(h: object, send: Callable[[], None], what: str = "") -> None:
    """send() unless h is closed (then Stopped), atomically with close().

    `what` (e.g. "key 'shift'") is noted as held from the attempt on, until
    released(h, what): a press that failed may still have left.
    """
    with _lock:
        why = closed(h)
        if why is not None:
            raise Stopped(f"no new presses on this handle: {why}")
        if what:
            _held.setdefault(id(h), Counter())[what] += 1
        send()


def released(h: object, what: str) -> None:
    with _lock:
        held = _held.get(id(h))
        if held is not None and held[what] > 0:
            held[what] -= 1
            if held[what] == 0:
                del held[what]
            if not held:
                del _held[id(h)]


def held_now(h: object) -> list[str]:
    """What the kit's holds have pressed on h and not released, oldest first."""
    with _lock:
        return list(_held.get(id(h), ()))
