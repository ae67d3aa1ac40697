"""What the box holds after the commands it has taken so far.

The pointer is this simulated box's own model, for scripts to check against:
a virtual screen (1920 x 1080 unless told) with the pointer starting at its
centre. ``move`` moves it by (x, y), ``absmove`` places it at
(x * W // w, y * H // h) (left where it is when w or h is 0), both clamped to
the screen; ``rmove`` and ``bmove`` are counted and leave it where it is.
"""

import threading
import time
from collections import deque
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any

from .grammar import VERBS, Command, int_text
from .safe import BYTES_SHOWN, show_bytes

# One look-up per command: what it does to buttons, keys and marks.
_BUTTON_DOWN = {v.verb: v.button for v in VERBS.values() if v.button and v.holds}
_BUTTON_UP = {v.verb: v.button for v in VERBS.values() if v.button and v.holds is False}
_MARKED = {v.verb: v.button for v in VERBS.values() if v.marked}

DEFAULT_SCREEN = (1920, 1080)
TRAIL = 512  # pointer positions kept for the live view
MARKS = 128  # clicks, presses, reboots and resets kept for the live view
REFUSED = 16  # groups of refused datagrams (reason, bytes shown, count) kept for the live view
RECENT = 64  # arrivals (commands and refusals) kept for the live view's list
LABEL = 40  # characters of a key kept as a mark's label
# Typed text: the last TEXT_TAIL characters at least, at most TEXT_KEEP.
TEXT_TAIL = 1 << 16
TEXT_KEEP = 1 << 20
# Keys held at once; a KeyDown beyond lets go of the key held longest.
KEYS_HELD = 64

Key = int | str


def _none_dropped() -> int:
    return 0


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
    malformed_count: int = 0
    pointer: tuple[int, int] = (DEFAULT_SCREEN[0] // 2, DEFAULT_SCREEN[1] // 2)
    screen: tuple[int, int] = DEFAULT_SCREEN
    wheel: int = 0
    text: str = ""  # the last of what was typed: at least TEXT_TAIL characters of it
    text_length: int = 0  # characters typed in all
    # What was lost rather than held (so not compared): datagrams the kernel
    # dropped before the box could take them (a full receive buffer; None
    # where the system cannot count them), and log and record lines the box
    # dropped because an output could not keep up.
    kernel_drops: int | None = field(default=None, compare=False)
    output_dropped: int = field(default=0, compare=False)

    @property
    def total(self) -> int:
        """Commands decoded, malformed datagrams not included."""
        return sum(self.counts.values())

    @property
    def malformed(self) -> int:
        """The older name of malformed_count."""
        return self.malformed_count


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


def _label(key: Key) -> str:
    return int_text(key) if isinstance(key, int) else key[:LABEL]


class BoxState:
    """Buttons and keys held, the pointer, VID/PID and counters; safe across threads.

    The receiver applies commands; other threads read through snapshot() and
    view(). Everything kept is bounded, whatever the box is sent and for how
    long, so a snapshot costs the same after a minute or a week.
    """

    def __init__(self, screen: tuple[int, int] = DEFAULT_SCREEN, *, trail: bool = True) -> None:
        self._lock = threading.Lock()
        self.screen = screen_size(screen)
        self._last = (self.screen[0] - 1, self.screen[1] - 1)  # the pointer's largest x, y
        self.buttons: set[str] = set()
        self.keys: dict[Key, None] = {}  # in the order pressed, so the oldest goes first
        self.vid: int | None = None
        self.pid: int | None = None
        self.reboots = 0
        self.factory_resets = 0
        self.counts: dict[str, int] = {}
        self.malformed_count = 0
        self.x, self.y = self.screen[0] // 2, self.screen[1] // 2
        self.wheel = 0
        # Pieces, joined on demand: one string grown per KeyCode would copy it each time.
        self.kernel_drops: int | None = None  # set by the receiver as the kernel reports them
        # The box's count of output lines dropped, read when a snapshot is taken.
        self.output_dropped: Callable[[], int] = _none_dropped
        self._typed: list[str] = []
        self._typed_held = 0  # characters in _typed
        self._text = ""
        self._joined = 0
        self.text_length = 0
        # time.time() the arrivals are counted from in view(); the box sets it at start.
        self.started = time.time()
        # The recent path, marks and arrivals, for the live view; a box without one keeps none.
        self._track = trail
        self.trail: deque[tuple[int, int, bool]] = deque([(self.x, self.y, False)],
                                                        TRAIL if trail else 1)
        self.marks: deque[tuple[str, int, int, str]] = deque(maxlen=MARKS)
        self.refused: deque[list[Any]] = deque(maxlen=REFUSED)  # [reason, shown, count]
        # (time, Command) or (time, reason, shown)
        self.recent: deque[tuple[Any, ...]] = deque(maxlen=RECENT if trail else 0)

    @property
    def malformed(self) -> int:
        """The older name of malformed_count."""
        return self.malformed_count

    def apply(self, cmd: Command, at: float | None = None) -> None:
        """Takes one command; `at` is its time.time() of arrival (now if not given)."""
        verb = cmd.verb
        with self._lock:
            self.counts[verb] = self.counts.get(verb, 0) + 1
            if self._track:
                self.recent.append((time.time() if at is None else at, cmd))
            if verb == "move":  # the most frequent command first, clamped in line
                dx, dy = cmd.values
                x, y = self.x + dx, self.y + dy
                right, bottom = self._last
                self.x = x = 0 if x < 0 else right if x > right else x
                self.y = y = 0 if y < 0 else bottom if y > bottom else y
                if self._track:
                    self.trail.append((x, y, bool(self.buttons)))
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
                    self._hold(cmd.values[0])
                elif verb == "up":
                    self.keys.pop(cmd.values[0], None)
                elif verb == "release":
                    self.keys.clear()
                elif verb == "string":
                    self._type(cmd.values[0])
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
                label = _MARKED[verb] or (_label(cmd.values[0]) if family == "key" else "")
                self.marks.append((verb, self.x, self.y, label))

    def _place(self, x: int, y: int) -> None:
        self.x = _clamp(x, self._last[0])
        self.y = _clamp(y, self._last[1])
        if self._track:
            self.trail.append((self.x, self.y, bool(self.buttons)))

    def _hold(self, key: Key) -> None:
        keys = self.keys
        if key not in keys and len(keys) >= KEYS_HELD:
            del keys[next(iter(keys))]
        keys[key] = None

    def _type(self, text: str) -> None:
        self.text_length += len(text)
        self._typed.append(text)
        self._typed_held += len(text)
        if self._typed_held > TEXT_KEEP:
            # Cut back to the tail now and then: the cost per character stays the same.
            tail = "".join(self._typed)[-TEXT_TAIL:]
            self._typed = [tail]
            self._typed_held = len(tail)
            self._text = tail
            self._joined = 1

    def note_malformed(self, reason: str = "", data: bytes = b"", at: float | None = None) -> None:
        """Counts one refused datagram; `at` is its time.time() of arrival."""
        shown = show_bytes(data, BYTES_SHOWN)
        with self._lock:
            self.malformed_count += 1
            last = self.refused[-1] if self.refused else None
            if last is not None and last[0] == reason and last[1] == shown:
                last[2] += 1
            else:
                self.refused.append([reason, shown, 1])
            if self._track:
                self.recent.append((time.time() if at is None else at, reason, shown))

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
            counts=MappingProxyType(dict(self.counts)), malformed_count=self.malformed_count,
            pointer=(self.x, self.y), screen=self.screen, wheel=self.wheel,
            text=self._text_now(), text_length=self.text_length,
            kernel_drops=self.kernel_drops, output_dropped=self.output_dropped())

    def note_drops(self, count: int) -> None:
        """The kernel's count of datagrams dropped so far (one assignment: no lock needed)."""
        self.kernel_drops = count

    def view(self) -> tuple[Snapshot, dict[str, Any]]:
        """A snapshot and, taken with it, what the live view draws (all bounded, oldest first).

        trail: [x, y, held] (held: a button was down there); marks: [verb, x, y, label]
        (label: the key as text, the button, or ""); events: [t, verb, shown, reason] of
        the latest arrivals, t in seconds since the start, verb "refused" and a reason for
        a refused datagram; refused: [reason, shown, count] with repeats grouped;
        text_length: characters typed in all.
        """
        with self._lock:
            snap = self._snapshot()
            trail = [list(p) for p in self.trail]
            marks = [list(m) for m in self.marks]
            refused = [list(r) for r in self.refused]
            recent = list(self.recent)
        start = self.started
        events: list[list[Any]] = []
        for item in recent:  # formatted here, not as they arrive: only the last few are shown
            if len(item) == 2:
                t, cmd = item
                events.append([t - start, cmd.verb,
                               show_bytes(cmd.text.encode("utf-8", "surrogatepass")), ""])
            else:
                t, reason, shown = item
                events.append([t - start, "refused", shown, reason])
        return snap, {"trail": trail, "marks": marks, "events": events, "refused": refused,
                      "text_length": snap.text_length}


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
        "factory_resets": s.factory_resets, "counts": dict(s.counts),
        # "malformed": the older name of the count, kept for scripts that read it.
        "malformed_count": s.malformed_count, "malformed": s.malformed_count,
        "pointer": list(s.pointer), "screen": list(s.screen), "wheel": _num(s.wheel),
        "text": s.text, "text_length": s.text_length, "total": s.total,
        # null where the system cannot count the kernel's drops.
        "kernel_drops": s.kernel_drops, "output_dropped": s.output_dropped,
    }
