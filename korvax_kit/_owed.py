"""Releases owed on the main thread, sent by the kit's own SIGINT handler first.

Ctrl-C raises KeyboardInterrupt wherever the interpreter next checks for a
signal (a function's first instruction, a backward jump, the instruction
after a call), in the kit's own code too: between a press and the note that
it must be let go, between two releases, in the first instruction of an
``__exit__``. Python code alone cannot close those windows; a handler block
has them as well. So a press on the main thread is first owed here, and
while anything is owed SIGINT goes to the kit's handler: it sends every owed
release, newest first, and only then passes the signal on to the handler it
took the place of (by default the one raising KeyboardInterrupt). With
nothing owed, that handler is put back.

A release owed twice, or sent by the handler and again by the code it
interrupted, goes out twice: a KeyUp of a key that is up changes nothing,
a press left down is what must never happen.

The kit's locks are HeldOff locks: a Ctrl-C that comes while the main thread
holds one (or is taking or letting go of one) waits until it is let go. An
interrupt between a lock's acquire and the block that releases it (3.14's
``with`` calls ``__enter__`` like any function, and checks for signals right
after) would otherwise leave it held for good, and the next thread to take it
waiting for ever.
"""

from __future__ import annotations

import itertools
import signal
import sys
import threading
from collections.abc import Callable
from types import FrameType

Release = Callable[[], object]
Handler = Callable[[int, FrameType | None], object] | int | None

# token -> (the release, what it lets go in words); oldest first
_owed: dict[int, tuple[Release, str]] = {}
_tokens = itertools.count(1)
_previous: Handler = signal.default_int_handler
_passing = False
# HeldOff sections the main thread is in; a Ctrl-C meanwhile is _pending.
_depth = 0
_pending = False


def _on_main() -> bool:
    # Asked each time: after a fork from another thread, that thread is the main one.
    return threading.get_ident() == threading.main_thread().ident


class HeldOff:
    """A lock whose holder, on the main thread, takes Ctrl-C only once it lets go."""

    __slots__ = ("_lock",)

    def __init__(self, lock: threading.Lock | threading.RLock | None = None) -> None:
        self._lock = lock if lock is not None else threading.Lock()

    def __enter__(self) -> None:
        global _depth
        if not _on_main():
            self._lock.acquire()
            return
        _install()
        # Counted before the acquire: from here a Ctrl-C waits, and an acquire
        # that returns has no check for signals before the block is protected.
        _depth += 1
        self._lock.acquire()

    def __exit__(self, *exc: object) -> None:
        global _depth
        self._lock.release()
        if not _on_main():
            return
        _depth -= 1
        _settle()


def _settle() -> None:
    """Outside every HeldOff: a Ctrl-C that waited acts now; with nothing owed, the
    handler ours stood in for is back."""
    if _depth:
        return
    if _pending:
        _act(signal.SIGINT, None)
    elif not _owed:
        _uninstall()


def owe(release: Release, what: str) -> int | None:
    """Note `release` as owed before its press is sent; the token for paid().

    Off the main thread no signal handler runs, so nothing is noted (None).
    """
    if not _on_main():
        return None
    # The handler first: an interrupt between the two finds nothing owed.
    _install()
    token = next(_tokens)
    _owed[token] = (release, what)
    return token


def paid(token: int | None) -> None:
    """The release noted under `token` has been sent (or is not owed any more)."""
    if token is None:
        return
    _owed.pop(token, None)
    _settle()


def owed() -> list[str]:
    """What is owed, oldest first (for messages and tests)."""
    return [what for _, what in list(_owed.values())]


def _install() -> None:
    """Ours in place of the SIGINT handler, unless it is already."""
    global _previous
    current = signal.getsignal(signal.SIGINT)
    if current is _on_sigint:
        return
    # Saved before ours goes in, so that ours always has one to pass on to.
    _previous = current if current is not None else signal.SIG_DFL
    signal.signal(signal.SIGINT, _on_sigint)


def _uninstall() -> None:
    # Only if ours is still in place: a handler set since then stays.
    if signal.getsignal(signal.SIGINT) is _on_sigint:
        signal.signal(signal.SIGINT, _previous)


def send_owed() -> None:
    """Send every owed release, newest first; each is forgotten once sent."""
    while _owed:
        token = next(reversed(_owed))
        release, what = _owed[token]
        try:
            release()
        except Exception as exc:  # the others still go out
            print(f"korvax_kit: could not release {what} on Ctrl-C: "
                  f"{type(exc).__name__}: {exc}", file=sys.stderr)
        _owed.pop(token, None)


def _on_sigint(signum: int, frame: FrameType | None) -> None:
    global _pending
    if _depth:
        _pending = True  # acted on when the lock is let go (_settle)
        return
    _act(signum, frame)


def _act(signum: int, frame: FrameType | None) -> None:
    global _passing, _pending
    _pending = False
    if _passing:
        # Passed on in a circle (a handler that saved ours calls it in turn),
        # or a second Ctrl-C while passing on: end it here as Python would.
        raise KeyboardInterrupt
    # A second Ctrl-C during the sends runs this handler again, nested: it
    # sends what is left and raises, and this one goes no further.
    send_owed()
    previous = _previous
    _uninstall()
    try:
        _passing = True
        if callable(previous):
            previous(signum, frame)
        elif previous == signal.SIG_DFL:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.raise_signal(signal.SIGINT)
    finally:
        _passing = False
