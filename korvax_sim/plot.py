"""korvax-sim plot: a --record file drawn as an SVG of the virtual screen.

The recorded commands are replayed through the box's own state, so the path is
the one the pointer model gives: the pointer's path, clicks and presses marked
where they happened, and a caption of the keys and the text typed.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from dataclasses import dataclass, field
from html import escape

from .grammar import Malformed, decode, meaning
from .safe import clean
from .state import DEFAULT_SCREEN, BoxState, Snapshot

_COLOURS = {"leftclick": "#f59e0b", "leftdown": "#f59e0b", "rightclick": "#10b981",
            "middleclick": "#3b82f6", "middledown": "#3b82f6"}
_KEY_COLOUR = "#a855f7"
CAPTION_CHARS = 140


class RecordError(ValueError):
    """A line of a record file that is not one the box writes."""


@dataclass
class Replay:
    """What a recording did, step by step."""

    screen: tuple[int, int]
    path: list[tuple[int, int, bool]] = field(default_factory=list)  # x, y, reached by absmove
    marks: list[tuple[str, int, int]] = field(default_factory=list)
    keys: list[str] = field(default_factory=list)
    final: Snapshot = field(default_factory=Snapshot)


def replay(lines: Iterable[str], screen: tuple[int, int] = DEFAULT_SCREEN) -> Replay:
    """The pointer's path, marks, keys and final state of a record's lines."""
    state = BoxState(screen)
    out = Replay(state.screen, path=[(state.x, state.y, False)])
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except ValueError:
            raise RecordError(f"line {number}: not JSON") from None
        if not isinstance(row, dict):
            raise RecordError(f"line {number}: not a JSON object")
        if "screen" in row and "text" not in row and "malformed" not in row:
            continue  # the box's header line
        if "malformed" in row:
            state.note_malformed(str(row.get("reason", "")))
            continue
        text = row.get("text")
        if not isinstance(text, str):
            raise RecordError(f"line {number}: no command text")
        try:
            cmd = decode(text.encode("utf-8", "surrogatepass"))
        except Malformed as exc:
            raise RecordError(f"line {number}: {exc.reason}") from None
        state.apply(cmd)
        if (state.x, state.y) != out.path[-1][:2]:
            out.path.append((state.x, state.y, cmd.verb == "absmove"))
        if cmd.verb in _COLOURS or (cmd.family == "key" and cmd.verb in ("press", "down")):
            out.marks.append((cmd.verb, state.x, state.y))
        if cmd.family == "key" and cmd.verb in ("press", "down", "up", "release"):
            out.keys.append(meaning(cmd).removeprefix("key "))
    out.final = state.snapshot()
    return out


def _runs(path: list[tuple[int, int, bool]]) -> Iterable[tuple[int, int, bool]]:
    """(first, last, jump) index ranges of path with one kind of step each."""
    start = 0
    for i in range(1, len(path)):
        if i + 1 == len(path) or path[i + 1][2] != path[i][2]:
            yield start, i, path[i][2]
            start = i


def _short(text: str, limit: int = CAPTION_CHARS) -> str:
    text = clean(text)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def svg(r: Replay, title: str = "") -> str:
    """The replay as a standalone SVG document."""
    w, h = r.screen
    scale = 960 / w  # drawn 960 wide, whatever the screen
    dh = round(h * scale)
    pad, caption = 16, 6
    height = dh + 2 * pad + 22 * caption
    dot = max(4, round(min(w, h) / 90))
    s = r.final
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{960 + 2 * pad}" height="{height}" '
        f'viewBox="0 0 {960 + 2 * pad} {height}" font-family="sans-serif" font-size="14">',
        '<rect width="100%" height="100%" fill="#f3f4f6"/>',
        f'<g transform="translate({pad},{pad}) scale({scale:.6g})">',
        f'<rect width="{w}" height="{h}" fill="#eef2ff" stroke="#9ca3af" '
        f'stroke-width="{2 / scale:.3g}"/>',
    ]
    # Relative moves as one solid line each run, absolute jumps dashed.
    for start, end, jump in _runs(r.path):
        style = (f'stroke-dasharray="{8 / scale:.3g} {6 / scale:.3g}" stroke-opacity="0.5"'
                 if jump else 'stroke-opacity="0.8"')
        parts.append(f'<polyline fill="none" stroke="#6366f1" stroke-width="{3 / scale:.3g}" '
                     f'stroke-linejoin="round" {style} points="'
                     + " ".join(f"{x},{y}" for x, y, _ in r.path[start:end + 1]) + '"/>')
    parts += [
        f'<circle cx="{r.path[0][0]}" cy="{r.path[0][1]}" r="{dot}" fill="none" '
        f'stroke="#374151" stroke-width="{2 / scale:.3g}"><title>start</title></circle>',
    ]
    # Keys as squares under the clicks' circles, so a click at the same place shows.
    for verb, x, y in sorted(r.marks, key=lambda m: m[0] in _COLOURS):
        tip = f"<title>{escape(verb)} at {x}, {y}</title>"
        if verb in _COLOURS:
            parts.append(f'<circle cx="{x}" cy="{y}" r="{dot}" fill="{_COLOURS[verb]}" '
                         f'stroke="#111827" stroke-width="{1 / scale:.3g}">{tip}</circle>')
        else:
            side = dot * 3
            parts.append(f'<rect x="{x - side / 2:.4g}" y="{y - side / 2:.4g}" width="{side}" '
                         f'height="{side}" fill="{_KEY_COLOUR}" fill-opacity="0.6" '
                         f'stroke="#111827" stroke-width="{1 / scale:.3g}">{tip}</rect>')
    x, y = s.pointer
    parts.append(f'<circle cx="{x}" cy="{y}" r="{dot * 2}" fill="none" stroke="#ef4444" '
                 f'stroke-width="{3 / scale:.3g}"><title>pointer at the end</title></circle>')
    parts.append("</g>")
    counts = ", ".join(f"{verb} {n}" for verb, n in sorted(s.counts.items())) or "none"
    lines = [
        (title or "korvax-sim recording") + f": {w} x {h} virtual screen, pointer from "
        f"{r.path[0][0]}, {r.path[0][1]} to {x}, {y}",
        "keys: " + (", ".join(r.keys) or "none"),
        "typed: " + (repr(s.text) if s.text else "nothing"),
        f"commands: {s.total}, malformed: {s.malformed}",
        f"by verb: {counts}",
        "marks: orange left, green right, blue middle button; purple squares keys; "
        "dashed: absolute moves; open circles: start and end",
    ]
    for i, line in enumerate(lines):
        parts.append(f'<text x="{pad}" y="{dh + 2 * pad + 16 + 22 * i}" fill="#111827">'
                     f'{escape(_short(line))}</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"
