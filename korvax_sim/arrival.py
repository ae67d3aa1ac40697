"""What arrives at a box: a decoded event or a refused datagram.

Below both the journal (which keeps them for tests) and the output (which
prints and records them), so neither has to import the other for its types.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple

from .grammar import Command
from .ports import Address


class Event(NamedTuple):
    """One decoded datagram (a tuple: made once per datagram, so kept cheap)."""
    time: float
    source: Address
    command: Command


@dataclass(frozen=True, slots=True)
class MalformedDatagram:
    """A datagram the box refused, with the reason."""
    time: float
    source: Address
    data: bytes
    reason: str
