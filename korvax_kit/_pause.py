"""A kit call is one command for a Guard's pause: the pause comes after it, once.

The pause is a hook of the handle's class (Guard's _kit_pause, or a Pointer
passing it on from its own handle), looked up on the type: an instance
attribute, or one a Mock makes up when asked, is never taken for it.
"""

from __future__ import annotations

import functools
from collections.abc import Awaitable, Callable
from contextvars import ContextVar
from typing import Any

# True inside a kit call: the Guard's own pause after each datagram is held back.
inside: ContextVar[bool] = ContextVar("korvax_kit_inside", default=False)
_NO_HOOK = object()


def _hook(h: object, name: str) -> Callable[[object], Any] | None:
    hook: Any = getattr(type(h), name, _NO_HOOK)
    return None if hook is _NO_HOOK else hook


def pause(h: object) -> None:
    """h's pause after a command, if its class has one."""
    hook = _hook(h, "_kit_pause")
    if hook is not None:
        hook(h)


async def apause(h: object) -> None:
    """h's pause after a command, awaited, if its class has one."""
    hook = _hook(h, "_kit_apause")
    if hook is not None:
        await hook(h)


def one_command[**P, R](fn: Callable[P, R]) -> Callable[P, R]:
    @functools.wraps(fn)
    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        # Put back by value, not by token: a Ctrl-C right after set() returns
        # would leave the token unstored and every later pause held back.
        was = inside.get()
        try:
            inside.set(True)
            result = fn(*args, **kwargs)
        finally:
            inside.set(was)
        if args and not inside.get():
            pause(args[0])
        return result
    return call


def one_async_command[**P, R](fn: Callable[P, Awaitable[R]]) -> Callable[P, Awaitable[R]]:
    @functools.wraps(fn)
    async def call(*args: P.args, **kwargs: P.kwargs) -> R:
        was = inside.get()
        try:
            inside.set(True)
            result = await fn(*args, **kwargs)
        finally:
            inside.set(was)
        if args and not inside.get():
            await apause(args[0])
        return result
    return call
