"""What the box holds after the commands it has taken so far."""

import threading
from dataclasses import dataclass, field
from types import MappingProxyType

_BUTTON_DOWN = {"leftdown": "left", "middledown": "middle"}
_BUTTON_UP = {"leftup": "left", "rightup": "right", "middleup": "middle"}


@dataclass(frozen=True)
class Snapshot:
    """A consistent copy of BoxState at one moment."""

    buttons: frozenset = frozenset()
    keys: frozenset = frozenset()
    vid: int | None = None
    pid: int | None = None
    reboots: int = 0
    factory_resets: int = 0
    counts: MappingProxyType = field(default_factory=lambda: MappingProxyType({}))
    malformed: int = 0

    @property
    def total(self):
        return sum(self.counts.values())


class BoxState:
    """Buttons and keys held, VID/PID and counters; safe across threads.

    The receiver applies commands; other threads read through snapshot().
    """

    def __init__(self):
        self._lock = threading.Lock()
        self.buttons = set()
        self.keys = set()
        self.vid = None
        self.pid = None
        self.reboots = 0
        self.factory_resets = 0
        self.counts = {}
        self.malformed = 0

    def apply(self, cmd):
        verb = cmd.verb
        with self._lock:
            self.counts[verb] = self.counts.get(verb, 0) + 1
            if cmd.family == "mouse":
                if verb in _BUTTON_DOWN:
                    self.buttons.add(_BUTTON_DOWN[verb])
                elif verb in _BUTTON_UP:
                    self.buttons.discard(_BUTTON_UP[verb])
            elif cmd.family == "key":
                if verb == "down":
                    self.keys.add(cmd.values[0])
                elif verb == "up":
                    self.keys.discard(cmd.values[0])
                elif verb == "release":
                    self.keys.clear()
            elif verb == "set":
                self.vid, self.pid = cmd.values
            elif verb == "reset":
                self.vid = self.pid = None
                self.factory_resets += 1
            elif verb == "reboot":
                self.reboots += 1
                self.buttons.clear()
                self.keys.clear()

    def note_malformed(self):
        with self._lock:
            self.malformed += 1

    def snapshot(self):
        with self._lock:
            return Snapshot(
                buttons=frozenset(self.buttons), keys=frozenset(self.keys),
                vid=self.vid, pid=self.pid, reboots=self.reboots,
                factory_resets=self.factory_resets,
                counts=MappingProxyType(dict(self.counts)), malformed=self.malformed)
