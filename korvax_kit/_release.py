"""Sending a list of releases so that one failure does not stop the others."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Self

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


class Releasing:
    """A context manager, sync and async, whose exit lets go of what it holds.

    Subclasses give ``__enter__`` and ``_end()``, which returns the first
    release that failed (or None). That failure is raised at exit, unless
    the block itself raised: then the block's exception wins and the failure
    is attached to it as a note.
    """

    def __enter__(self) -> Self:
        return self

    def _end(self) -> BaseException | None:
        raise NotImplementedError

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        failed = self._end()
        if failed is None:
            return
        if exc is None:
            raise failed
        exc.add_note(f"while releasing: {type(failed).__name__}: {failed}")

    async def __aenter__(self) -> Self:
        return self.__enter__()

    async def __aexit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        # Synchronous on purpose: a cancelled task must not be able to skip it.
        self.__exit__(kind, exc, tb)
