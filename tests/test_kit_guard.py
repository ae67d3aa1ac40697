"""Guard's limits with and without `with`, what it lets go of on every way out, its pause
in a coroutine, and Ctrl-C or the time limit anywhere: nothing left held."""

import asyncio
import gc
import random
import signal
import time

import pytest

from interrupts import Held, every_place, until_interrupted
from korvax_kit import Guard, Recorder, Stopped, _owed

RELEASE_ALL = [("KeyRel",), ("LeftUp",), ("RightUp",), ("Middleup",)]
# Pressed through the guard: shift, the left button, a (let go of), the middle button.
PRESSED = [("KeyDown", "shift"), ("LeftDown",), ("KeyDown", "a"), ("KeyUp", "a"),
           ("Middledown",)]
# What is still down, the last pressed first.
LET_GO = [("Middleup",), ("LeftUp",), ("KeyUp", "shift")]


def press_through(g):
    g.KeyDown("shift")
    g.LeftDown()
    g.KeyDown("a")
    g.KeyUp("a")
    g.Middledown()


class Boom(Exception):
    pass


def block_end(r):
    with Guard(r) as g:
        press_through(g)


def an_exception(r):
    with pytest.raises(Boom), Guard(r) as g:
        press_through(g)
        raise Boom


def keyboard_interrupt(r):
    with pytest.raises(KeyboardInterrupt), Guard(r) as g:
        press_through(g)
        raise KeyboardInterrupt


def ctrl_c(r):
    with pytest.raises(KeyboardInterrupt), Guard(r) as g:
        press_through(g)
        signal.raise_signal(signal.SIGINT)


def ctrl_c_without_with(r):
    g = Guard(r)
    with pytest.raises(KeyboardInterrupt):
        press_through(g)
        signal.raise_signal(signal.SIGINT)
    g.close()


def close(r):
    g = Guard(r)
    press_through(g)
    g.close()
    g.close()  # twice: nothing more


def async_block(r):
    async def main():
        async with Guard(r) as g:
            press_through(g)
    asyncio.run(main())


def time_limit(r):
    g = Guard(r, time_limit=0.001)
    press_through(g)
    with pytest.raises(Stopped, match="time limit"):
        _until_stopped(g)
    g.close()


def stop_signal(r):
    with pytest.raises(Stopped, match="SIGUSR1"), Guard(r, stop_signal=signal.SIGUSR1) as g:
        press_through(g)
        signal.raise_signal(signal.SIGUSR1)


def _until_stopped(g, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        g.S_Mouse(0, 0)
        time.sleep(0.001)
    raise AssertionError("the guard never stopped")


WAYS_OUT = [
    pytest.param(block_end, LET_GO, id="block end"),
    pytest.param(an_exception, LET_GO, id="exception"),
    pytest.param(keyboard_interrupt, LET_GO, id="KeyboardInterrupt"),
    pytest.param(ctrl_c, LET_GO, id="SIGINT"),
    pytest.param(ctrl_c_without_with, LET_GO, id="SIGINT, no with"),
    pytest.param(close, LET_GO, id="close()"),
    pytest.param(async_block, LET_GO, id="async with"),
    pytest.param(time_limit, RELEASE_ALL, id="time limit, no with"),
    pytest.param(stop_signal, RELEASE_ALL, id="stop signal"),
]


@pytest.mark.parametrize("way_out, released", WAYS_OUT)
def test_every_way_out_lets_go_of_what_went_down_through_the_guard_once(way_out, released):
    before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGUSR1)
    r = Recorder()
    way_out(r)
    calls = [c for c in r.calls if c[0] != "S_Mouse"]
    assert calls == PRESSED + released
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGUSR1)) == before


def test_without_with_the_time_limit_runs_from_the_making():
    r = Recorder()
    g = Guard(r, pause=0.0, time_limit=0.01)  # set once, as pyautogui's PAUSE is
    with pytest.raises(Stopped, match="time limit of 0.01 s"):
        _until_stopped(g)
    assert r.calls[-4:] == RELEASE_ALL
    g.close()


def test_close_and_collection_end_the_limits():
    previous = signal.getsignal(signal.SIGUSR1)
    r = Recorder()
    g = Guard(r, time_limit=3600, stop_signal=signal.SIGUSR1)
    timer = g._timer
    g.close()
    timer.join(30)
    assert not timer.is_alive() and g.stopped is None
    assert signal.getsignal(signal.SIGUSR1) == previous
    with pytest.raises(Stopped, match="closed"):
        g.KeyPress("a")
    g.KeyUp("a")  # a release still goes out

    g = Guard(r, time_limit=3600, stop_signal=signal.SIGUSR1)
    timer = g._timer
    g.LeftDown()
    del g
    gc.collect()
    timer.join(30)
    assert not timer.is_alive() and signal.getsignal(signal.SIGUSR1) == previous
    assert r.calls[-2:] == [("LeftDown",), ("LeftUp",)]


def test_in_a_coroutine_the_pause_is_awaited_and_a_command_does_not_block(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    order = []
    r = Recorder(lambda name, args: order.append(args[0]))
    g = Guard(r, pause=0.01)

    async def typing():
        for key in "abc":
            g.KeyPress(key)        # no blocking sleep here
            await g.apause()       # the pause, with the other task running meanwhile

    async def other():
        for _ in range(3):
            order.append("other")
            await asyncio.sleep(0.001)

    async def main():
        await asyncio.gather(typing(), other())
    asyncio.run(main())
    assert slept == []
    assert order.index("other") < order.index("b")
    g.KeyPress("d")                # outside a coroutine the pause is slept
    assert slept == [0.01]


# --- Ctrl-C anywhere --------------------------------------------------------

def _guard_raw(h):
    with Guard(h, time_limit=3600) as g:
        g.KeyDown("shift")
        g.LeftDown()
        g.S_Mouse(1, 1)
        g.KeyDown("a")
        g.Middledown()
        g.KeyUp("a")


def _guard_raw_no_with(h):
    g = Guard(h)
    g.KeyDown("shift")
    g.LeftDown()
    g.S_Mouse(1, 1)
    g.close()


SCRIPTS = {"with": _guard_raw, "no with": _guard_raw_no_with}


@pytest.mark.parametrize("script", sorted(SCRIPTS))
def test_an_interrupt_at_any_place_leaves_nothing_held(script):
    def make():
        h = Held()
        return h, lambda: SCRIPTS[script](h)
    runs, failures = every_place(make)
    assert runs > 20
    assert failures == [], f"{len(failures)} of {runs} places left something held: {failures[:5]}"


def test_sigint_and_the_time_limit_at_random_moments_leave_nothing_held(no_gc):
    rng = random.Random(25)
    before = signal.getsignal(signal.SIGINT)
    left = []
    for run in range(200):
        h = Held()

        # Guards stopped by their time limit, again and again until the one SIGINT has come.
        def guards(h=h, run=run):
            try:
                with Guard(h, time_limit=rng.uniform(0, 0.001)) as g:
                    for _ in range(1_000_000):
                        g.KeyDown("shift")
                        g.LeftDown()
                        g.S_Mouse(1, 0)
                        g.LeftUp()
                        g.KeyUp("shift")
            except Stopped:
                if h.holding():
                    left.append((run, "time limit", h.holding()))
        until_interrupted(guards, rng.uniform(0, 0.003))
        if h.holding() or _owed.owed():
            left.append((run, "SIGINT", h.holding(), _owed.owed()))
        assert signal.getsignal(signal.SIGINT) is before
    assert left == [], f"{len(left)} of 200 runs left something held: {left[:5]}"


def test_against_a_box_sigint_and_the_time_limit_leave_its_held_sets_empty(fresh):
    """As above, on a real handle: the simulated box's own held sets after each run."""
    left = fresh("""
        import random, signal, threading, time
        from korvax_kit import Guard, Stopped
        from korvax_sim import SimulatedBox
        from korvax_sim.handle import handle_for

        box = SimulatedBox(port=0, announce=False).start()
        h = handle_for(box.address, box.cid)
        rng = random.Random(24)
        main = threading.main_thread().ident
        left = []
        seen = 0

        def kill(go, delay):
            go.wait()
            time.sleep(delay)
            signal.pthread_kill(main, signal.SIGINT)

        for run in range(50):
            go = threading.Event()
            killer = threading.Thread(target=kill, args=(go, rng.uniform(0, 0.01)))
            killer.start()
            try:
                go.set()
                for _ in range(1_000_000):
                    try:
                        # A small pause: the box's thread keeps up, so no datagram is lost.
                        with Guard(h, pause=0.0002, time_limit=rng.uniform(0, 0.004)) as g:
                            for _ in range(1_000_000):
                                g.KeyDown("shift")
                                g.LeftDown()
                                g.Middledown()
                                g.S_Mouse(1, 0)
                                g.KeyDown("a")
                    except Stopped:
                        pass
                raise AssertionError("no SIGINT arrived")
            except KeyboardInterrupt:
                pass
            killer.join()
            marker = f"end {run}"
            h.KeyCode(marker)
            deadline = time.monotonic() + 30
            while not any(getattr(e.command, "values", None) == (marker,)
                          for e in box.events[seen:]):
                assert time.monotonic() < deadline, "the marker never came"
                time.sleep(0.001)
            seen = len(box.events)
            state = box.state
            if state.keys or state.buttons:
                left.append((run, sorted(map(str, state.keys)), sorted(state.buttons)))
        box.close()
        report(left)
    """, timeout=300)
    assert left == []
