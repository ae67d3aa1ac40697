"""Holds that always end: keys and buttons let go on every way out."""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from types import TracebackType

from ._handle import Handle, Key, check_key
from ._release import check_repeat, send_all

Action = Callable[[], None]


class Hold:
    """Presses in order on entry, releases in reverse order on exit.

    Works with ``with`` and ``async with``. If a press fails, the presses
    already made (and the one that failed: its datagram may have left) are
    released before the exception goes on. Every release is attempted even
    if one fails; the first failure is raised after the others, unless the
    block itself raised, in which case the block's exception wins and the
    release failure is attached to it as a note.
    """

    def __init__(self, pairs: list[tuple[Action, Action]], repeat_release: int = 1) -> None:
        self._pairs = pairs
        self._repeat = check_repeat(repeat_release)
        self._pressed: list[Action] | None = None

    def __enter__(self) -> Hold:
        if self._pressed is not None:
            raise RuntimeError("this hold is already held; make a new one")
        pressed: list[Action] = []
        self._pressed = pressed
        try:
            for press, release in self._pairs:
                pressed.append(release)
                press()
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        failed = self._release()
        if failed is None:
            return
        if exc is None:
            raise failed
        exc.add_note(f"while releasing: {type(failed).__name__}: {failed}")

    async def __aenter__(self) -> Hold:
        return self.__enter__()

    async def __aexit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        # Synchronous on purpose: a cancelled task must not be able to skip it.
        self.__exit__(kind, exc, tb)

    def _release(self) -> BaseException | None:
        pressed, self._pressed = self._pressed, None
        if not pressed:
            return None
        return send_all(pressed[::-1], self._repeat)


def _key_pairs(h: Handle, keys: tuple[object, ...], what: str) -> list[tuple[Action, Action]]:
    if not keys:
        raise ValueError(f"{what}() needs at least one key")
    checked = [check_key(k) for k in keys]

    def pair(k: Key) -> tuple[Action, Action]:
        return (lambda: h.KeyDown(k)), (lambda: h.KeyUp(k))
    return [pair(k) for k in checked]


def held(h: Handle, *keys: Key, repeat_release: int = 1) -> Hold:
    """``with held(h, "ctrl", "c"):`` keys down in order, up in reverse order on every exit."""
    return Hold(_key_pairs(h, keys, "held"), repeat_release)


def aheld(h: Handle, *keys: Key, repeat_release: int = 1) -> Hold:
    """``async with aheld(h, ...):`` as held; the release also runs on cancellation."""
    return Hold(_key_pairs(h, keys, "aheld"), repeat_release)


def held_left(h: Handle, *, repeat_release: int = 1) -> Hold:
    """``with held_left(h):`` LeftDown, then LeftUp on every exit."""
    return Hold([(h.LeftDown, h.LeftUp)], repeat_release)


def held_middle(h: Handle, *, repeat_release: int = 1) -> Hold:
    """``with held_middle(h):`` Middledown, then Middleup on every exit.

    There is no held_right: the box has a right-button release but no
    right-button press without release.
    """
    return Hold([(h.Middledown, h.Middleup)], repeat_release)


def check_seconds(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if not math.isfinite(seconds) or seconds < 0:
        raise ValueError(f"{name} must be finite and not negative, got {value!r}")
    return seconds


def hotkey(h: Handle, *keys: Key, hold: float = 0.0, repeat_release: int = 1) -> None:
    """Press keys in order, wait `hold` seconds, release them in reverse order."""
    seconds = check_seconds(hold, "hold")
    with Hold(_key_pairs(h, keys, "hotkey"), repeat_release):
        if seconds:
            time.sleep(seconds)


async def ahotkey(h: Handle, *keys: Key, hold: float = 0.0, repeat_release: int = 1) -> None:
    """hotkey for asyncio: the wait is an asyncio.sleep, the release runs on cancellation."""
    import asyncio

    seconds = check_seconds(hold, "hold")
    async with Hold(_key_pairs(h, keys, "ahotkey"), repeat_release):
        if seconds:
            await asyncio.sleep(seconds)
