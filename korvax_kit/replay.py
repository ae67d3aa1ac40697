"""Sending a recording again: a korvax-sim --record file or what a Recorder kept."""

from __future__ import annotations

import functools
import json
import os
import time
from collections.abc import Callable, Iterable
from typing import IO, NamedTuple

from . import _gate, _owed
from ._checks import check_fraction, wrong_type, wrong_value
from ._commands import ARITY, HOLDS, RELEASES, VERBS, Held
from ._handle import FullHandle
from ._pause import one_command
from ._release import send_all
from .pacing import Pacer
from .recording import Recorder

MICROSECOND = 1_000_000


class Command(NamedTuple):
    """One call to send again: `offset` seconds after the first, method name, arguments."""

    offset: float
    method: str
    args: tuple[object, ...]


class Recording(NamedTuple):
    """The screen the box ran with (from the record's first line; None if it has none)
    and the commands, in order."""

    screen: tuple[int, int] | None
    commands: list[Command]


def _from_record(lines: Iterable[str], where: str) -> Recording:
    screen: tuple[int, int] | None = None
    commands: list[Command] = []
    first: float | None = None
    broken: str | None = None
    for number, line in enumerate(lines, 1):
        if broken is not None:
            if line.strip():
                raise ValueError(f"{where} line {broken}: not a JSON object")
            continue
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except ValueError:
            # The box was stopped in the middle of a line: the last one may be cut off.
            broken = str(number)
            continue
        if not isinstance(row, dict):
            raise ValueError(f"{where} line {number}: not a JSON object")
        if "malformed" in row:
            continue  # the box took nothing from it: nothing to send again
        if "verb" not in row:
            if "screen" in row:
                screen = _screen(row["screen"], f"{where} line {number}")
            continue
        verb, values, t = row.get("verb"), row.get("values"), row.get("time")
        known = VERBS.get(verb) if isinstance(verb, str) else None
        if known is None or not isinstance(values, list) or not isinstance(t, int | float) \
                or len(values) != known[1]:
            raise ValueError(f"{where} line {number}: not a command this kit can send: "
                             f"{line[:80]!r}")
        if first is None:
            first = float(t)
        args = tuple(values) if verb != "reset" else (0, 0)  # HUIFUSYS sends neither
        commands.append(Command(max(0.0, float(t) - first), known[0], args))
    return Recording(screen, commands)


def _screen(value: object, where: str) -> tuple[int, int]:
    if (not isinstance(value, list) or len(value) != 2
            or not all(type(v) is int and v >= 1 for v in value)):
        raise ValueError(f"{where}: screen must be [width, height], not {value!r}")
    return value[0], value[1]


def _from_recorder(r: Recorder) -> Recording:
    if len(r.times) != len(r.calls):
        raise ValueError("the Recorder's times and calls differ in length")
    start = r.times[0] if r.times else 0.0
    commands = []
    for t, call in zip(r.times, r.calls, strict=True):
        name, args = call[0], call[1:]
        if not isinstance(name, str) or ARITY.get(name) != len(args):
            raise ValueError(f"not a command this kit can send: {call!r}")
        commands.append(Command(t - start, name, args))
    return Recording(None, commands)


Source = Recorder | str | os.PathLike[str] | IO[str] | Iterable[str]


def load_recording(source: Source) -> Recording:
    """A Recording from a Recorder, a record file's path, an open text file or its lines.

    Record lines are korvax-sim --record's: commands, malformed datagrams
    (skipped), and a first line with the box's screen ({"time": T,
    "screen": [W, H]}), which older records lack. A cut-off last line (the
    box stopped while writing it) is ignored; any other bad line raises
    ValueError with its number.
    """
    if isinstance(source, Recorder):
        return _from_recorder(source)
    if isinstance(source, str | os.PathLike):
        with open(source, encoding="utf-8") as f:
            return _from_record(f, os.fspath(source))
    if isinstance(source, Iterable) and not isinstance(source, bytes | bytearray):
        return _from_record(source, getattr(source, "name", "record"))
    raise wrong_type("source", "a Recorder, a path, a text file or lines", source)


class Replayed(NamedTuple):
    """What replay() sent: the count, the record's screen (or None), the pacer used."""

    sent: int
    screen: tuple[int, int] | None
    pacer: Pacer


@one_command
def replay(h: FullHandle, source: Source | Recording, speed: float = 1.0, *,
           clock: Callable[[], int] = time.perf_counter_ns,
           sleep: Callable[[float], object] = time.sleep) -> Replayed:
    """Send a recording again through h's methods, at its offsets divided by `speed`.

    `source` is anything load_recording() takes, or a Recording. Each command goes at
    its offset from the first one (divided by `speed`), on absolute
    deadlines (a Pacer), so the timing does not drift however long the
    sends take. If the replay is interrupted (an exception, Ctrl-C, a
    stopped Guard), the keys and buttons it pressed and did not release are
    released before the exception goes on.
    """
    rate = check_fraction(speed, "speed", "a positive number")
    if rate <= 0:
        raise wrong_value("speed", "a positive number", speed)
    recording = source if isinstance(source, Recording) else load_recording(source)
    last = 0.0
    for command in recording.commands:  # checked before anything is sent
        if not command.offset >= last:
            raise wrong_value("the offsets", "in order", command)
        last = command.offset
    pacer = Pacer(MICROSECOND * rate, clock=clock, sleep=sleep)
    pacer.start()
    held = Held()
    # What is held -> its owed release's token (see _owed): owed before the
    # press goes out, paid once the release has.
    owed: dict[tuple[str, object], int | None] = {}
    sent = 0
    try:
        for command in recording.commands:
            pacer.wait(round(command.offset * MICROSECOND))
            name, args = command.method, command.args
            send = functools.partial(getattr(h, name), *args)
            if name in RELEASES:
                send()
                held.note(name, args)
                for item in [i for i in owed if _lets_go(name, args, i)]:
                    _owed.paid(owed.pop(item))
            else:
                if name in HOLDS:
                    item = (name, args[0] if args else None)
                    if item not in owed:
                        release = functools.partial(getattr(h, HOLDS[name]), *args)
                        owed[item] = _owed.owe(release, _what(item))
                    held.note(name, args)
                _gate.press(h, send)
            sent += 1
    except BaseException:
        send_all([functools.partial(getattr(h, name), *args) for name, args in held.releases()],
                 1)
        raise
    finally:
        for token in owed.values():
            _owed.paid(token)
    return Replayed(sent, recording.screen, pacer)


def _lets_go(name: str, args: tuple[object, ...], item: tuple[str, object]) -> bool:
    """Whether the release `name(*args)` lets go of the held `item`."""
    press, value = item
    if name == "KeyRel":
        return press == "KeyDown"
    return HOLDS[press] == name and (not args or args[0] == value)


def _what(item: tuple[str, object]) -> str:
    press, value = item
    return f"key {value!r}" if press == "KeyDown" else f"the {press[:-4].lower()} button"

