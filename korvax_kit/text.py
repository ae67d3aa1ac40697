"""Typing text: at once as one KeyCode, or a character at a time, paced."""

from __future__ import annotations

import time
from collections.abc import Callable

from ._checks import check_seconds, check_text
from ._handle import Handle
from ._pause import one_async_command, one_command
from .pacing import Pacer


def _check(text: object, interval: object) -> tuple[str, float]:
    return check_text(text, "text"), check_seconds(interval, "interval")


def _start(h: Handle, text: object, interval: object, clock: Callable[[], int],
           sleep: Callable[[float], object]) -> tuple[str, Pacer | None]:
    """Checks the arguments; sends the whole text at once when the interval
    is 0 (or nothing for an empty text) and returns no pacer then, else the
    started pacer for one character a tick."""
    text, seconds = _check(text, interval)
    if not text:
        return text, None
    if seconds == 0:
        h.KeyCode(text)
        return text, None
    pacer = Pacer.every(seconds, len(text), clock=clock, sleep=sleep)
    pacer.start()
    return text, pacer


@one_command
def type_text(h: Handle, text: str, *, interval: float = 0.0,
              clock: Callable[[], int] = time.perf_counter_ns,
              sleep: Callable[[float], object] = time.sleep) -> None:
    """Send `text`: one KeyCode with interval 0, else one KeyCode per character.

    Characters are code points; character i goes at i * interval seconds
    after the call, on absolute deadlines (a Pacer), so the whole text takes
    (len(text) - 1) * interval however long each send takes. The empty text
    sends nothing.
    """
    text, pacer = _start(h, text, interval, clock, sleep)
    if pacer is None:
        return
    for i, ch in enumerate(text):
        pacer.wait(i)
        h.KeyCode(ch)


@one_async_command
async def atype_text(h: Handle, text: str, *, interval: float = 0.0,
                     clock: Callable[[], int] = time.perf_counter_ns) -> None:
    """type_text() for asyncio: the pauses are awaited, cancellable between characters."""
    text, pacer = _start(h, text, interval, clock, time.sleep)
    if pacer is None:
        return
    for i, ch in enumerate(text):
        await pacer.await_tick(i)
        h.KeyCode(ch)
