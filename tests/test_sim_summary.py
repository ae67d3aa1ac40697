"""The "held at exit" line: what is held, by name, in bounded space."""

import pytest

from korvax_sim import Snapshot
from korvax_sim.summary import KEYS_SHOWN, held_line

LONG = "k" * 65000


@pytest.mark.parametrize("buttons, keys, line", [
    ((), (), "held at exit: nothing"),
    (("left",), (65, "\x1b"), r"held at exit: buttons left; keys 65, '\x1b'"),
    (("right", "left"), (), "held at exit: buttons left, right"),
    ((), ("b", 9, "a", 10), "held at exit: keys 9, 10, 'a', 'b'"),
    ((), (LONG,), "held at exit: keys '" + "k" * 40 + "'... (65000 characters)"),
    ((), ("\u202e" * 50,), "held at exit: keys '" + r"\u202e" * 40 + "'... (50 characters)"),
], ids=["nothing", "buttons-and-keys", "buttons-sorted", "codes-then-names", "long-name",
        "escaped-then-cut"])
def test_held_line(buttons, keys, line):
    assert held_line(Snapshot(buttons=frozenset(buttons), keys=frozenset(keys))) == line


def test_held_line_is_bounded_whatever_is_held():
    # 64 keys of 64 KB: what 64 datagrams can leave held.
    keys = frozenset(f"{i:02}{LONG}" for i in range(64))
    line = held_line(Snapshot(keys=keys))
    assert len(line) < 4096
    assert line.endswith(f" and {64 - KEYS_SHOWN} more")
    assert line.count("(65002 characters)") == KEYS_SHOWN
    assert "'00" in line and f"'{KEYS_SHOWN - 1:02}" in line and f"'{KEYS_SHOWN:02}" not in line
