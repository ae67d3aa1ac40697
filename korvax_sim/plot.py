"""korvax-sim plot: a --record file drawn as an SVG of the virtual screen.

The recorded commands are retraced through the box's own state, so the path is
the one the pointer model gives: the pointer's path (drags, with a button
held, drawn apart from moves), clicks, presses, reboots and factory resets
marked where they happened (keys by name, several at one spot spread around
it), and a caption of the keys, the end of the text typed and the refusals.

The record is read through korvax_sim.record: its first header gives the
screen (older records have none), a last line the box did not finish (cut
off by a crash or a full disk) is left out with a warning, and so is each
gap (lines the box could not write) drawn across with one.
"""

from __future__ import annotations

import math
from collections.abc import Iterable
from dataclasses import dataclass, field
from html import escape

from .grammar import VERBS, Malformed, decode, int_text, meaning
from .record import Entry, Gap, Header, RecordError, Refusal, gap_warning, read
from .safe import clean
from .state import DEFAULT_SCREEN, BoxState, Snapshot, screen_size

# The marks: where a button was clicked or pressed (by button), a key
# pressed, the box rebooted or reset. Which verbs are marked, and their
# buttons, come from the grammar.
_BUTTON_COLOURS = {"left": "#f59e0b", "right": "#10b981", "middle": "#3b82f6"}
_MARKED = {v.verb: v for v in VERBS.values() if v.marked}
_BUTTONS = {verb: v.button for verb, v in _MARKED.items() if v.button}
_COLOURS = {verb: _BUTTON_COLOURS[button] for verb, button in _BUTTONS.items()}
_KEY_MARKS = frozenset(verb for verb, v in _MARKED.items() if v.family == "key")
_SYSTEM_COLOURS = {"reset": ("#e11d48", "factory reset"), "reboot": ("#f97316", "reboot")}
_SYSTEM = {verb: _SYSTEM_COLOURS[verb] for verb, v in _MARKED.items()
           if not v.button and v.family != "key"}
_KEY_COLOUR = "#a855f7"
CAPTION_CHARS = 140
# The widest or tallest screen drawn: far beyond any real one, and the scale
# and widths worked out from it stay ordinary floats (a 400-digit screen
# would scale to 0.0).
MAX_SIDE = 1 << 31
# Characters no XML document may hold, even as a reference: shown escaped.
_NOT_XML = {c: f"\\u{c:04x}" for c in (*range(0x00, 0x09), 0x0B, 0x0C, *range(0x0E, 0x20),
                                        *range(0xD800, 0xE000), 0xFFFE, 0xFFFF)}

__all__ = ["RecordError", "Retrace", "retrace", "svg"]


@dataclass
class Retrace:
    """What a recording did, step by step."""

    screen: tuple[int, int]
    path: list[tuple[int, int, bool]] = field(default_factory=list)  # x, y, reached by absmove
    marks: list[tuple[str, int, int]] = field(default_factory=list)
    keys: list[str] = field(default_factory=list)
    final: Snapshot = field(default_factory=Snapshot)
    held: list[bool] = field(default_factory=list)  # per path point: a button held there
    labels: list[str] = field(default_factory=list)  # per mark: the key or the button
    refused: list[tuple[str, int]] = field(default_factory=list)  # reason, how many in a row
    warnings: list[str] = field(default_factory=list)
    gaps: int = 0  # lines the box could not write to the record


def retrace(lines: Iterable[str], screen: tuple[int, int] | None = None) -> Retrace:
    """The pointer's path, marks, keys and final state of a record's lines.

    `lines` as read from the file, each with its end of line (a last line
    without one that is not whole was cut off). The screen is the record's
    first header's, else `screen`, else 1920 x 1080; a `screen` given that
    disagrees with the header is used, with a warning. Later headers (runs
    appended to the file) go on on the same screen; gaps are drawn across,
    with a warning each.
    """
    warnings: list[str] = []
    rows = read(lines, warnings)
    first = next(rows, None)
    header = first.screen if isinstance(first, Header) else None
    chosen = screen or header or DEFAULT_SCREEN
    state = BoxState(chosen)
    out = Retrace(state.screen, path=[(state.x, state.y, False)], held=[False],
                  warnings=warnings)
    if screen is not None and header is not None and screen_size(screen) != header:
        warnings.append(f"the record was made on a {header[0]}x{header[1]} screen; drawn on "
                        f"the {state.screen[0]}x{state.screen[1]} given")
    if first is not None and not isinstance(first, Header):
        _take(first, state, out)
    for row in rows:
        _take(row, state, out)
    out.final = state.snapshot()
    return out


def _take(row: Header | Entry | Refusal | Gap, state: BoxState, out: Retrace) -> None:
    if isinstance(row, Header):
        return  # another run appended: it goes on where the last one ended
    if isinstance(row, Gap):
        out.gaps += row.missing
        out.warnings.append(gap_warning(row))
        return
    if isinstance(row, Refusal):
        reason = row.reason
        state.note_malformed(reason)
        if out.refused and out.refused[-1][0] == reason:
            out.refused[-1] = (reason, out.refused[-1][1] + 1)
        else:
            out.refused.append((reason, 1))
        return
    if row.text is None:
        raise RecordError(f"line {row.line}: no command text")
    try:
        cmd = decode(row.text.encode("utf-8", "surrogatepass"))
    except Malformed as exc:
        raise RecordError(f"line {row.line}: {exc.reason}") from None
    state.apply(cmd)
    held = bool(state.buttons)
    if (state.x, state.y) != out.path[-1][:2]:
        out.path.append((state.x, state.y, cmd.verb == "absmove"))
        out.held.append(held)
    elif held and not out.held[-1]:
        out.held[-1] = True  # a button went down here: the drag starts at this point
    if cmd.family == "key" and cmd.verb in _KEY_MARKS:
        out.marks.append((cmd.verb, state.x, state.y))
        out.labels.append(_key_label(cmd.values[0]))
    elif cmd.verb in _COLOURS or cmd.verb in _SYSTEM:
        out.marks.append((cmd.verb, state.x, state.y))
        out.labels.append(_BUTTONS.get(cmd.verb, ""))
    if cmd.family == "key" and cmd.verb in ("press", "down", "up", "release"):
        out.keys.append(meaning(cmd).removeprefix("key "))


def _key_label(key: object, limit: int = 24) -> str:
    """A key as its mark's label: the int or the text, cut if long."""
    text = int_text(key) if isinstance(key, int) else clean(str(key)) or "''"
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _steps(r: Retrace) -> list[tuple[bool, bool]]:
    """(reached by absmove, a drag) of the step to each point of the path."""
    held = r.held if len(r.held) == len(r.path) else [False] * len(r.path)
    return [(False, False)] + [(r.path[i][2], held[i - 1] and held[i])
                               for i in range(1, len(r.path))]


def _runs(steps: list[tuple[bool, bool]]) -> Iterable[tuple[int, int, tuple[bool, bool]]]:
    """(first, last, kind) index ranges of the path with one kind of step each."""
    start = 0
    for i in range(1, len(steps)):
        if i + 1 == len(steps) or steps[i + 1] != steps[i]:
            yield start, i, steps[i]
            start = i


def _spread(marks: list[tuple[str, int, int]], gap: float) -> list[tuple[float, float, float]]:
    """Where each mark is drawn, and the direction of its label: the marks at
    one spot after the first are put on rings around it."""
    seen: dict[tuple[int, int], int] = {}
    out = []
    for _, x, y in marks:
        k = seen.get((x, y), 0)
        seen[(x, y)] = k + 1
        if k == 0:
            out.append((float(x), float(y), -math.pi / 4))
            continue
        ring = (k + 7) // 8
        angle = (k - 1) * math.pi / 4 + ring * math.pi / 8
        out.append((x + math.cos(angle) * gap * ring, y + math.sin(angle) * gap * ring, angle))
    return out


def _tail(text: str, limit: int = CAPTION_CHARS) -> str:
    """The end of the text typed: the part typed last is what a reader checks."""
    shown = repr(text)
    return shown if len(shown) <= limit else "..." + shown[len(shown) - limit + 3:]


def _short(text: str, limit: int = CAPTION_CHARS) -> str:
    text = clean(text)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _xml(text: str) -> str:
    """text as XML character data: markup escaped, and what XML cannot hold as \\uNNNN."""
    return escape(text.translate(_NOT_XML))


def _side(n: int) -> str:
    text = int_text(n)
    return text if len(text) <= 20 else f"{text[:6]}... ({len(text)} digits)"


def svg(r: Retrace, title: str = "") -> str:
    """The retraced record as a standalone SVG document; RecordError if its screen is
    too large to draw."""
    w, h = r.screen
    if w > MAX_SIDE or h > MAX_SIDE:
        raise RecordError(f"a screen of {_side(w)} x {_side(h)} is too large to draw (at most "
                          f"{MAX_SIDE} a side)")
    scale = 960 / w  # drawn 960 wide, whatever the screen
    dh = round(h * scale)
    pad, caption = 16, 7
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
    # One line per run of steps of a kind: moves solid, absolute jumps dashed,
    # drags (a button held) thick and red.
    for start, end, (jump, drag) in _runs(_steps(r)):
        if drag:
            style = f'stroke="#dc2626" stroke-width="{6 / scale:.3g}" stroke-opacity="0.8"'
        else:
            style = f'stroke="#6366f1" stroke-width="{3 / scale:.3g}" ' + (
                f'stroke-dasharray="{8 / scale:.3g} {6 / scale:.3g}" stroke-opacity="0.5"'
                if jump else 'stroke-opacity="0.8"')
        parts.append(f'<polyline fill="none" {style} stroke-linejoin="round" points="'
                     + " ".join(f"{x},{y}" for x, y, _ in r.path[start:end + 1]) + '"/>')
    parts += [
        f'<circle cx="{r.path[0][0]}" cy="{r.path[0][1]}" r="{dot}" fill="none" '
        f'stroke="#374151" stroke-width="{2 / scale:.3g}"><title>start</title></circle>',
    ]
    labels = r.labels if len(r.labels) == len(r.marks) else [""] * len(r.marks)
    side = dot * 3
    font = max(10, round(side * 0.9))
    thin = f'stroke="#111827" stroke-width="{1 / scale:.3g}"'
    for (verb, mx, my), (x, y, angle), label in zip(r.marks, _spread(r.marks, side * 1.8),
                                                     labels, strict=True):
        tip = f"<title>{_xml(verb)}{' ' + _xml(label) if label else ''} at {mx}, {my}</title>"
        if (x, y) != (mx, my):
            parts.append(f'<line x1="{mx}" y1="{my}" x2="{x:.1f}" y2="{y:.1f}" stroke="#6b7280" '
                         f'stroke-width="{1 / scale:.3g}"/>')
        shown = ""
        if verb in _COLOURS:
            parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{dot}" fill="{_COLOURS[verb]}" '
                         f'{thin}>{tip}</circle>')
        elif verb in _SYSTEM:
            colour, shown = _SYSTEM[verb]
            d = side * 0.75
            points = " ".join(f"{px:.1f},{py:.1f}" for px, py in
                              ((x, y - d), (x + d, y), (x, y + d), (x - d, y)))
            parts.append(f'<polygon points="{points}" fill="{colour}" {thin}>{tip}</polygon>')
        else:
            shown = label
            parts.append(f'<rect x="{x - side / 2:.1f}" y="{y - side / 2:.1f}" width="{side}" '
                         f'height="{side}" fill="{_KEY_COLOUR}" fill-opacity="0.8" '
                         f'{thin}>{tip}</rect>')
        if shown:
            cos = math.cos(angle)
            anchor = "start" if cos > 0.3 else "end" if cos < -0.3 else "middle"
            parts.append(f'<text x="{x + cos * side * 0.8:.1f}" '
                         f'y="{y + math.sin(angle) * side * 0.8:.1f}" font-size="{font}" '
                         f'text-anchor="{anchor}" dominant-baseline="middle" fill="#111827" '
                         f'stroke="#ffffff" stroke-width="{3 / scale:.3g}" paint-order="stroke" '
                         f'font-family="monospace">{_xml(shown)}</text>')
    x, y = s.pointer
    parts.append(f'<circle cx="{x}" cy="{y}" r="{dot * 2}" fill="none" stroke="#ef4444" '
                 f'stroke-width="{3 / scale:.3g}"><title>pointer at the end</title></circle>')
    parts.append("</g>")
    counts = ", ".join(f"{verb} {n}" for verb, n in sorted(s.counts.items())) or "none"
    refused = ", ".join(f"{reason} x{n}" if n > 1 else reason for reason, n in r.refused)
    lines = [
        (title or "korvax-sim recording") + f": {w} x {h} virtual screen, pointer from "
        f"{r.path[0][0]}, {r.path[0][1]} to {x}, {y}",
        "keys: " + (", ".join(r.keys) or "none"),
        "typed: " + (_tail(s.text) + f" ({len(s.text)} characters)" if s.text else "nothing"),
        f"commands: {s.total}, malformed: {s.malformed}"
        + (f", reboots: {s.reboots}, factory resets: {s.factory_resets}"
           if s.reboots or s.factory_resets else ""),
        f"by verb: {counts}",
        "refused: " + (refused or "none"),
        "marks: orange left, green right, blue middle button; purple squares keys; "
        "diamonds reboot and reset; red: drags; dashed: absolute moves",
    ]
    for i, line in enumerate(lines):
        parts.append(f'<text x="{pad}" y="{dh + 2 * pad + 16 + 22 * i}" fill="#111827">'
                     f'{_xml(_short(line, CAPTION_CHARS + 40))}</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"
