"""Ctrl-C anywhere in the kit leaves nothing held.

Each helper runs under a tracer that raises a real SIGINT at each place in
the kit's frames where the interpreter can run a signal handler, in turn
(tests/interrupts.py); then again under real SIGINTs at random moments from
another thread. After every run the handle holds nothing, and the SIGINT
handler is the one that was there before.
"""

import os
import random
import signal

import pytest

from interrupts import Held, every_place, until_interrupted
from korvax_kit import (
    Guard,
    Pointer,
    _owed,
    _pause,
    held,
    held_left,
    held_middle,
    hotkey,
    press,
    replay,
)
from korvax_kit.replay import load_recording

# Eight commands with two keys and the left button down at once along the way.
RECORD = [
    '{"time": 0.0, "screen": [1920, 1080]}',
    '{"time": 0.0, "text": "KX-LNK=key:down,shift"}',
    '{"time": 0.0, "text": "KX-LNK=key:down,a"}',
    '{"time": 0.0, "text": "KX-LNK=mouse:leftdown"}',
    '{"time": 0.0, "text": "KX-LNK=mouse:move,5,5"}',
    '{"time": 0.0, "text": "KX-LNK=key:up,a"}',
    '{"time": 0.0, "text": "KX-LNK=mouse:leftup"}',
    '{"time": 0.0, "text": "KX-LNK=key:up,shift"}',
    '{"time": 0.0, "text": "KX-LNK=key:press,b"}',
]


def _held(h):
    with held(h, "shift", "ctrl"):
        h.S_Mouse(1, 1)


def _guarded(h):
    with Guard(h) as g, held(g, "shift"):
        g.KeyDown("a")
        g.S_Mouse(1, 1)


HELPERS = {
    "held": _held,
    "hotkey": lambda h: hotkey(h, "ctrl", "shift", "s"),
    "hotkey interval": lambda h: hotkey(h, "ctrl", "s", interval=0.0001),
    "press combo": lambda h: press(h, "ctrl+c", presses=3),
    "held_left": lambda h: _with(held_left(h)),
    "held_middle with": lambda h: _with(held_middle(h)),
    "Guard + held": _guarded,
    "drag_to": lambda h: Pointer(h, screen=(1920, 1080), position=(0, 0)).drag_to(40, 30, 0),
    "replay": lambda h: replay(h, load_recording(RECORD)),
}


def _with(hold):
    with hold:
        pass


def make(helper):
    def made():
        h = Held()
        return h, lambda: HELPERS[helper](h)
    return made


ROWS = sorted(HELPERS)


@pytest.mark.parametrize("helper", ROWS)
def test_an_interrupt_at_any_place_leaves_nothing_held(helper):
    runs, failures = every_place(make(helper))
    assert runs > 0
    assert failures == [], f"{len(failures)} of {runs} places left something held: {failures[:5]}"


@pytest.mark.parametrize("helper", ROWS)
def test_real_interrupts_at_random_moments_leave_nothing_held(helper, no_gc):
    """SIGINT from another thread at a random moment, a few hundred times."""
    rng = random.Random(helper)
    left = []
    before = signal.getsignal(signal.SIGINT)
    for _ in range(300):
        h = Held()
        until_interrupted(lambda h=h: HELPERS[helper](h), rng.uniform(0, 0.0003))
        if h.holding() or _owed.owed() or _pause.inside.get():
            left.append((h.holding(), _owed.owed(), _pause.inside.get()))
        assert signal.getsignal(signal.SIGINT) is before
    assert left == [], f"{len(left)} of 300 interrupts left something held: {left[:5]}"


if not hasattr(signal, "pthread_kill") or os.name != "posix":
    test_real_interrupts_at_random_moments_leave_nothing_held = pytest.mark.skip(
        "needs signal.pthread_kill")(test_real_interrupts_at_random_moments_leave_nothing_held)
