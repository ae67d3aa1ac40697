"""What the kit's command lines share: argument types and one-line errors."""

from __future__ import annotations

import argparse
import math
import sys
from typing import NoReturn

PROG = "korvax-ctl"
USAGE_ERROR = 2


def positive_number(text: str) -> float:
    """A finite number above 0 (seconds, a speed), for argparse's type=."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text!r}")
    return value


def _fail(message: str, status: int = USAGE_ERROR) -> NoReturn:
    _say(message)
    raise SystemExit(status)


def _say(message: str) -> None:
    try:
        sys.stderr.write(f"{PROG}: {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def _screen(text: str) -> tuple[int, int]:
    w, sep, h = text.lower().partition("x")
    if not sep or not w.isdigit() or not h.isdigit() or int(w) < 1 or int(h) < 1:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}")
    return int(w), int(h)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        _fail(f"{message} (see {PROG} --help)")
