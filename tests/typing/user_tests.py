"""A user's own tests of a script, written against korvax_sim's fixtures.

mypy --strict checks this file as a user would (no overrides), and
tests/test_sim_plugin.py runs it with pytest as that user's suite.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from korvax_sim import Event, ExpectationFailed, SimulatedBox, Snapshot, decode
from korvax_sim.pytest_plugin import korvax_box, korvax_device

if TYPE_CHECKING:
    from KORVAX import korvax  # the fixture imports the module itself, next to its box

__all__ = ["korvax_box", "korvax_device"]  # the fixtures, named as a user may import them


def drag(device: korvax, dx: int, dy: int) -> None:
    """The user's code under test."""
    device.LeftDown()
    device.S_Mouse(dx, dy)
    device.LeftUp()


def test_drag(korvax_device: korvax, korvax_box: SimulatedBox) -> None:
    drag(korvax_device, 10, -5)
    events: list[Event] = korvax_box.expect(3)
    assert [e.command.verb for e in events] == ["leftdown", "move", "leftup"]
    assert events[1].command.values == (10, -5)
    state: Snapshot = korvax_box.state
    assert state.pointer == (970, 535) and not state.buttons
    korvax_box.expect_no_more()


def test_text_and_failure(korvax_device: korvax, korvax_box: SimulatedBox) -> None:
    korvax_device.KeyCode("hi")
    korvax_box.expect_text(b"KX-LNK=key:string,hi")
    korvax_device.KeyPress("")
    try:
        korvax_box.expect(timeout=0.2)
    except ExpectationFailed as failure:
        assert "needs a key" in str(failure)
    else:
        raise AssertionError("a malformed datagram was taken as an event")


def test_decode_alone() -> None:
    cmd = decode(b"KX-LNK=mouse:wheel,-3")
    assert (cmd.family, cmd.verb, cmd.values) == ("mouse", "wheel", (-3,))
