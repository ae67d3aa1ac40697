"""A kit call is one command for a Guard's pause: the pause comes after it, once."""

from __future__ import annotations

import functools
from collections.abc import Awaitable, Callable
from contextvars import ContextVar

# True inside a kit call: the Guard's own pause after each datagram is held back.
inside: ContextVar[bool] = ContextVar("korvax_kit_inside", default=False)


def one_command[**P, R](fn: Callable[P, R]) -> Callable[P, R]:
    @functools.wraps(fn)
    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        token = inside.set(True)
        try:
            result = fn(*args, **kwargs)
        finally:
            inside.reset(token)
        pause = getattr(args[0], "_kit_pause", None) if args else None
        if callable(pause) and not inside.get():
            pause()
        return result
    return call


def one_async_command[**P, R](fn: Callable[P, Awaitable[R]]) -> Callable[P, Awaitable[R]]:
    @functools.wraps(fn)
    async def call(*args: P.args, **kwargs: P.kwargs) -> R:
        token = inside.set(True)
        try:
            result = await fn(*args, **kwargs)
        finally:
            inside.reset(token)
        pause = getattr(args[0], "_kit_apause", None) if args else None
        if callable(pause) and not inside.get():
            await pause()
        return result
    return call
