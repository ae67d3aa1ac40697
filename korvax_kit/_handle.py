"""What korvax_kit needs of a handle: the command methods it calls, nothing else."""

from __future__ import annotations

from typing import TYPE_CHECKING, Protocol

Key = int | str
"""A key as the box takes it: a key code (int) or a key name (non-empty str)."""


class Handle(Protocol):
    """Any object with these methods: a KORVAX ``korvax`` handle, a recorder, a proxy.

    The parameters are positional-only here, so implementations may name
    them as they like.
    """

    def S_Mouse(self, x: int, y: int, /) -> None: ...
    def B_Mouse(self, x: int, y: int, w: int, h: int, /) -> None: ...
    def LeftDown(self) -> None: ...
    def LeftUp(self) -> None: ...
    def RightUp(self) -> None: ...
    def Middledown(self) -> None: ...
    def Middleup(self) -> None: ...
    def KeyDown(self, e: Key, /) -> None: ...
    def KeyUp(self, e: Key, /) -> None: ...
    def KeyCode(self, e: str, /) -> None: ...
    def KeyRel(self) -> None: ...


def check_key(key: object) -> Key:
    """The key unchanged if the box can take it; TypeError or ValueError otherwise."""
    if isinstance(key, bool) or not isinstance(key, int | str):
        raise TypeError(f"a key is an int code or a str name, not {type(key).__name__}")
    if isinstance(key, str):
        if not key:
            raise ValueError("a key name must not be empty")
        key.encode("utf-8")  # a lone surrogate raises here, before anything is sent
    return key


if TYPE_CHECKING:
    import KORVAX

    def _a_korvax_is_a_handle(h: KORVAX.korvax) -> Handle:
        return h
