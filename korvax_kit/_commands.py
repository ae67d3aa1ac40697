"""The 22 command methods, written once, and what the kit knows about each command.

Commands is the surface: each method hands its name and values to one
_command(name, *values), which a subclass defines (Recorder keeps the call,
Guard checks, sends and pauses). The tables say which commands let go of
something, which carry a key, which hold something down, and which method
sends each record verb again; replay, Guard and the releases read them here.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from ._handle import Key

# Each command method and how many values it takes, in the handle's own order.
ARITY: dict[str, int] = {
    "S_Mouse": 2, "SR_Mouse": 4, "B_Mouse": 4, "BR_Mouse": 6,
    "LeftClick": 0, "LeftClick2": 0, "LeftDown": 0, "LeftUp": 0,
    "RightClick": 0, "RightUp": 0, "Middleclick": 0, "Middledown": 0, "Middleup": 0,
    "Wheel": 1, "KeyPress": 1, "KeyDown": 1, "KeyUp": 1, "KeyCode": 1, "KeyRel": 0,
    "VIDPID": 2, "HUIFUSYS": 2, "CHONGQI": 0,
}
# The releases: they go out even on a stopped handle.
RELEASES = frozenset({"LeftUp", "RightUp", "Middleup", "KeyUp", "KeyRel"})
# The commands whose one value is a key, checked against the vocabulary.
KEYED = frozenset({"KeyPress", "KeyDown", "KeyUp"})
# A press that holds something down -> the command that lets it go.
HOLDS: dict[str, str] = {"KeyDown": "KeyUp", "LeftDown": "LeftUp", "Middledown": "Middleup"}
# What lets go of everything the box can hold, in the order it is sent.
EVERYTHING = ("KeyRel", "LeftUp", "RightUp", "Middleup")
# A record's verb -> the method that sends it again, and how many values the
# record gives it. The reset's record has none: HUIFUSYS sends neither value.
VERBS: dict[str, tuple[str, int]] = {
    "move": ("S_Mouse", 2), "rmove": ("SR_Mouse", 4), "absmove": ("B_Mouse", 4),
    "bmove": ("BR_Mouse", 6), "leftclick": ("LeftClick", 0), "leftdown": ("LeftDown", 0),
    "leftup": ("LeftUp", 0), "rightclick": ("RightClick", 0), "rightup": ("RightUp", 0),
    "middleclick": ("Middleclick", 0), "middledown": ("Middledown", 0),
    "middleup": ("Middleup", 0), "wheel": ("Wheel", 1), "press": ("KeyPress", 1),
    "down": ("KeyDown", 1), "up": ("KeyUp", 1), "string": ("KeyCode", 1),
    "release": ("KeyRel", 0), "set": ("VIDPID", 2), "reset": ("HUIFUSYS", 0),
    "reboot": ("CHONGQI", 0),
}
_PRESS_OF = {release: press for press, release in HOLDS.items()}


class Held:
    """What a run of commands holds down: keys in the order pressed, the left and
    middle buttons.

    note() takes each command; a caller that must not lose a press notes it
    before sending it (a press that failed may still have left) and a
    release after. releases() are the commands that let go of what is held.
    """

    def __init__(self) -> None:
        self.keys: list[object] = []
        self.buttons: set[str] = set()

    def note(self, name: str, args: tuple[object, ...]) -> None:
        if name == "KeyDown":
            if args[0] not in self.keys:
                self.keys.append(args[0])
        elif name == "KeyUp":
            if args[0] in self.keys:
                self.keys.remove(args[0])
        elif name == "KeyRel":
            self.keys.clear()
        elif name in HOLDS:
            self.buttons.add(name)
        elif name in _PRESS_OF:
            self.buttons.discard(_PRESS_OF[name])

    def releases(self) -> list[tuple[str, tuple[object, ...]]]:
        """KeyUp of each key, the last pressed first, then LeftUp, Middleup as held."""
        ups: list[tuple[str, tuple[object, ...]]] = [("KeyUp", (k,)) for k in self.keys[::-1]]
        ups += [(HOLDS[b], ()) for b in ("LeftDown", "Middledown") if b in self.buttons]
        return ups


class Commands:
    """All 22 command methods of a handle, each one call of _command(name, *values)."""

    __slots__ = ()

    def _command(self, name: str, *args: object) -> None:
        raise NotImplementedError(f"{type(self).__name__} must define _command()")

    def S_Mouse(self, x: int, y: int, /) -> None:
        self._command("S_Mouse", x, y)

    def SR_Mouse(self, x: int, y: int, x2: int, y2: int, /) -> None:
        self._command("SR_Mouse", x, y, x2, y2)

    def B_Mouse(self, x: int, y: int, w: int, h: int, /) -> None:
        self._command("B_Mouse", x, y, w, h)

    def BR_Mouse(self, x: int, y: int, x2: int, y2: int, w: int, h: int, /) -> None:
        self._command("BR_Mouse", x, y, x2, y2, w, h)

    def LeftClick(self) -> None:
        self._command("LeftClick")

    def LeftClick2(self) -> None:
        self._command("LeftClick2")

    def LeftDown(self) -> None:
        self._command("LeftDown")

    def LeftUp(self) -> None:
        self._command("LeftUp")

    def RightClick(self) -> None:
        self._command("RightClick")

    def RightUp(self) -> None:
        self._command("RightUp")

    def Middleclick(self) -> None:
        self._command("Middleclick")

    def Middledown(self) -> None:
        self._command("Middledown")

    def Middleup(self) -> None:
        self._command("Middleup")

    def Wheel(self, e: int, /) -> None:
        self._command("Wheel", e)

    def KeyPress(self, e: Key, /) -> None:
        self._command("KeyPress", e)

    def KeyDown(self, e: Key, /) -> None:
        self._command("KeyDown", e)

    def KeyUp(self, e: Key, /) -> None:
        self._command("KeyUp", e)

    def KeyCode(self, e: str, /) -> None:
        self._command("KeyCode", e)

    def KeyRel(self) -> None:
        self._command("KeyRel")

    def VIDPID(self, vid: object, pid: object, /) -> None:
        self._command("VIDPID", vid, pid)

    def HUIFUSYS(self, vid: object, pid: object, /) -> None:
        self._command("HUIFUSYS", vid, pid)

    def CHONGQI(self) -> None:
        self._command("CHONGQI")


if TYPE_CHECKING:
    from ._handle import FullHandle

    def _commands_are_a_handle(c: Commands) -> FullHandle:
        return c
