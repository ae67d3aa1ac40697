"""Sending a list of releases so that one failure does not stop the others."""

from __future__ import annotations

from collections.abc import Callable, Sequence

from ._checks import check_int
from ._commands import EVERYTHING
from ._handle import Handle


def check_repeat(repeat: object, name: str = "repeat_release") -> int:
    return check_int(repeat, name, 1)


def send_all(releases: Sequence[Callable[[], None]], repeat: int) -> BaseException | None:
    """Call every release, `repeat` rounds in order; the first exception, if any.

    Everything is attempted even when a send fails or a KeyboardInterrupt
    arrives in the middle: a key left down is worse than a late interrupt.
    """
    first: BaseException | None = None
    for _ in range(repeat):
        for release in releases:
            try:
                release()
            except BaseException as exc:  # handed to the caller, which re-raises it
                if first is None:
                    first = exc
    return first


def release_everything(h: Handle, repeat: int) -> BaseException | None:
    """KeyRel, LeftUp, RightUp, Middleup on h, `repeat` rounds (see send_all)."""
    return send_all([getattr(h, name) for name in EVERYTHING], repeat)
