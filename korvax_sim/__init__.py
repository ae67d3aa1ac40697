"""A software stand-in for the input-emulation box (standard library only).

It takes the command datagrams on UDP, decodes each one strictly, keeps what
the box would hold (pointer, buttons, keys, text, VID/PID) and announces
itself like a box::

    import KORVAX
    from korvax_sim import SimulatedBox

    with SimulatedBox(port=0, announce=False) as box:
        h = KORVAX.korvax("127.0.0.1", "KXDV7R2M450SIM1")
        h.broadcast_addr = box.address
        h.S_Mouse(10, -5)
        h.KeyDown(65)
        [move, down] = box.expect(2)
        print(move.command.values, box.state.keys)   # (10, -5) frozenset({65})

From the shell: ``python -m korvax_sim`` (or ``korvax-sim``), see --help.
The reference is docs/sim.md.
"""

import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .arrival import Event, MalformedDatagram
    from .box import SimulatedBox
    from .grammar import Command, Malformed, decode, meaning
    from .journal import ExpectationFailed
    from .state import BoxState, Snapshot

    __version__: str

DISTRIBUTION = "korvax-link"

# Each name of the package -> the module that defines it, loaded when the name
# is first asked for: korvax_sim.keys or korvax_sim.handle alone load no box.
_HOME = {
    "SimulatedBox": "box", "Event": "arrival", "MalformedDatagram": "arrival",
    "ExpectationFailed": "journal", "Command": "grammar", "Malformed": "grammar",
    "decode": "grammar", "meaning": "grammar", "BoxState": "state", "Snapshot": "state",
}


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "0+unknown"  # run from a checkout that was never installed


def __getattr__(name: str) -> object:
    if name == "__version__":
        value: object = _version()
    elif name in _HOME:
        value = getattr(importlib.import_module(f".{_HOME[name]}", __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})


__all__ = ["SimulatedBox", "Event", "ExpectationFailed", "MalformedDatagram", "decode",
           "Command", "Malformed", "meaning", "BoxState", "Snapshot", "__version__"]
