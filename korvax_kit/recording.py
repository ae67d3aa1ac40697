"""A handle that sends nothing and remembers every call: for tests and dry runs."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING

from ._handle import Key

Call = tuple[object, ...]


class Recorder:
    """Has the methods of Handle; each call appends `(name, *args)` to `calls`.

    `before`, if given, is called with the name and the arguments before the
    call is recorded: it may raise to make the call fail (then nothing is
    recorded), or note the time.
    """

    def __init__(self, before: Callable[[str, tuple[object, ...]], object] | None = None) -> None:
        self.calls: list[Call] = []
        self.before = before

    def _call(self, name: str, *args: object) -> None:
        if self.before is not None:
            self.before(name, args)
        self.calls.append((name, *args))

    def S_Mouse(self, x: int, y: int, /) -> None:
        self._call("S_Mouse", x, y)

    def B_Mouse(self, x: int, y: int, w: int, h: int, /) -> None:
        self._call("B_Mouse", x, y, w, h)

    def LeftDown(self) -> None:
        self._call("LeftDown")

    def LeftUp(self) -> None:
        self._call("LeftUp")

    def RightUp(self) -> None:
        self._call("RightUp")

    def Middledown(self) -> None:
        self._call("Middledown")

    def Middleup(self) -> None:
        self._call("Middleup")

    def KeyDown(self, e: Key, /) -> None:
        self._call("KeyDown", e)

    def KeyUp(self, e: Key, /) -> None:
        self._call("KeyUp", e)

    def KeyCode(self, e: str, /) -> None:
        self._call("KeyCode", e)

    def KeyRel(self) -> None:
        self._call("KeyRel")


if TYPE_CHECKING:
    from ._handle import Handle

    def _a_recorder_is_a_handle(r: Recorder) -> Handle:
        return r
