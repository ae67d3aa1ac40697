"""Holds that always end: keys and buttons let go on every way out."""

from __future__ import annotations

import contextlib
import time
from collections.abc import Awaitable, Callable
from typing import Self

from . import _gate, _owed
from ._checks import check_int, check_seconds
from ._handle import FullHandle, Handle, Key
from ._keys import split_keys
from ._pause import one_async_command, one_command
from ._release import Releasing, check_repeat, send_all
from .pacing import Pacer

Action = Callable[[], None]
# A press, its release, and what it holds in words ("key 'shift'").
Pair = tuple[Action, Action, str]


class Hold(Releasing):
    """Presses in order on entry, releases in reverse order on exit.

    A hold is entered once: entering it again, while held or after, raises
    RuntimeError naming the class (make a new one for the next block). Its
    presses are refused with Stopped once the handle's exit release or stop
    has begun; its releases always go out.

    Works with ``with`` and ``async with``. If a press fails, the presses
    already made (and the one that failed: its datagram may have left) are
    released before the exception goes on. Every release is attempted even
    if one fails; the first failure is raised after the others, unless the
    block itself raised, in which case the block's exception wins and the
    release failure is attached to it as a note.
    """

    def __init__(self, h: Handle, pairs: list[Pair],
                 repeat_release: int = 1) -> None:
        self._h = h
        self._pairs = pairs
        self._repeat = check_repeat(repeat_release)
        # What has been pressed (or tried): its release, in words, and its owed token.
        self._pressed: list[tuple[Action, str, int | None]] = []
        self._state = "new"

    def __enter__(self) -> Self:
        if self._state != "new":
            what = "is held" if self._state == "held" else "was used"
            raise RuntimeError(f"this {type(self).__name__} {what} already: a hold is entered "
                               f"once, make a new one")
        self._state = "held"
        try:
            for press, release, what in self._pairs:
                _gate.press(self._h, self._noted(press, release, what), what)
        except BaseException:
            self._end()
            raise
        return self

    def _noted(self, press: Action, release: Action, what: str) -> Action:
        """press, with its release owed first: a press that fails may still have left,
        and a Ctrl-C anywhere from here on finds the release owed (see _owed)."""
        def send() -> None:
            self._pressed.append((release, what, _owed.owe(release, what)))
            press()
        return send

    def _end(self) -> BaseException | None:
        """Every release sent, the last pressed first; each forgotten only after."""
        self._state = "done"
        pressed = self._pressed
        if not pressed:
            return None
        failed = send_all([release for release, _, _ in pressed[::-1]], self._repeat)
        if failed is not None and not isinstance(failed, KeyboardInterrupt):
            left = ", ".join(what for _, what, _ in pressed[::-1])
            failed.add_note(f"while releasing {left}: what did not go out may still be down")
        for _, what, token in pressed:
            _owed.paid(token)
            _gate.released(self._h, what)
        pressed.clear()
        return failed


def _key_pairs(h: Handle, keys: tuple[object, ...], what: str) -> list[Pair]:
    return _pairs(h, split_keys(keys, what))


def _pairs(h: Handle, checked: list[Key]) -> list[Pair]:
    def pair(k: Key) -> Pair:
        return (lambda: h.KeyDown(k)), (lambda: h.KeyUp(k)), f"key {k!r}"
    return [pair(k) for k in checked]


def held(h: Handle, *keys: Key, repeat_release: int = 1) -> Hold:
    """``with held(h, "ctrl", "c"):`` keys down in order, up in reverse order on every exit.

    "ctrl+c" is the keys ctrl and c; every key is checked (see use_keys).
    """
    return Hold(h, _key_pairs(h, keys, "held"), repeat_release)


def aheld(h: Handle, *keys: Key, repeat_release: int = 1) -> Hold:
    """``async with aheld(h, ...):`` as held; the release also runs on cancellation."""
    return Hold(h, _key_pairs(h, keys, "aheld"), repeat_release)


def held_left(h: Handle, *, repeat_release: int = 1) -> Hold:
    """``with held_left(h):`` LeftDown, then LeftUp on every exit."""
    return Hold(h, [(h.LeftDown, h.LeftUp, "the left button")], repeat_release)


def held_middle(h: Handle, *, repeat_release: int = 1) -> Hold:
    """``with held_middle(h):`` Middledown, then Middleup on every exit.

    There is no held_right: the box has a right-button release but no
    right-button press without release.
    """
    return Hold(h, [(h.Middledown, h.Middleup, "the middle button")], repeat_release)


@one_command
def hotkey(h: Handle, *keys: Key, hold: float = 0.0, interval: float = 0.0,
           repeat_release: int = 1) -> None:
    """Press keys in order, wait `hold` seconds, release them in reverse order.

    With `interval`, the presses go `interval` seconds apart, and so do the
    releases when the block ends normally (on an exception they go at once).
    """
    seconds = check_seconds(hold, "hold")
    gap = check_seconds(interval, "interval")
    with contextlib.ExitStack() as stack:
        for i, pairs in enumerate(_holds(h, keys, "hotkey", gap)):
            if i:
                time.sleep(gap)
                stack.push(_between(gap))
            stack.enter_context(Hold(h, pairs, repeat_release))
        if seconds:
            time.sleep(seconds)


@one_async_command
async def ahotkey(h: Handle, *keys: Key, hold: float = 0.0, interval: float = 0.0,
                  repeat_release: int = 1) -> None:
    """hotkey for asyncio: the waits are asyncio.sleep, the release runs on cancellation."""
    import asyncio

    seconds = check_seconds(hold, "hold")
    gap = check_seconds(interval, "interval")
    async with contextlib.AsyncExitStack() as stack:
        for i, pairs in enumerate(_holds(h, keys, "ahotkey", gap)):
            if i:
                await asyncio.sleep(gap)
                stack.push_async_exit(_abetween(gap))
            await stack.enter_async_context(Hold(h, pairs, repeat_release))
        if seconds:
            await asyncio.sleep(seconds)


def _holds(h: Handle, keys: tuple[object, ...], what: str, gap: float) -> list[list[Pair]]:
    """One hold for all the keys, or with a gap between them one hold each."""
    pairs = _key_pairs(h, keys, what)
    return [[pair] for pair in pairs] if gap else [pairs]


def _between(gap: float) -> Callable[[type[BaseException] | None, object, object], bool]:
    """An exit step between two releases: the gap, on a normal exit only."""
    def wait(kind: type[BaseException] | None, exc: object, tb: object) -> bool:
        if kind is None:
            time.sleep(gap)
        return False
    return wait


def _abetween(gap: float) -> Callable[[type[BaseException] | None, object, object],
                                      Awaitable[bool]]:
    async def wait(kind: type[BaseException] | None, exc: object, tb: object) -> bool:
        import asyncio

        if kind is None:
            await asyncio.sleep(gap)
        return False
    return wait


def _presses(h: FullHandle, key: object, presses: object, interval: object
             ) -> tuple[list[Key], int, float]:
    keys = split_keys((key,), "press")
    return keys, check_int(presses, "presses", 0), check_seconds(interval, "interval")


def _press_once(h: FullHandle, keys: list[Key]) -> None:
    if len(keys) == 1:
        k = keys[0]
        _gate.press(h, lambda: h.KeyPress(k))
    else:
        with Hold(h, _pairs(h, keys)):
            pass


@one_command
def press(h: FullHandle, key: Key, presses: int = 1, interval: float = 0.0) -> None:
    """Press `key` `presses` times, `interval` seconds apart (on absolute deadlines).

    One key is one KeyPress datagram a press; "ctrl+c" is a combination:
    each press is KeyDown ctrl, KeyDown c, KeyUp c, KeyUp ctrl. The key is
    checked before anything is sent (see use_keys).
    """
    keys, count, seconds = _presses(h, key, presses, interval)
    pacer = Pacer.every(seconds, count)
    for i in range(count):
        pacer.wait(i)
        _press_once(h, keys)
    if count > 1:
        pacer.wait(count)  # the last press gets its interval too, as the others did


@one_async_command
async def apress(h: FullHandle, key: Key, presses: int = 1, interval: float = 0.0) -> None:
    """press() for asyncio: the intervals are awaited, cancellable between presses."""
    keys, count, seconds = _presses(h, key, presses, interval)
    pacer = Pacer.every(seconds, count)
    for i in range(count):
        await pacer.await_tick(i)
        _press_once(h, keys)
    if count > 1:
        await pacer.await_tick(count)
