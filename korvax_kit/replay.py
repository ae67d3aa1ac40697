"""Sending a recording again: a korvax-sim --record file or what a Recorder kept."""

from __future__ import annotations

import functools
import os
import time
import warnings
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


def _from_record(lines: Iterable[str], where: str, across_gaps: bool) -> Recording:
    # The record's own reader: its rules for headers, a cut last line and gaps.
    # A gap (lines the box could not write) is refused unless asked for: what
    # the box held across it is not known, so a replay could leave a key down.
    from korvax_sim.record import Entry, Gap, Header, RecordError, gap_warning, read

    screen: tuple[int, int] | None = None
    commands: list[Command] = []
    first: float | None = None
    try:
        for row in read(lines, across_gaps=across_gaps):
            if isinstance(row, Gap):
                warnings.warn(f"{where} {gap_warning(row)}", RuntimeWarning, stacklevel=4)
                continue
            if isinstance(row, Header):
                if screen is None:
                    screen = row.screen
                continue
            if not isinstance(row, Entry):
                continue  # a refused datagram: the box took nothing from it
            verb, values, t = row.verb, row.values, row.time
            known = VERBS.get(verb or "")
            if known is None or values is None or t is None or len(values) != known[1]:
                raise ValueError(f"{where} line {row.line}: not a command this kit can send: "
                                 f"{(row.text or verb or '')[:80]!r}")
            if first is None:
                first = t
            args = tuple(values) if verb != "reset" else (0, 0)  # HUIFUSYS sends neither
            commands.append(Command(max(0.0, t - first), known[0], args))
    except RecordError as exc:
        raise ValueError(f"{where} {exc}") from None
    return Recording(screen, commands)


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


def load_recording(source: Source, *, across_gaps: bool = False) -> Recording:
    """A Recording from a Recorder, a record file's path, an open text file or its lines.

    Record lines are korvax-sim --record's: commands, malformed datagrams
    (skipped), and a first line with the box's screen ({"time": T,
    "screen": [W, H]}), which older records lack. A cut-off last line (the
    box stopped while writing it) is ignored; any other bad line raises
    ValueError with its number. A gap line (lines the box's record could not
    keep up with) raises ValueError too, unless `across_gaps`: then each gap
    is a RuntimeWarning and the commands after it are kept.
    """
    if isinstance(source, Recorder):
        return _from_recorder(source)
    if isinstance(source, str | os.PathLike):
        with open(source, encoding="utf-8") as f:
            return _from_record(f, os.fspath(source), across_gaps)
    if isinstance(source, Iterable) and not isinstance(source, bytes | bytearray):
        return _from_record(source, getattr(source, "name", "record"), across_gaps)
    raise wrong_type("source", "a Recorder, a path, a text file or lines", source)


class Replayed(NamedTuple):
    """What replay() sent: the count, the record's screen (or None), the pacer used."""

    sent: int
    screen: tuple[int, int] | None
    pacer: Pacer


@one_command
def replay(h: FullHandle, source: Source | Recording, speed: float = 1.0, *,
           across_gaps: bool = False, clock: Callable[[], int] = time.perf_counter_ns,
           sleep: Callable[[float], object] = time.sleep) -> Replayed:
    """Send a recording again through h's methods, at its offsets divided by `speed`.

    `source` is anything load_recording() takes (`across_gaps` goes to it),
    or a Recording. Each command goes at
    its offset from the first one (divided by `speed`), on absolute
    deadlines (a Pacer), so the timing does not drift however long the
    sends take. If the replay is interrupted (an exception, Ctrl-C, a
    stopped Guard), the keys and buttons it pressed and did not release are
    released before the exception goes on.
    """
    rate = check_fraction(speed, "speed", "a positive number")
    if rate <= 0:
        raise wrong_value("speed", "a positive number", speed)
    recording = (source if isinstance(source, Recording)
                 else load_recording(source, across_gaps=across_gaps))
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

