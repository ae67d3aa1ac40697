"""Decode command datagrams, strictly: only the exact texts a sender produces.

A datagram is UTF-8 text "KX-LNK=" + body. The body is one of a fixed set of
heads, optionally followed by "," and values. Integers are written the way
Python's int() renders them: "0", or an optional "-" and digits without a
leading zero. Anything else is refused with a reason, so a user sees at once
that a real box would not act on it either.
"""

import re
from collections.abc import Buffer
from typing import Any, NamedTuple

from .safe import quote, show_bytes

TAG = "KX-LNK="
_TAG_BYTES = TAG.encode()

# ASCII digits only (no \d: that takes other scripts' digits too), no "-0".
_INT = r"(0|-?[1-9][0-9]*)"
# int() of a longer text is refused by the interpreter's default limit.
_INT_CHUNK = 4000
# The most digits a value may have: any 64-bit number fits. Longer values are
# refused, so decoding stays linear in the datagram's length.
MAX_DIGITS = 20


class Malformed(ValueError):
    """A datagram that is not exactly one of the command texts."""

    def __init__(self, reason: str, data: bytes) -> None:
        super().__init__(reason, data)
        self.reason = reason
        self.data = data

    def __str__(self) -> str:
        return f"{self.reason}: {show_bytes(self.data)}"


class Command(NamedTuple):
    """A decoded datagram: family and verb ("mouse", "move"), values, and its text.

    A tuple: one is made per datagram, so it is kept cheap.
    """

    family: str
    verb: str
    values: tuple[Any, ...]  # ints, or one str for a key or typed text
    text: str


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

Shape = re.Pattern[str] | str | None


class Verb(NamedTuple):
    """One command the box knows: everything else about a verb is read from here."""

    head: str  # the text after the tag, before the first ","
    family: str
    verb: str
    # None (no values), a pattern of integers, "key" (one key, int or text),
    # "string" (any text), or a fixed text.
    shape: Shape
    button: str = ""  # the mouse button it concerns
    holds: bool | None = None  # True: holds its button or key, False: lets it go
    marked: bool = False  # marked where the pointer was (live view, plot)


VERBS: dict[str, Verb] = {v.verb: v for v in [
    Verb("mouse:move", "mouse", "move", _ints(",")),
    Verb("mouse:rmove", "mouse", "rmove", _ints(",", ",", ",")),
    Verb("mouse:absmove", "mouse", "absmove", _ints(",", ", ", ", ")),
    Verb("mouse:bmove", "mouse", "bmove", _ints(",", ",", ",", ",", ",")),
    Verb("mouse:leftclick", "mouse", "leftclick", None, "left", None, True),
    Verb("mouse:leftdown", "mouse", "leftdown", None, "left", True, True),
    Verb("mouse:leftup", "mouse", "leftup", None, "left", False),
    Verb("mouse:rightclick", "mouse", "rightclick", None, "right", None, True),
    Verb("mouse:rightup", "mouse", "rightup", None, "right", False),
    Verb("mouse:middleclick", "mouse", "middleclick", None, "middle", None, True),
    Verb("mouse:middledown", "mouse", "middledown", None, "middle", True, True),
    Verb("mouse:middleup", "mouse", "middleup", None, "middle", False),
    Verb("mouse:wheel", "mouse", "wheel", _INT_RE),
    Verb("key:press", "key", "press", "key", marked=True),
    Verb("key:down", "key", "down", "key", holds=True, marked=True),
    Verb("key:up", "key", "up", "key", holds=False),
    Verb("key:string", "key", "string", "string"),
    Verb("key:release", "key", "release", "0"),
    Verb("vidpid:set", "vidpid", "set", _ints(",")),
    Verb("factory", "factory", "reset", None, marked=True),
    Verb("system:reboot", "system", "reboot", None, marked=True),
]}
HEADS: dict[str, Verb] = {v.head: v for v in VERBS.values()}


# The texts without values come often and always decode the same way.
_FIXED: dict[bytes, Command] = {
    (TAG + v.head).encode(): Command(v.family, v.verb, (), TAG + v.head)
    for v in VERBS.values() if v.shape is None}
_FIXED[(TAG + "key:release,0").encode()] = Command("key", "release", (), TAG + "key:release,0")


def _too_long(head: str, data: bytes) -> Malformed:
    return Malformed(f"{head} takes integers of at most {MAX_DIGITS} digits", data)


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
    known = HEADS.get(head)
    if known is None:
        raise Malformed(f"unknown command {quote(head[:40])}", data)
    shape = known.shape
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
        if _INT_RE.fullmatch(rest):
            if len(rest.lstrip("-")) > MAX_DIGITS:
                raise Malformed(f"{head} takes a key code of at most {MAX_DIGITS} digits", data)
            values = (int(rest),)
        else:
            values = (rest,)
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
        groups = match.groups()
        # Only a text longer than one value's most digits can hold a value too long.
        if len(rest) > MAX_DIGITS and any(len(g.lstrip("-")) > MAX_DIGITS for g in groups):
            raise _too_long(head, data)
        values = tuple(map(int, groups))
    return Command(known.family, known.verb, values, text)


def _example(head: str) -> str:
    shape = HEADS[head].shape
    assert isinstance(shape, re.Pattern)
    pattern = shape.pattern
    return quote(pattern.replace(_INT, "N").replace("\\", ""))


def _signed(n: int) -> str:
    return ("+" if n >= 0 else "") + int_text(n)


def _key(v: int | str) -> str:
    # "key press 5" could be read as the 5 key; a code says that it is one.
    return f"{int_text(v)} (code)" if isinstance(v, int) else quote(v)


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
    button = VERBS[verb].button
    if button:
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
