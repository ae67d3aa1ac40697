"""Every argument check of the kit, with one message form: "x must be ..., not T".

A value of the wrong type raises TypeError naming the type; a value of the
right type but out of range raises ValueError showing the value. Nothing is
sent before the checks of a call have passed.
"""

from __future__ import annotations

import math
import operator
from fractions import Fraction

# Positions are computed in floats: beyond this a float no longer holds every integer.
MAX_DISTANCE = 1 << 53


def _type(value: object) -> str:
    return type(value).__name__


def wrong_type(name: str, what: str, value: object) -> TypeError:
    return TypeError(f"{name} must be {what}, not {_type(value)}")


def wrong_value(name: str, what: str, value: object) -> ValueError:
    return ValueError(f"{name} must be {what}, not {value!r}")


def check_int(value: object, name: str, minimum: int | None = None) -> int:
    """An int (or anything with __index__, bool excepted), at least `minimum`."""
    if isinstance(value, bool):
        raise wrong_type(name, "an int", value)
    try:
        n = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise wrong_type(name, "an int", value) from None
    if minimum is not None and n < minimum:
        raise wrong_value(name, f"at least {minimum}", n)
    return n


def check_distance(value: object, name: str) -> int:
    n = check_int(value, name)
    if abs(n) > MAX_DISTANCE:
        raise wrong_value(name, "at most 2**53 in size", n)
    return n


def check_real(value: object, name: str, what: str = "a number") -> float:
    """A finite int or float, not negative."""
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise wrong_type(name, what, value)
    if not math.isfinite(value) or value < 0:
        raise wrong_value(name, f"{what}, finite and >= 0", value)
    return float(value)


def check_seconds(value: object, name: str) -> float:
    return check_real(value, name, "a number of seconds")


def check_fraction(value: object, name: str, what: str) -> Fraction:
    """An int, float or Fraction, finite, as an exact Fraction (sign unchecked)."""
    if isinstance(value, bool) or not isinstance(value, int | float | Fraction):
        raise wrong_type(name, what, value)
    if isinstance(value, float) and not math.isfinite(value):
        raise wrong_value(name, f"{what}, finite", value)
    return Fraction(value)


def check_duration(value: object, name: str = "duration") -> Fraction:
    seconds = check_fraction(value, name, "a number of seconds")
    if seconds < 0:
        raise wrong_value(name, "a number of seconds >= 0", value)
    return seconds


def check_rate(value: object, name: str = "rate") -> Fraction:
    exact = check_fraction(value, name, "a number of ticks per second")
    if exact <= 0:
        raise wrong_value(name, "a positive number of ticks per second", value)
    return exact


def check_ns(value: object, name: str) -> int:
    """A whole number of nanoseconds, >= 0 (exactly an int)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise wrong_type(name, "an int of nanoseconds", value)
    if value < 0:
        raise wrong_value(name, "an int of nanoseconds >= 0", value)
    return value


def check_pair(value: object, name: str) -> tuple[object, object]:
    if not isinstance(value, tuple | list):
        raise wrong_type(name, "a pair of ints", value)
    if len(value) != 2:
        raise wrong_value(name, "a pair of ints", value)
    return value[0], value[1]


def check_point(value: object, name: str) -> tuple[int, int]:
    x, y = check_pair(value, f"{name} (x, y)")
    return check_distance(x, f"{name}[0]"), check_distance(y, f"{name}[1]")


def check_size(value: object, name: str) -> tuple[int, int]:
    """A (width, height) of positive ints."""
    w, h = check_pair(value, f"{name} (w, h)")
    return check_int(w, f"{name}[0]", 1), check_int(h, f"{name}[1]", 1)


def check_text(value: object, name: str) -> str:
    if not isinstance(value, str):
        raise wrong_type(name, "a str", value)
    value.encode("utf-8")  # a lone surrogate raises here, before anything is sent
    return value
