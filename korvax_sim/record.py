"""The record a box writes (--record): one JSON object a line, written and read here alone.

Four kinds of line:

- a header, {"time": T, "screen": [W, H]}, written when a box starts; runs
  appended to one file put one wherever they start, so a header may be on
  any line;
- a command, {"time", "source", "family", "verb", "values", "text"};
- a refused datagram, {"time", "source", "malformed", "reason"}, what it held
  shown cut after RECORD_SHOWN bytes;
- a gap, {"time": T, "gap": N}: N lines the box could not write here (its
  record could not keep up). What the box held after a gap is not what the
  lines before and after it give.

A last line without its end of line that is not whole JSON was cut off (the
box stopped while writing it, a full disk): it is left out with a warning.
Any other line that is not one of the four raises RecordError with its number.
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple

from .grammar import Malformed, decode, int_text
from .safe import show_cut

if TYPE_CHECKING:
    from .arrival import Event, MalformedDatagram

# What a refused datagram writes to the record, at most (then its length).
RECORD_SHOWN = 4096


class RecordError(ValueError):
    """A line of a record file that is not one the box writes."""


# --- writing -------------------------------------------------------------------


def _json_values(values: tuple[Any, ...]) -> str:
    # Built by hand: json.dumps refuses ints beyond the interpreter's digit limit.
    return "[" + ",".join(int_text(v) if isinstance(v, int) else json.dumps(v, ensure_ascii=False)
                          for v in values) + "]"


def header_json(t: float, screen: tuple[int, int]) -> str:
    """The line a box writes to a record as it starts: when, and the screen it ran with."""
    return json.dumps({"time": t, "screen": [screen[0], screen[1]]})


def event_json(ev: Event) -> str:
    c = ev.command
    source = json.dumps(list(ev.source))
    text = json.dumps(c.text, ensure_ascii=False)
    v = c.values
    values = None
    if len(v) == 1 and isinstance(v[0], str) and c.text.endswith(v[0]):
        # A key or a typed text is its datagram's text after the head: its
        # JSON is a tail of the text's, so a long text is escaped once.
        head = c.text[:len(c.text) - len(v[0])]
        if head.isascii() and head.isprintable() and '"' not in head and "\\" not in head:
            values = '["' + text[1 + len(head):] + "]"
    if values is None:
        values = _json_values(v)
    return (f'{{"time": {ev.time!r}, "source": {source}, "family": "{c.family}", '
            f'"verb": "{c.verb}", "values": {values}, "text": {text}}}')


def malformed_json(m: MalformedDatagram, length: int | None = None) -> str:
    """A refused datagram's line; `length`: its full length when m.data is cut."""
    return json.dumps({"time": m.time, "source": list(m.source),
                       "malformed": show_cut(m.data, RECORD_SHOWN, length), "reason": m.reason},
                      ensure_ascii=False)


def gap_json(t: float, count: int) -> str:
    """Where `count` lines were not written (the record could not keep up)."""
    return json.dumps({"time": t, "gap": count})


# --- reading -------------------------------------------------------------------


class Header(NamedTuple):
    line: int
    time: float | None
    screen: tuple[int, int]


class Entry(NamedTuple):
    """A command the box took. The box writes every field; a line written by
    hand may leave some out (None), and each reader asks for those it needs."""
    line: int
    time: float | None
    verb: str | None
    values: list[Any] | None
    text: str | None


class Refusal(NamedTuple):
    line: int
    time: float | None
    reason: str


class Gap(NamedTuple):
    line: int
    time: float | None
    missing: int  # lines the box could not write here


Row = Header | Entry | Refusal | Gap


def read(lines: Iterable[str], warnings: list[str] | None = None, *,
         across_gaps: bool = True) -> Iterator[Row]:
    """The rows of a record's lines (as read from its file, each with its end of line).

    A cut-off last line is left out, with a warning added to `warnings`.
    Gaps are rows too; with across_gaps=False the first one raises
    RecordError (for a reader that would otherwise go on as if nothing was
    missing, such as a replay).
    """
    pending: tuple[int, str] | None = None
    for number, line in enumerate(lines, 1):
        if pending is not None:
            yield _row(*pending, across_gaps)
            pending = None
        if not line.strip():
            continue
        if line.endswith("\n"):
            yield _row(number, line, across_gaps)
        else:
            pending = (number, line)  # the last line, unless more follow
    if pending is not None:
        number, line = pending
        try:
            row = json.loads(line)
        except ValueError:
            if warnings is not None:
                warnings.append(f"line {number} was cut off ({len(line)} characters, no end "
                                "of line): left out")
            return
        yield _parsed(number, row, across_gaps)


def gap_warning(gap: Gap) -> str:
    return (f"line {gap.line}: {gap.missing} line{'s' if gap.missing != 1 else ''} missing here "
            "(the box's record could not keep up): what follows may not be what the box held")


def _row(number: int, line: str, across_gaps: bool) -> Row:
    try:
        row = json.loads(line)
    except ValueError:
        raise RecordError(f"line {number}: not JSON") from None
    except RecursionError:
        raise RecordError(f"line {number}: JSON nested too deep") from None
    return _parsed(number, row, across_gaps)


def _time(row: dict[str, Any]) -> float | None:
    t = row.get("time")
    return float(t) if isinstance(t, int | float) and not isinstance(t, bool) else None


def _parsed(number: int, row: object, across_gaps: bool) -> Row:
    if not isinstance(row, dict):
        raise RecordError(f"line {number}: not a JSON object")
    if "malformed" in row:
        return Refusal(number, _time(row), str(row.get("reason", "")))
    if "gap" in row:
        count = row["gap"]
        if type(count) is not int or count < 0:
            raise RecordError(f"line {number}: the gap's count is not a count")
        gap = Gap(number, _time(row), count)
        if not across_gaps:
            raise RecordError(gap_warning(gap))
        return gap
    if "verb" not in row and "text" not in row and "screen" in row:
        return Header(number, _time(row), _screen(row["screen"], number))
    text, verb, values = row.get("text"), row.get("verb"), row.get("values")
    text = text if isinstance(text, str) else None
    verb = verb if isinstance(verb, str) else None
    values = values if isinstance(values, list) else None
    if text is not None and (verb is None or values is None):
        # A line written by hand with the datagram's text alone: the text says the rest.
        try:
            cmd = decode(text.encode("utf-8", "surrogatepass"))
        except Malformed:
            pass  # left to the reader, which names the line
        else:
            verb, values = cmd.verb, list(cmd.values)
    return Entry(number, _time(row), verb, values, text)


def _screen(value: object, number: int) -> tuple[int, int]:
    if (not isinstance(value, list) or len(value) != 2
            or not all(type(v) is int and v >= 1 for v in value)):
        raise RecordError(f"line {number}: the header's screen is not [W, H]")
    return value[0], value[1]


__all__ = ["RECORD_SHOWN", "RecordError", "header_json", "event_json", "malformed_json",
           "gap_json", "read", "gap_warning", "Header", "Entry", "Refusal", "Gap", "Row"]
