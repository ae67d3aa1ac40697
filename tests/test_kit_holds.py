"""korvax_kit holds, hotkey and release_all, on a recording handle."""

import asyncio

import pytest

from korvax_kit import (
    Recorder,
    aheld,
    ahotkey,
    held,
    held_left,
    held_middle,
    hotkey,
    press,
    release_all,
)

RELEASE_ALL = [("KeyRel",), ("LeftUp",), ("RightUp",), ("Middleup",)]


class Boom(Exception):
    pass


def failing(name, exc, times=1):
    """A `before` hook: the first `times` calls of `name` raise exc."""
    left = [times]

    def before(called, args):
        if called == name and left[0] > 0:
            left[0] -= 1
            raise exc
    return before


def downs_ups(keys):
    return [("KeyDown", k) for k in keys] + [("KeyUp", k) for k in reversed(keys)]


HOLDS = [
    pytest.param(lambda h, **kw: held(h, 29, "shift", 4, **kw),
                 downs_ups([29, "shift", 4]), id="held"),
    pytest.param(lambda h, **kw: held_left(h, **kw), [("LeftDown",), ("LeftUp",)], id="left"),
    pytest.param(lambda h, **kw: held_middle(h, **kw), [("Middledown",), ("Middleup",)],
                 id="middle"),
]


@pytest.mark.parametrize("raised", [None, Boom, KeyboardInterrupt],
                         ids=["normal", "exception", "KeyboardInterrupt"])
@pytest.mark.parametrize("make, expected", HOLDS)
def test_hold_releases_on_every_way_out_in_reverse_order(make, expected, raised):
    h = Recorder()
    if raised is None:
        with make(h):
            h.S_Mouse(1, 1)
    else:
        with pytest.raises(raised), make(h):
            h.S_Mouse(1, 1)
            raise raised()
    half = len(expected) // 2
    assert h.calls == expected[:half] + [("S_Mouse", 1, 1)] + expected[half:]


def test_repeat_release_sends_each_round_in_reverse_order():
    h = Recorder()
    with held(h, "a", "b", repeat_release=3):
        pass
    assert h.calls == [("KeyDown", "a"), ("KeyDown", "b")] + [("KeyUp", "b"), ("KeyUp", "a")] * 3


def test_a_failed_press_releases_what_was_pressed_and_the_failed_key():
    # The second KeyDown fails: the first one must not stay down.
    calls = []

    def before(name, args):
        if name == "KeyDown" and args == ("b",):
            raise Boom()
    h2 = Recorder(before)
    with pytest.raises(Boom), held(h2, "a", "b", "c"):
        calls.append("body")
    assert calls == []
    assert h2.calls == [("KeyDown", "a"), ("KeyUp", "b"), ("KeyUp", "a")]


def test_a_failed_release_does_not_stop_the_others_and_names_what_may_be_down():
    h = Recorder(failing("KeyUp", OSError(9, "Bad file descriptor")))  # the socket closed
    with pytest.raises(OSError, match="Bad file descriptor") as info, held(h, "a", "b"):
        pass
    assert h.calls == [("KeyDown", "a"), ("KeyDown", "b"), ("KeyUp", "a")]
    assert info.value.__notes__ == [
        "while releasing key 'b', key 'a': what did not go out may still be down"]


def test_the_blocks_exception_wins_over_a_failed_release():
    h = Recorder(failing("KeyUp", OSError("network down")))
    with pytest.raises(KeyError) as info, held(h, "a", "b"):
        raise KeyError("x")
    assert any("network down" in note for note in info.value.__notes__)
    assert h.calls[-1] == ("KeyUp", "a")


def test_a_keyboard_interrupt_during_release_still_lets_go_of_the_rest():
    h = Recorder(failing("KeyUp", KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt), held(h, "a", "b", "c"):
        pass
    assert h.calls[3:] == [("KeyUp", "b"), ("KeyUp", "a")]


def test_a_hold_is_entered_once_while_held_and_after():
    h = Recorder()
    hold = held(h, "a")
    with hold, pytest.raises(RuntimeError, match="this Hold is held already"):
        hold.__enter__()
    with pytest.raises(RuntimeError, match="this Hold was used already"), hold:
        pass
    assert h.calls == [("KeyDown", "a"), ("KeyUp", "a")]


def _sleeps_noted(monkeypatch, h):
    """time.sleep in the holds module notes its seconds among h's calls."""
    import korvax_kit.holds

    monkeypatch.setattr(korvax_kit.holds.time, "sleep", lambda s: h.calls.append(("sleep", s)))


def test_hotkey_interval_spaces_the_presses_and_the_releases_of_a_normal_end(monkeypatch):
    h = Recorder()
    _sleeps_noted(monkeypatch, h)
    hotkey(h, "ctrl", "shift", "s", interval=0.25)
    gap = ("sleep", 0.25)
    assert h.calls == [("KeyDown", "ctrl"), gap, ("KeyDown", "shift"), gap, ("KeyDown", "s"),
                       ("KeyUp", "s"), gap, ("KeyUp", "shift"), gap, ("KeyUp", "ctrl")]


def test_hotkey_interval_releases_at_once_on_an_exception(monkeypatch):
    h = Recorder()

    def sleep(seconds):
        h.calls.append(("sleep", seconds))
        if seconds == 9:  # the hold
            raise Boom()
    monkeypatch.setattr("korvax_kit.holds.time.sleep", sleep)
    with pytest.raises(Boom):
        hotkey(h, "a", "b", interval=0.5, hold=9)
    assert h.calls == [("KeyDown", "a"), ("sleep", 0.5), ("KeyDown", "b"), ("sleep", 9),
                       ("KeyUp", "b"), ("KeyUp", "a")]


def test_ahotkey_interval_awaits_between_presses():
    h = Recorder()
    asyncio.run(ahotkey(h, "a", "b", interval=0.01))
    assert h.calls == downs_ups(["a", "b"])
    assert h.times[1] - h.times[0] >= 0.01 and h.times[3] - h.times[2] >= 0.01


def test_press_waits_its_interval_after_the_last_press_too():
    h = Recorder()
    with held(h, "alt"):
        press(h, "tab", presses=3, interval=0.02)
    # The alt release keeps the tabs' spacing: deadlines from the pacer's start, just
    # before the first tab (hence the 2 ms), and a lower bound only, as sleeps only run late.
    assert [c[0] for c in h.calls] == ["KeyDown", "KeyPress", "KeyPress", "KeyPress", "KeyUp"]
    assert h.times[4] - h.times[1] >= 3 * 0.02 - 0.002


@pytest.mark.parametrize("hold", [0, 0.001], ids=["no wait", "wait"])
def test_hotkey_presses_in_order_and_releases_in_reverse(hold):
    h = Recorder()
    hotkey(h, "ctrl", "alt", "del", hold=hold)  # an alias goes out as its name
    assert h.calls == downs_ups(["ctrl", "alt", "delete"])


BAD = [
    pytest.param(lambda h: held(h), ValueError, "at least one key", id="no keys"),
    pytest.param(lambda h: hotkey(h), ValueError, "at least one key", id="hotkey no keys"),
    pytest.param(lambda h: held(h, "a", ""), ValueError, "empty", id="empty name"),
    pytest.param(lambda h: held(h, "a", True), TypeError, "not bool", id="bool key"),
    pytest.param(lambda h: held(h, 1.5), TypeError, "not float", id="float key"),
    pytest.param(lambda h: held(h, "\ud800"), UnicodeEncodeError, "surrogate", id="surrogate"),
    pytest.param(lambda h: held(h, "a", repeat_release=0), ValueError, "at least 1", id="repeat 0"),
    pytest.param(lambda h: held_left(h, repeat_release=2.0), TypeError, "int", id="repeat float"),
    pytest.param(lambda h: hotkey(h, "a", hold=-1), ValueError, ">= 0, not -1",
                 id="hold negative"),
    pytest.param(lambda h: hotkey(h, "a", hold=float("nan")), ValueError, "finite", id="hold nan"),
    pytest.param(lambda h: release_all(h, repeat=-1), ValueError, "at least 1", id="release 0"),
]


@pytest.mark.parametrize("call, exc, match", BAD)
def test_bad_arguments_raise_before_anything_is_sent(call, exc, match):
    h = Recorder()
    with pytest.raises(exc, match=match):
        with call(h):
            pass
    assert h.calls == []


@pytest.mark.parametrize("repeat", [1, 2])
def test_release_all_sends_its_four_commands(repeat):
    h = Recorder()
    release_all(h, repeat=repeat)
    assert h.calls == RELEASE_ALL * repeat


def test_release_all_sends_all_four_even_if_one_fails():
    h = Recorder(failing("KeyRel", OSError("no route")))
    with pytest.raises(OSError, match="no route"):
        release_all(h)
    assert h.calls == RELEASE_ALL[1:]


# --- asyncio ----------------------------------------------------------------

async def _cancel_inside(hold_cm, h):
    entered = asyncio.Event()

    async def body():
        async with hold_cm:
            entered.set()
            await asyncio.Event().wait()  # until cancelled

    task = asyncio.create_task(body())
    await entered.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda h: aheld(h, "a", 5), downs_ups(["a", 5]), id="aheld"),
    pytest.param(lambda h: held_left(h), [("LeftDown",), ("LeftUp",)], id="held_left"),
])
def test_async_hold_releases_when_the_task_is_cancelled(make, expected):
    h = Recorder()
    asyncio.run(_cancel_inside(make(h), h))
    assert h.calls == expected


def test_async_hold_releases_on_exception():
    h = Recorder()

    async def main():
        async with aheld(h, "x", repeat_release=2):
            raise Boom()
    with pytest.raises(Boom):
        asyncio.run(main())
    assert h.calls == [("KeyDown", "x"), ("KeyUp", "x"), ("KeyUp", "x")]


def test_ahotkey_releases_when_cancelled_during_its_hold():
    h = Recorder()

    async def main():
        pressed = asyncio.Event()
        h.before = lambda name, args: pressed.set() if name == "KeyDown" else None
        task = asyncio.create_task(ahotkey(h, "a", "b", hold=3600))
        await pressed.wait()  # the task is in its sleep by now
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    asyncio.run(main())
    assert h.calls == downs_ups(["a", "b"])
