"""A handle that sends nothing and remembers every call: for tests and dry runs."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import TYPE_CHECKING

from ._handle import Key

Call = tuple[object, ...]


class Recorder:
    """Has all 22 command methods of a handle; each call is kept in `calls`.

    A call is kept as the tuple ``(name, *args)``, e.g. ``("S_Mouse", 10, -5)``,
    and its time in `times`: seconds on time.perf_counter since the recorder
    was made, so replay() can send the calls again at the same offsets.

    `before`, if given, is called with the name and the arguments before the
    call is recorded: it may raise to make the call fail (then nothing is
    recorded), or note the time.
    """

    def __init__(self, before: Callable[[str, tuple[object, ...]], object] | None = None, *,
                 clock: Callable[[], float] = time.perf_counter) -> None:
        self.calls: list[Call] = []
        self.times: list[float] = []
        self.before = before
        self._clock = clock
        self.start = clock()

    def _call(self, name: str, *args: object) -> None:
        if self.before is not None:
            self.before(name, args)
        self.times.append(self._clock() - self.start)
        self.calls.append((name, *args))

    def S_Mouse(self, x: int, y: int, /) -> None:
        self._call("S_Mouse", x, y)

    def SR_Mouse(self, x: int, y: int, x2: int, y2: int, /) -> None:
        self._call("SR_Mouse", x, y, x2, y2)

    def B_Mouse(self, x: int, y: int, w: int, h: int, /) -> None:
        self._call("B_Mouse", x, y, w, h)

    def BR_Mouse(self, x: int, y: int, x2: int, y2: int, w: int, h: int, /) -> None:
        self._call("BR_Mouse", x, y, x2, y2, w, h)

    def LeftClick(self) -> None:
        self._call("LeftClick")

    def LeftClick2(self) -> None:
        self._call("LeftClick2")

    def LeftDown(self) -> None:
        self._call("LeftDown")

    def LeftUp(self) -> None:
        self._call("LeftUp")

    def RightClick(self) -> None:
        self._call("RightClick")

    def RightUp(self) -> None:
        self._call("RightUp")

    def Middleclick(self) -> None:
        self._call("Middleclick")

    def Middledown(self) -> None:
        self._call("Middledown")

    def Middleup(self) -> None:
        self._call("Middleup")

    def Wheel(self, e: int, /) -> None:
        self._call("Wheel", e)

    def KeyPress(self, e: Key, /) -> None:
        self._call("KeyPress", e)

    def KeyDown(self, e: Key, /) -> None:
        self._call("KeyDown", e)

    def KeyUp(self, e: Key, /) -> None:
        self._call("KeyUp", e)

    def KeyCode(self, e: str, /) -> None:
        self._call("KeyCode", e)

    def KeyRel(self) -> None:
        self._call("KeyRel")

    def VIDPID(self, vid: object, pid: object, /) -> None:
        self._call("VIDPID", vid, pid)

    def HUIFUSYS(self, vid: object, pid: object, /) -> None:
        self._call("HUIFUSYS", vid, pid)

    def CHONGQI(self) -> None:
        self._call("CHONGQI")


if TYPE_CHECKING:
    from ._handle import FullHandle

    def _a_recorder_is_a_handle(r: Recorder) -> FullHandle:
        return r
