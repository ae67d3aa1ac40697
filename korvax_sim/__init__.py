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

from importlib import metadata as _metadata

from .box import Event, ExpectationFailed, MalformedDatagram, SimulatedBox
from .grammar import Command, Malformed, decode, meaning
from .state import BoxState, Snapshot

DISTRIBUTION = "korvax-link"


def _version() -> str:
    try:
        return _metadata.version(DISTRIBUTION)
    except _metadata.PackageNotFoundError:
        return "0+unknown"  # run from a checkout that was never installed


__version__ = _version()

__all__ = ["SimulatedBox", "Event", "ExpectationFailed", "MalformedDatagram", "decode",
           "Command", "Malformed", "meaning", "BoxState", "Snapshot", "__version__"]
