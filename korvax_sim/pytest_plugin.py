"""pytest fixtures: a simulated box and a KORVAX handle aimed at it.

    def test_move(korvax_device, korvax_box):
        korvax_device.S_Mouse(10, -5)
        [ev] = korvax_box.expect()
        assert ev.command.values == (10, -5)

KORVAX is imported inside korvax_device only, never when the plugin loads.
"""

from collections.abc import Iterator
from typing import TYPE_CHECKING

import pytest

from .box import SimulatedBox
from .handle import handle_for
from .ports import LOOPBACK

if TYPE_CHECKING:
    from KORVAX import korvax


@pytest.fixture
def korvax_box() -> Iterator[SimulatedBox]:
    """A SimulatedBox on 127.0.0.1 with a free port, not announcing.

    At teardown it is closed and check()ed: an error of the box's own
    threads fails the test.
    """
    __tracebackhide__ = True
    with SimulatedBox(LOOPBACK, 0, announce=False) as box:
        yield box
    box.check()


@pytest.fixture
def korvax_device(korvax_box: SimulatedBox) -> "Iterator[korvax]":
    """A KORVAX handle whose commands go to korvax_box."""
    assert korvax_box.address is not None  # bound by start()
    h = handle_for(korvax_box.address, korvax_box.cid)
    try:
        yield h
    finally:
        close = getattr(getattr(h, "sock", None), "close", None)
        if callable(close):
            close()
