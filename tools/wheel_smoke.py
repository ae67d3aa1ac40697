"""Check an installed wheel: python -I tools/wheel_smoke.py

Run with the interpreter of a clean virtual environment that has only the
wheel installed (-I keeps the checkout and this folder off sys.path). The
module, the simulated box and the kit must come from that environment's
site-packages; a handle aimed at a simulated box sends S_Mouse(7, -3), which
the box must decode as that move. Prints one line and exits 0, or names the
problem and exits 1. Importing KORVAX binds UDP 59188: run it in a network
namespace of its own.
"""

import importlib.metadata
import pathlib
import sys
import sysconfig

import korvax_kit
import korvax_sim
from korvax_sim import SimulatedBox
from korvax_sim.handle import handle_for


def main() -> int:
    site = {pathlib.Path(sysconfig.get_paths()[k]).resolve() for k in ("purelib", "platlib")}
    with SimulatedBox(port=0, announce=False) as box:
        assert box.address is not None
        h = handle_for(box.address)
        h.S_Mouse(7, -3)
        [event] = box.expect()
    # handle_for imported it, with a box announcing (a bare import would wait 10 s).
    KORVAX = sys.modules["KORVAX"]

    problems = []
    for module in (KORVAX, korvax_sim, korvax_kit):
        origin = pathlib.Path(module.__file__ or "").resolve()
        if not any(origin.is_relative_to(s) for s in site):
            problems.append(f"{module.__name__} is not the installed one: {origin}")
    got = (event.command.family, event.command.verb, event.command.values)
    if got != ("mouse", "move", (7, -3)):
        problems.append(f"the box decoded {got}, not a move by (7, -3)")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"CPython {sys.version.split()[0]}: korvax-link "
          f"{importlib.metadata.version('korvax-link')} from {pathlib.Path(KORVAX.__file__).name},"
          f" the box decoded {event.command.text!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
