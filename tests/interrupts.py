"""A real SIGINT at each place in the kit's frames where CPython looks for one.

The interpreter runs a pending signal's Python handler only at certain
instructions: a function's first one (RESUME), a backward jump, and the one
after a call. The tracer below steps through every instruction of every
frame of korvax_kit and, before the n-th such place, raises SIGINT with
``signal.raise_signal``; the handler in place then (the default one raising
KeyboardInterrupt, or the kit's own) runs right there. Run with n = 0, 1, 2,
... until a run goes through with no place left, each run checks what the
handle still holds.

The handle is a stand-in whose methods live here, outside the kit, so each
send is one step the tracer cannot split.
"""

from __future__ import annotations

import dis
import os
import signal
import sys
import threading
import time
import types
from collections.abc import Callable

import korvax_kit
from commands import COMMANDS
from korvax_kit import _gate, _owed, _pause

KIT_DIR = os.path.dirname(os.path.abspath(korvax_kit.__file__)) + os.sep

_CALLS = frozenset({"CALL", "CALL_FUNCTION_EX", "CALL_KW", "CALL_INTRINSIC_1",
                    "CALL_INTRINSIC_2"})
_places_of: dict[types.CodeType, frozenset[int]] = {}


def places(code: types.CodeType) -> frozenset[int]:
    """Offsets in `code` where a pending signal's handler can run."""
    found = _places_of.get(code)
    if found is None:
        marks = set()
        after_call = False
        for ins in dis.get_instructions(code):
            if after_call or ins.opname == "RESUME" or ins.opname.startswith("JUMP_BACKWARD"):
                marks.add(ins.offset)
            after_call = ins.opname in _CALLS
        found = _places_of[code] = frozenset(marks)
    return found


class Held:
    """A handle that keeps what a box would hold after the commands it was sent."""

    def __init__(self) -> None:
        self.calls: list[tuple[object, ...]] = []
        self.keys: list[object] = []
        self.buttons: set[str] = set()

    def holding(self) -> list[str]:
        return [f"key {k!r}" for k in self.keys] + sorted(self.buttons)


def _command(name: str) -> Callable[..., None]:
    def send(self: Held, *args: object) -> None:
        self.calls.append((name, *args))
        if name == "KeyDown" and args[0] not in self.keys:
            self.keys.append(args[0])
        elif name == "KeyUp" and args[0] in self.keys:
            self.keys.remove(args[0])
        elif name == "KeyRel":
            self.keys.clear()
        elif name in _BUTTONS:
            button, down = _BUTTONS[name]
            (self.buttons.add if down else self.buttons.discard)(button)
    send.__name__ = send.__qualname__ = name
    return send


_BUTTONS = {"LeftDown": ("left", True), "LeftUp": ("left", False),
            "Middledown": ("middle", True), "Middleup": ("middle", False)}
for _name in COMMANDS:
    setattr(Held, _name, _command(_name))


class Interrupter:
    """SIGINT before the n-th signal-check place run in a kit frame.

    sys.monitoring's INSTRUCTION events step through the kit's code (3.12's
    settrace gives no opcode events); an exception raised by the callback
    is raised by the instruction, as a handler run there would be.
    """

    TOOL = 3

    def __init__(self, n: int) -> None:
        self.n = n
        self.seen = 0
        self.fired = False

    def _instruction(self, code: types.CodeType, offset: int) -> object:
        if self.fired or not code.co_filename.startswith(KIT_DIR):
            return sys.monitoring.DISABLE
        if offset in places(code):
            if self.seen == self.n:
                self.fired = True
                signal.raise_signal(signal.SIGINT)
            self.seen += 1
        return None

    def run(self, fn: Callable[[], object]) -> bool:
        """Runs fn; True if the interrupt was raised in it (and ended it or was handled)."""
        assert threading.current_thread() is threading.main_thread()
        mon = sys.monitoring
        mon.use_tool_id(self.TOOL, "kit interrupts")
        try:
            mon.register_callback(self.TOOL, mon.events.INSTRUCTION, self._instruction)
            mon.restart_events()
            mon.set_events(self.TOOL, mon.events.INSTRUCTION)
            try:
                fn()
            except KeyboardInterrupt:
                pass
            finally:
                mon.set_events(self.TOOL, 0)
        finally:
            mon.register_callback(self.TOOL, mon.events.INSTRUCTION, None)
            mon.free_tool_id(self.TOOL)
        return self.fired


def lock_free() -> bool:
    """Whether another thread can take the kit's lock: an interrupt can leave it held."""
    got: list[bool] = []

    def take() -> None:
        lock = _gate._lock._lock
        got.append(lock.acquire(timeout=5))
        if got[0]:
            lock.release()
    probe = threading.Thread(target=take)
    probe.start()
    probe.join()
    return got[0]


def every_place(make: Callable[[], tuple[Held, Callable[[], object]]],
                limit: int = 5000) -> tuple[int, list[tuple[int, list[str]]]]:
    """Interrupts make()'s action at each place in turn; (places, the runs that left
    something held: the place's number and what was held)."""
    failures = []
    for n in range(limit):
        h, action = make()
        before = signal.getsignal(signal.SIGINT)
        fired = Interrupter(n).run(action)
        if signal.getsignal(signal.SIGINT) is not before:
            failures.append((n, [f"SIGINT handler left as {signal.getsignal(signal.SIGINT)!r}"]))
            signal.signal(signal.SIGINT, before)
        if h.holding():
            failures.append((n, h.holding()))
        if _pause.inside.get() or _owed.owed():
            failures.append((n, [f"left behind: inside a kit call {_pause.inside.get()}, "
                                 f"owed {_owed.owed()}"]))
            _pause.inside.set(False)
            _owed.send_owed()
        if _owed._depth or _owed._pending or not lock_free():
            failures.append((n, [f"left behind: the kit's lock taken {not lock_free()}, "
                                 f"Ctrl-C held off {_owed._depth} deep, pending "
                                 f"{_owed._pending}"]))
        if not fired:
            return n, failures
    raise AssertionError(f"more than {limit} places: is the action looping?")


def until_interrupted(action: Callable[[], object], delay: float) -> None:
    """action() again and again until one real SIGINT, sent from another thread
    `delay` seconds after the start, has come, wherever it lands."""
    main = threading.main_thread().ident
    assert main is not None
    go = threading.Event()

    def kill() -> None:
        go.wait()
        time.sleep(delay)
        signal.pthread_kill(main, signal.SIGINT)
    killer = threading.Thread(target=kill)
    killer.start()
    try:
        go.set()
        for _ in range(1_000_000):
            action()
        raise AssertionError("no SIGINT arrived")
    except KeyboardInterrupt:
        pass
    finally:
        killer.join()
