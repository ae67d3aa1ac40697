"""A session recorded by the simulated box, then drawn with korvax-sim plot.

    python examples/trail.py [SVG]     (default: trail.svg)

It runs a box with --record's JSON lines, drives a handle at it (a square, a
star, clicks, keys and typed text), then draws the record. The README's
picture is made this way.
"""

import math
import pathlib
import sys
import tempfile

from korvax_sim import SimulatedBox
from korvax_sim.cli import main as korvax_sim
from korvax_sim.handle import handle_for


def session(record: pathlib.Path) -> None:
    with SimulatedBox(port=0, announce=False, record=record) as box:
        assert box.address is not None  # bound by start()
        h = handle_for(box.address)
        h.B_Mouse(480, 270, 1920, 1080)        # to the top left of the middle
        for dx, dy in [(360, 0), (0, 270), (-360, 0), (0, -270)]:
            for _ in range(6):
                h.S_Mouse(dx // 6, dy // 6)
        h.LeftClick()
        h.B_Mouse(1440, 540, 1920, 1080)       # a five-pointed star around here
        points = [(1440 + round(230 * math.sin(k * 4 * math.pi / 5)),
                   540 - round(230 * math.cos(k * 4 * math.pi / 5))) for k in range(6)]
        x, y = 1440, 540
        for px, py in points:
            h.S_Mouse(px - x, py - y)
            x, y = px, py
            h.LeftClick()
        h.RightClick()
        h.KeyDown(16)
        h.KeyPress("a")
        h.KeyUp(16)
        h.KeyCode("hello, box")
        h.S_Mouse(-600, 300)
        h.Middleclick()
        box.expect(46)


def main() -> int:
    out = sys.argv[1] if len(sys.argv) > 1 else "trail.svg"
    with tempfile.TemporaryDirectory() as tmp:
        record = pathlib.Path(tmp) / "session.jsonl"
        session(record)
        return korvax_sim(["plot", str(record), "-o", out, "--title", "examples/trail.py"])


if __name__ == "__main__":
    sys.exit(main())
