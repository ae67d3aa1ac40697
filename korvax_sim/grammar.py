"""Decode command datagrams, strictly: only the exact texts a sender produces.

A datagram is UTF-8 text "KX-LNK=" + body. The body is one of a fixed set of
heads, optionally followed by "," and values. Integers are written the way
Python's int() renders them: "0", or an optional "-" and digits without a
leading zero. Anything else is refused with a reason, so a user sees at once
that a real box would not act on it either.
"""

import re
from collections.abc import Buffer
from dataclasses import dataclass
from typing import Any

from .safe import quote, show_bytes

TAG = "KX-LNK="
_TAG_BYTES = TAG.encode()

# ASCII digits only (no \d: that takes other scripts' digits too), no "-0".
_INT = r"(0|-?[1-9][0-9]*)"
# int() of a longer text is refused by the interpreter's default limit.
_INT_CHUNK = 4000


class Malformed(ValueError):
    """A datagram that is not exactly one of the command texts."""

    def __init__(self, reason: str, data: bytes) -> None:
        super().__init__(reason, data)
        self.reason = reason
        self.data = data

    def __str__(self) -> str:
        return f"{self.reason}: {show_bytes(self.data)}"


@dataclass(frozen=True, slots=True)
class Command:
    """A decoded datagram: family and verb ("mouse", "move"), values, and its text."""

    family: str
    verb: str
    values: tuple[Any, ...]  # ints, or one str for a key or typed text
    text: str


# The generated __init__ of a frozen dataclass goes through object.__setattr__
# per field, which doubles the cost of a decode; the slots are filled directly.
_new = object.__new__
_set_family, _set_verb, _set_values, _set_text = (
    Command.__dict__[name].__set__ for name in ("family", "verb", "values", "text"))


def _command(family: str, verb: str, values: tuple[Any, ...], text: str) -> Command:
    cmd = _new(Command)
    _set_family(cmd, family)
    _set_verb(cmd, verb)
    _set_values(cmd, values)
    _set_text(cmd, text)
    return cmd


def to_int(digits: str) -> int:
    """int() of a decimal text of any length."""
    if len(digits) <= _INT_CHUNK:
        return int(digits)
    negative = digits[0] == "-"
    if negative:
        digits = digits[1:]
    half = len(digits) // 2
    n: int = to_int(digits[:half]) * 10 ** (len(digits) - half) + to_int(digits[half:])
    return -n if negative else n


def int_text(n: int) -> str:
    """str() of an int of any size."""
    try:
        return str(n)
    except ValueError:
        pass
    sign = "-" if n < 0 else ""
    n = abs(n)
    # Split on a power of ten near the middle and pad the low half.
    width = len(format(n, "x")) * 6 // 10
    high, low = divmod(n, 10 ** width)
    return sign + int_text(high) + int_text(low).rjust(width, "0")


def _ints(*separators: str) -> re.Pattern[str]:
    """A pattern for integers with the given separators between them."""
    return re.compile(_INT + "".join(re.escape(s) + _INT for s in separators))


_INT_RE = re.compile(_INT)

# head -> (family, verb, shape). Shape: None (no values), a pattern of
# integers, "key" (one key, int or text), "string" (any text), or a fixed text.
_HEADS: dict[str, tuple[str, str, re.Pattern[str] | str | None]] = {
    "mouse:move": ("mouse", "move", _ints(",")),
    "mouse:rmove": ("mouse", "rmove", _ints(",", ",", ",")),
    "mouse:absmove": ("mouse", "absmove", _ints(",", ", ", ", ")),
    "mouse:bmove": ("mouse", "bmove", _ints(",", ",", ",", ",", ",")),
    "mouse:leftclick": ("mouse", "leftclick", None),
    "mouse:leftdown": ("mouse", "leftdown", None),
    "mouse:leftup": ("mouse", "leftup", None),
    "mouse:rightclick": ("mouse", "rightclick", None),
    "mouse:rightup": ("mouse", "rightup", None),
    "mouse:middleclick": ("mouse", "middleclick", None),
    "mouse:middledown": ("mouse", "middledown", None),
    "mouse:middleup": ("mouse", "middleup", None),
    "mouse:wheel": ("mouse", "wheel", _INT_RE),
    "key:press": ("key", "press", "key"),
    "key:down": ("key", "down", "key"),
    "key:up": ("key", "up", "key"),
    "key:string": ("key", "string", "string"),
    "key:release": ("key", "release", "0"),
    "vidpid:set": ("vidpid", "set", _ints(",")),
    "factory": ("factory", "reset", None),
    "system:reboot": ("system", "reboot", None),
}

# The texts without values come often and always decode the same way.
_FIXED: dict[bytes, Command] = {}
for _head, (_family, _verb, _shape) in _HEADS.items():
    if _shape is None:
        _FIXED[(TAG + _head).encode()] = Command(_family, _verb, (), TAG + _head)
_FIXED[(TAG + "key:release,0").encode()] = Command("key", "release", (), TAG + "key:release,0")
del _head, _family, _verb, _shape


def decode(data: Buffer) -> Command:
    """The Command a datagram carries; raises Malformed otherwise."""
    data = data if type(data) is bytes else bytes(data)
    fixed = _FIXED.get(data)
    if fixed is not None:
        return fixed
    if not data.startswith(_TAG_BYTES):
        raise Malformed("no KX-LNK= tag at the start", data)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise Malformed(f"not UTF-8 (byte {exc.start})", data) from None
    head, comma, rest = text[len(TAG):].partition(",")
    known = _HEADS.get(head)
    if known is None:
        raise Malformed(f"unknown command {quote(head[:40])}", data)
    family, verb, shape = known
    values: tuple[Any, ...]
    if shape is None:
        raise Malformed(f"{head} takes no values", data)
    if not comma:
        raise Malformed(f"{head} needs values", data)
    if shape == "string":
        values = (rest,)
    elif shape == "key":
        if not rest:
            raise Malformed(f"{head} needs a key", data)
        values = ((int(rest) if len(rest) <= _INT_CHUNK else to_int(rest))
                  if _INT_RE.fullmatch(rest) else rest,)
    elif shape == "0":
        if rest != "0":
            raise Malformed(f"{head} takes exactly ,0", data)
        values = ()
    else:
        assert isinstance(shape, re.Pattern)
        match = shape.fullmatch(rest)
        if match is None:
            count = shape.groups
            raise Malformed(f"{head} needs {count} integer{'s' if count > 1 else ''}"
                            f" written as {_example(head)}", data)
        values = tuple(map(int if len(rest) <= _INT_CHUNK else to_int, match.groups()))
    return _command(family, verb, values, text)


def _example(head: str) -> str:
    shape = _HEADS[head][2]
    assert isinstance(shape, re.Pattern)
    pattern = shape.pattern
    return quote(pattern.replace(_INT, "N").replace("\\", ""))


def _signed(n: int) -> str:
    return ("+" if n >= 0 else "") + int_text(n)


def _key(v: int | str) -> str:
    return int_text(v) if isinstance(v, int) else quote(v)


def _hex(n: int) -> str:
    return f"{int_text(n)} ({n:#x})"


def _pair(a: int, b: int) -> str:
    return f"{_signed(a)} {_signed(b)}"


def _mouse(cmd: Command) -> str:
    v = cmd.values
    verb = cmd.verb
    if verb == "move":
        return "pointer move " + _pair(*v)
    if verb == "rmove":
        return f"pointer relative move {_pair(*v[:2])}, {_pair(*v[2:])}"
    if verb == "absmove":
        return f"pointer absolute move {_pair(*v[:2])} in {int_text(v[2])} x {int_text(v[3])}"
    if verb == "bmove":
        return (f"pointer bounded move {_pair(*v[:2])}, {_pair(*v[2:4])}"
                f" in {int_text(v[4])} x {int_text(v[5])}")
    if verb == "wheel":
        return "wheel " + _signed(v[0])
    for button in ("left", "right", "middle"):
        if verb.startswith(button):
            return f"button {button} {verb[len(button):]}"
    raise ValueError(verb)


def meaning(cmd: Command) -> str:
    """What the command does, in a few words; safe to print as is."""
    family, verb, v = cmd.family, cmd.verb, cmd.values
    if family == "mouse":
        return _mouse(cmd)
    if family == "key":
        if verb == "string":
            return "type " + quote(v[0])
        if verb == "release":
            return "key release all"
        return f"key {verb} {_key(v[0])}"
    if family == "vidpid":
        return f"set VID {_hex(v[0])} PID {_hex(v[1])}"
    if family == "factory":
        return "factory reset"
    if family == "system":
        return "reboot"
    raise ValueError(family)
