"""pytest fixtures: a simulated box and a KORVAX handle aimed at it.

    def test_move(korvax_device, korvax_box):
        korvax_device.S_Mouse(10, -5)
        [ev] = korvax_box.wait_for(1)
        assert ev.command.values == (10, -5)

KORVAX is imported inside korvax_device only, never when the plugin loads.
"""

import pytest

from .box import LOOPBACK, SimulatedBox
from .handle import handle_for


@pytest.fixture
def korvax_box():
    """A SimulatedBox on 127.0.0.1 with a free port, not announcing."""
    with SimulatedBox(LOOPBACK, 0, announce=False) as box:
        yield box


@pytest.fixture
def korvax_device(korvax_box):
    """A KORVAX handle whose commands go to korvax_box."""
    h = handle_for(korvax_box.address, korvax_box.cid)
    try:
        yield h
    finally:
        sock = getattr(h, "sock", None)
        if hasattr(sock, "close"):
            sock.close()
