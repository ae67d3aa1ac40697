"""What the box holds after the commands it has taken so far.

The pointer is this simulated box's own model, for scripts to check against:
a virtual screen (1920 x 1080 unless told) with the pointer starting at its
centre. ``move`` moves it by (x, y), ``absmove`` places it at
(x * W // w, y * H // h) (left where it is when w or h is 0), both clamped to
the screen; ``rmove`` and ``bmove`` are counted and leave it where it is.
"""

import threading
from collections import deque
from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any

from .grammar import Command, int_text
from .safe import show_bytes

_BUTTON_DOWN = {"leftdown": "left", "middledown": "middle"}
_BUTTON_UP = {"leftup": "left", "rightup": "right", "middleup": "middle"}
# Where the pointer was when these came in: the live view marks them.
_MARKED = {"leftclick", "leftdown", "rightclick", "middleclick", "middledown", "press", "down"}

DEFAULT_SCREEN = (1920, 1080)
TRAIL = 512  # pointer positions kept for the live view
MARKS = 128  # clicks and presses kept for the live view
REFUSED = 16  # malformed datagrams (reason, bytes shown) kept for the live view

Key = int | str


def _no_counts() -> Mapping[str, int]:
    return MappingProxyType({})


@dataclass(frozen=True)
class Snapshot:
    """A consistent copy of BoxState at one moment."""

    buttons: frozenset[str] = frozenset()
    keys: frozenset[Key] = frozenset()
    vid: int | None = None
    pid: int | None = None
    reboots: int = 0
    factory_resets: int = 0
    counts: Mapping[str, int] = field(default_factory=_no_counts)
    malformed: int = 0
    pointer: tuple[int, int] = (DEFAULT_SCREEN[0] // 2, DEFAULT_SCREEN[1] // 2)
    screen: tuple[int, int] = DEFAULT_SCREEN
    wheel: int = 0
    text: str = ""

    @property
    def total(self) -> int:
        """Commands decoded, malformed datagrams not included."""
        return sum(self.counts.values())


def screen_size(screen: tuple[int, int]) -> tuple[int, int]:
    """(width, height) checked: two ints of at least 1."""
    try:
        w, h = screen
    except (TypeError, ValueError):
        raise TypeError(f"screen must be (width, height), got {screen!r}") from None
    if type(w) is not int or type(h) is not int:
        raise TypeError(f"screen must be two ints, got {screen!r}")
    if w < 1 or h < 1:
        raise ValueError(f"screen must be at least 1 x 1, got {w} x {h}")
    return w, h


def _clamp(v: int, top: int) -> int:
    return 0 if v < 0 else top if v > top else v


class BoxState:
    """Buttons and keys held, the pointer, VID/PID and counters; safe across threads.

    The receiver applies commands; other threads read through snapshot().
    """

    def __init__(self, screen: tuple[int, int] = DEFAULT_SCREEN, *, trail: bool = True) -> None:
        self._lock = threading.Lock()
        self.screen = screen_size(screen)
        self._last = (self.screen[0] - 1, self.screen[1] - 1)  # the pointer's largest x, y
        self.buttons: set[str] = set()
        self.keys: set[Key] = set()
        self.vid: int | None = None
        self.pid: int | None = None
        self.reboots = 0
        self.factory_resets = 0
        self.counts: dict[str, int] = {}
        self.malformed = 0
        self.x, self.y = self.screen[0] // 2, self.screen[1] // 2
        self.wheel = 0
        # Pieces, joined on demand: one string grown per KeyCode would copy it each time.
        self._typed: list[str] = []
        self._text = ""
        self._joined = 0
        # The recent path, for the live view; a box without one keeps none.
        self.trail: deque[tuple[int, int]] = deque([(self.x, self.y)], TRAIL if trail else 1)
        self._track = trail
        self.marks: deque[tuple[str, int, int]] = deque(maxlen=MARKS)
        self.refused: deque[tuple[str, str]] = deque(maxlen=REFUSED)

    def apply(self, cmd: Command) -> None:
        verb = cmd.verb
        with self._lock:
            self.counts[verb] = self.counts.get(verb, 0) + 1
            if verb == "move":  # the most frequent command first, clamped in line
                dx, dy = cmd.values
                x, y = self.x + dx, self.y + dy
                right, bottom = self._last
                self.x = x = 0 if x < 0 else right if x > right else x
                self.y = y = 0 if y < 0 else bottom if y > bottom else y
                if self._track:
                    self.trail.append((x, y))
                return
            family = cmd.family
            if family == "mouse":
                if verb == "absmove":
                    x, y, w, h = cmd.values
                    if w != 0 and h != 0:
                        self._place(x * self.screen[0] // w, y * self.screen[1] // h)
                elif verb == "wheel":
                    self.wheel += cmd.values[0]
                elif verb in _BUTTON_DOWN:
                    self.buttons.add(_BUTTON_DOWN[verb])
                elif verb in _BUTTON_UP:
                    self.buttons.discard(_BUTTON_UP[verb])
            elif family == "key":
                if verb == "down":
                    self.keys.add(cmd.values[0])
                elif verb == "up":
                    self.keys.discard(cmd.values[0])
                elif verb == "release":
                    self.keys.clear()
                elif verb == "string":
                    self._typed.append(cmd.values[0])
            elif verb == "set":
                self.vid, self.pid = cmd.values
            elif verb == "reset":
                self.vid = self.pid = None
                self.factory_resets += 1
            elif verb == "reboot":
                self.reboots += 1
                self.buttons.clear()
                self.keys.clear()
            if verb in _MARKED:
                self.marks.append((verb, self.x, self.y))

    def _place(self, x: int, y: int) -> None:
        self.x = _clamp(x, self._last[0])
        self.y = _clamp(y, self._last[1])
        if self._track:
            self.trail.append((self.x, self.y))

    def note_malformed(self, reason: str = "", data: bytes = b"") -> None:
        with self._lock:
            self.malformed += 1
            self.refused.append((reason, show_bytes(data, 80)))

    def _text_now(self) -> str:
        if self._joined != len(self._typed):
            self._text = "".join(self._typed)
            self._typed = [self._text]
            self._joined = 1
        return self._text

    def snapshot(self) -> Snapshot:
        with self._lock:
            return self._snapshot()

    def _snapshot(self) -> Snapshot:
        return Snapshot(
            buttons=frozenset(self.buttons), keys=frozenset(self.keys),
            vid=self.vid, pid=self.pid, reboots=self.reboots,
            factory_resets=self.factory_resets,
            counts=MappingProxyType(dict(self.counts)), malformed=self.malformed,
            pointer=(self.x, self.y), screen=self.screen, wheel=self.wheel,
            text=self._text_now())

    def view(self) -> tuple[Snapshot, dict[str, Any]]:
        """A snapshot and, taken with it, the recent trail, marks and refusals."""
        with self._lock:
            return self._snapshot(), {
                "trail": [list(p) for p in self.trail],
                "marks": [list(m) for m in self.marks],
                "refused": [list(r) for r in self.refused]}


def _num(n: int | None) -> int | str | None:
    # json refuses ints beyond the interpreter's digit limit: those go as text.
    return int_text(n) if n is not None and n.bit_length() > 14000 else n


def _key_order(k: Key) -> tuple[int, int, str]:
    return (0, k, "") if isinstance(k, int) else (1, 0, k)


def snapshot_json(s: Snapshot) -> dict[str, Any]:
    """The snapshot as JSON-ready data, under the same field names (and total)."""
    return {
        "buttons": sorted(s.buttons),
        "keys": [_num(k) if isinstance(k, int) else k for k in sorted(s.keys, key=_key_order)],
        "vid": _num(s.vid), "pid": _num(s.pid), "reboots": s.reboots,
        "factory_resets": s.factory_resets, "counts": dict(s.counts), "malformed": s.malformed,
        "pointer": list(s.pointer), "screen": list(s.screen), "wheel": _num(s.wheel),
        "text": s.text, "total": s.total,
    }
