"""Dry runs, pause and stop, replay and the pointer, on recording handles; the simulated
box's own state model (BoxState) is the oracle for where the pointer ends."""

import asyncio
import json
import signal
import threading
import time
from unittest.mock import MagicMock, call

import pytest

from korvax_kit import (
    FullHandle,
    Guard,
    Pacer,
    Pointer,
    Recorder,
    Stopped,
    UnknownKey,
    aheld,
    ahotkey,
    apress,
    atype_text,
    glide,
    held,
    held_left,
    hotkey,
    human,
    load_recording,
    press,
    release_all,
    replay,
    type_text,
)
from korvax_sim.grammar import decode
from korvax_sim.state import BoxState
from test_kit_pacing import FakeTime


@pytest.fixture(scope="module")
def korvax_methods():
    """{name: parameter count} of the command methods of class korvax itself."""
    from conftest import _fresh

    return _fresh("""
        import inspect
        kx = child.import_korvax()
        report({name: len(inspect.signature(f).parameters) - 1
                for name, f in vars(kx.korvax).items()
                if callable(f) and not name.startswith("_")})
    """)


def test_handle_for_prints_nothing_as_connect_does(fresh):
    out = fresh("""
        import contextlib, io
        from korvax_sim.handle import handle_for
        with contextlib.redirect_stdout(io.StringIO()) as out:
            handle_for(("127.0.0.1", 9))
        report(out.getvalue())
    """)
    assert out == ""


@pytest.mark.parametrize("cls", [Recorder, FullHandle, Guard])
def test_all_22_command_methods(cls, korvax_methods):
    assert len(korvax_methods) == 22
    for name, count in korvax_methods.items():
        fn = getattr(cls, name)
        assert fn.__code__.co_argcount == 1 + count, name


def test_a_dry_run_of_any_script():
    def login(h, password):
        h.LeftClick()
        h.LeftClick2()
        h.KeyCode(password)
        h.KeyPress("enter")
        h.Wheel(-3)
        h.VIDPID(0x1234, 0x5678)
    r = Recorder()
    login(r, "pw")
    assert [c[0] for c in r.calls] == ["LeftClick", "LeftClick2", "KeyCode", "KeyPress",
                                       "Wheel", "VIDPID"]
    assert len(r.times) == 6 and r.times == sorted(r.times)


def test_recorder_times_are_seconds_since_it_was_made():
    r = Recorder(clock=iter([100.0, 100.25, 101.5]).__next__)
    r.LeftClick()
    r.KeyRel()
    assert r.times == [0.25, 1.5]


# --- Guard: the pause, the stop ----------------------------------------------

def guarded(**kwargs):
    slept = []
    r = Recorder()
    return r, Guard(r, sleep=slept.append, **kwargs), slept


def test_the_pause_comes_after_every_command_and_once_after_a_kit_call():
    r, g, slept = guarded(pause=0.25)
    g.S_Mouse(1, 2)
    g.KeyPress("a")
    glide(g, 100, 0, 0.0)            # one command, however many steps
    type_text(g, "hi", interval=0)
    hotkey(g, "ctrl+c")
    with held(g, "shift"):           # a hold: a pause after each of its datagrams
        pass
    assert slept == [0.25] * 7
    assert r.calls[:2] == [("S_Mouse", 1, 2), ("KeyPress", "a")]


def test_a_guard_checks_keys_before_sending():
    r, g, _ = guarded()
    with pytest.raises(UnknownKey, match="did you mean 'enter'"):
        g.KeyPress("entr")
    g.KeyDown("control")
    assert r.calls == [("KeyDown", "ctrl")]
    loose = Guard(r, check_keys=False)
    loose.KeyDown("entr")
    assert r.calls[-1] == ("KeyDown", "entr")


RELEASE_ALL = [("KeyRel",), ("LeftUp",), ("RightUp",), ("Middleup",)]


def test_stop_releases_everything_and_refuses_new_presses():
    r, g, _ = guarded()
    with held(r, "w"):
        g.LeftDown()
        g.stop("enough")
        assert g.stopped == "enough"
        with pytest.raises(Stopped, match="enough"):
            g.S_Mouse(1, 1)
        with pytest.raises(Stopped):
            with held(r, "a"):  # the wrapped handle stops too
                pass
        g.KeyUp("w")             # releases still go out
    g.stop("again")              # stopping twice does nothing
    assert r.calls == [("KeyDown", "w"), ("LeftDown",)] + RELEASE_ALL + [
        ("KeyUp", "w"), ("KeyUp", "w")]


def test_the_time_limit_stops_from_a_timer():
    r = Recorder()
    with pytest.raises(Stopped, match="time limit of 0.01 s"), Guard(r, time_limit=0.01) as g:
        # A runaway loop, bounded in time and in what the recorder keeps, so a
        # stop that does not come fails the test instead of filling memory.
        end = time.monotonic() + 60
        while time.monotonic() < end:
            g.S_Mouse(1, 0)
            if len(r.calls) > 10_000:
                del r.calls[:-10], r.times[:-10]
    assert "time limit of 0.01 s" in g.stopped
    assert r.calls[-4:] == RELEASE_ALL
    with pytest.raises(Stopped):
        g.S_Mouse(1, 0)
    with held(r, "a"):  # past the guarded block the handle itself takes presses again
        pass
    assert r.calls[-2:] == [("KeyDown", "a"), ("KeyUp", "a")]


def test_the_stop_signal_interrupts_the_script():
    r = Recorder()
    previous = signal.getsignal(signal.SIGUSR1)
    with pytest.raises(Stopped, match="SIGUSR1"):
        with Guard(r, stop_signal=signal.SIGUSR1) as g, held_left(g):
            signal.raise_signal(signal.SIGUSR1)
            threading.Event().wait(60)  # never reached: the signal raises first
    assert signal.getsignal(signal.SIGUSR1) == previous
    assert r.calls == [("LeftDown",)] + RELEASE_ALL + [("LeftUp",)]


@pytest.mark.parametrize("kwargs, exc", [
    ({"pause": -1}, ValueError), ({"pause": "1"}, TypeError), ({"time_limit": -1}, ValueError),
    ({"stop_signal": "SIGUSR1"}, TypeError), ({"stop_signal": 12345}, ValueError),
])
def test_guard_bad_arguments(kwargs, exc):
    with pytest.raises(exc):
        Guard(Recorder(), **kwargs)


def test_a_guard_is_entered_once():
    g = Guard(Recorder())
    with g:
        pass
    with pytest.raises(RuntimeError, match="this Guard was entered already"), g:
        pass


# --- replay ----------------------------------------------------------------

def record_lines(header=True, cut=False):
    rows = []
    if header:
        rows.append({"time": 99.0, "screen": [800, 600]})
    events = [(100.0, "down", ["shift"]), (100.5, "move", [10, -5]),
              (100.5, "absmove", [1, 2, 3, 4]), (101.0, "up", ["shift"]),
              (101.25, "string", ["你好"]), (101.5, "reset", []), (102.0, "release", [])]
    for t, verb, values in events:
        rows.append({"time": t, "source": ["127.0.0.1", 5], "family": "x", "verb": verb,
                     "values": values, "text": ""})
    rows.insert(3, {"time": 100.7, "source": ["127.0.0.1", 5], "malformed": "b'junk'",
                    "reason": "no tag"})
    lines = [json.dumps(r, ensure_ascii=False) + "\n" for r in rows]
    if cut:
        lines.append('{"time": 102.5, "source": ["127.0')
    return lines


EXPECTED = [("KeyDown", "shift"), ("S_Mouse", 10, -5), ("B_Mouse", 1, 2, 3, 4),
            ("KeyUp", "shift"), ("KeyCode", "你好"), ("HUIFUSYS", 0, 0), ("KeyRel",)]


@pytest.mark.parametrize("header, cut", [(True, False), (False, False), (True, True)],
                         ids=["with screen", "older record", "cut-off last line"])
@pytest.mark.parametrize("speed", [1.0, 4])
def test_replay_of_a_record_sends_each_command_at_its_offset(tmp_path, header, cut, speed):
    path = tmp_path / "rec.jsonl"
    path.write_text("".join(record_lines(header, cut)), encoding="utf-8")
    t = FakeTime(start=0)
    sent_at = []
    r = Recorder(lambda name, args: sent_at.append(t.now))
    done = replay(r, path, speed, clock=t.clock, sleep=t.sleep)
    assert r.calls == EXPECTED and done.sent == 7
    assert done.screen == ((800, 600) if header else None)
    offsets = [0, 0.5, 0.5, 1.0, 1.25, 1.5, 2.0]
    for at, offset in zip(sent_at, offsets, strict=True):
        due = done.pacer.start_ns + round(offset * 1e9 / speed)
        assert due <= at < due + 100_000  # on its deadline, never before


def test_replay_of_a_recorder_keeps_its_timing():
    t = FakeTime(start=0)
    r = Recorder(clock=lambda: t.now / 1e9)
    r.KeyDown("a")
    t.now += 300_000_000
    r.S_Mouse(5, 5)
    t.now += 200_000_000
    r.KeyUp("a")
    out = Recorder(lambda name, args: None, clock=lambda: t.now / 1e9)
    start = t.now
    replay(out, r, clock=t.clock, sleep=t.sleep)
    assert out.calls == r.calls
    assert [round(x - out.times[0], 3) for x in out.times] == [0.0, 0.3, 0.5]
    assert t.now - start >= 500_000_000


def test_replay_of_a_recorder_sends_each_of_the_22_commands(korvax_methods):
    source = Recorder()
    for name, count in korvax_methods.items():
        getattr(source, name)(*range(1, count + 1))
    out = Recorder()
    assert replay(out, source).sent == 22
    assert out.calls == source.calls


def test_an_interrupted_replay_releases_what_it_held():
    source = Recorder()
    source.KeyDown("shift")
    source.LeftDown()
    source.KeyDown("ctrl")
    source.KeyDown("a")
    source.KeyUp("a")
    source.S_Mouse(300, 0)

    def before(name, args):
        if name == "S_Mouse":
            raise KeyboardInterrupt
    r = Recorder(before)
    with pytest.raises(KeyboardInterrupt):
        replay(r, source)
    # The keys still down go up the last pressed first, then the button.
    assert r.calls[5:] == [("KeyUp", "ctrl"), ("KeyUp", "shift"), ("LeftUp",)]


@pytest.mark.parametrize("lines, match", [
    (['{"time": 1, "verb": "move", "values": [1]}\n'], "not a command"),
    (['{"time": 1, "verb": "fly", "values": []}\n'], "not a command"),
    (["[1, 2]\n"], "not a JSON object"),
    (["{bad\n", '{"time": 1, "verb": "leftclick", "values": []}\n'], "line 1"),
    (['{"time": 1, "screen": [0, 5]}\n'], "screen"),
    (['{"time": 1, "verb": "leftdown", "values": [], "text": "KX-LNK=mouse:leftdown"}\n',
      '{"time": 2, "gap": 1}\n'], "line 2: 1 line missing here"),
], ids=["values", "verb", "not an object", "bad line inside", "screen", "gap"])
def test_bad_records_raise_before_anything_is_sent(lines, match):
    r = Recorder()
    with pytest.raises(ValueError, match=match):
        replay(r, lines)
    assert r.calls == []


def test_a_replay_told_to_goes_across_a_gap_with_a_warning():
    lines = ['{"time": 1, "verb": "leftdown", "values": [], "text": "KX-LNK=mouse:leftdown"}\n',
             '{"time": 2, "gap": 3}\n',
             '{"time": 3, "verb": "leftup", "values": [], "text": "KX-LNK=mouse:leftup"}\n']
    r = Recorder()
    with pytest.warns(RuntimeWarning, match="line 2: 3 lines missing here"):
        done = replay(r, lines, across_gaps=True, sleep=lambda s: None)
    assert done.sent == 2 and r.calls == [("LeftDown",), ("LeftUp",)]


@pytest.mark.parametrize("speed, exc", [(0, ValueError), (-1, ValueError), ("2", TypeError),
                                        (float("nan"), ValueError)])
def test_replay_bad_speed(speed, exc):
    with pytest.raises(exc, match="speed"):
        replay(Recorder(), [], speed)


def test_load_recording_of_lines():
    rec = load_recording(record_lines())
    assert rec.screen == (800, 600) and [c.method for c in rec.commands][:2] == [
        "KeyDown", "S_Mouse"]


# --- the pointer -----------------------------------------------------------

class BoxModel(Recorder):
    """A recorder that also applies each pointer command to the simulated box's state."""

    def __init__(self, screen=(1920, 1080)):
        super().__init__()
        self.state = BoxState(screen, trail=False)

    def S_Mouse(self, x, y, /):
        super().S_Mouse(x, y)
        self.state.apply(decode(f"KX-LNK=mouse:move,{x},{y}".encode()))

    def B_Mouse(self, x, y, w, h, /):
        super().B_Mouse(x, y, w, h)
        self.state.apply(decode(f"KX-LNK=mouse:absmove,{x},{y}, {w}, {h}".encode()))


MOVES = [
    ("move_to", (100, 200), {}), ("move_to", (1919, 1079), {"duration": 0.01}),
    ("move", (-5000, 0), {"duration": 0.01}), ("move_to", (-3, 2000), {}),
    ("move", (40, -30), {"duration": 0.02, "ease": human(3)}),
    ("move_to", (5, 5), {"duration": 0.05, "ease": human(11, bend=0.5, wobble=3)}),
    ("click", (700, 300), {"clicks": 2}), ("drag_to", (0, 0), {"duration": 0.01}),
    ("h.S_Mouse", (50, 50), {}),  # behind the Pointer's back
    ("move_to", (960, 540), {"duration": 0.01, "absolute": True}),
    ("move_to", (1919, 20), {"duration": 0.01, "ease": lambda t: 1.5 * t}),  # overshoots
    ("move_to", (10.5, 11.5), {}), ("drag_rel", (30.4, -20), {"duration": 0.01}),
    ("jump_to", (3, 4), {}),
]


@pytest.mark.parametrize("screen", [(1920, 1080), (800, 600), (1, 1)], ids=str)
def test_the_pointer_ends_where_the_box_puts_it(screen):
    h = BoxModel(screen)
    p = Pointer(h, screen=screen)
    assert p.position is None
    for name, args, kwargs in MOVES:
        if name.startswith("h."):
            getattr(h, name[2:])(*args, **kwargs)
            continue
        getattr(p, name)(*args, **kwargs)
        assert p.position == h.state.snapshot().pointer, (name, args)
    assert h.calls[0] == ("B_Mouse", min(100, screen[0] - 1), min(200, screen[1] - 1),
                          *screen)


def test_the_first_move_is_absolute_then_exact_relative_glides():
    h = Recorder()
    p = Pointer(h, screen=(1920, 1080))
    p.move_to(100, 100)
    p.move_to(1100, -277 + 100 + 377, duration=0.02)
    moves = h.calls[1:]
    assert h.calls[0] == ("B_Mouse", 100, 100, 1920, 1080)
    assert {c[0] for c in moves} == {"S_Mouse"} and len(moves) == 20
    assert sum(c[1] for c in moves) == 1000 and sum(c[2] for c in moves) == 100
    assert p.position == (1100, 200)


@pytest.mark.parametrize("button, down, up, click", [
    ("left", "LeftDown", "LeftUp", "LeftClick"), ("middle", "Middledown", "Middleup",
                                                  "Middleclick")])
def test_clicks_and_a_drag_that_always_ends(button, down, up, click):
    moves = []

    def before(name, args):
        if name == "S_Mouse":
            moves.append(args)
            if len(moves) == 3:
                raise KeyboardInterrupt
    h = Recorder(before)
    p = Pointer(h, position=(10, 10))
    p.click(clicks=3, interval=0.001, button=button)
    with pytest.raises(KeyboardInterrupt):
        p.drag_to(40, 10, duration=0.01, button=button)
    assert [c[0] for c in h.calls] == [click] * 3 + [down, "S_Mouse", "S_Mouse", up]
    assert p.position == (16, 10)  # where the last step that went out left it


@pytest.mark.parametrize("call, exc, match", [
    (lambda p: p.drag_to(1, 1, button="right"), ValueError, "no right-button press"),
    (lambda p: p.click(button="wheel"), ValueError, "button must be"),
    (lambda p: p.click(5), ValueError, "both"),
    (lambda p: p.click(clicks=-1), ValueError, "clicks must be at least 0"),
    (lambda p: p.move_to(None, 2), TypeError, "x must be an int or a float, not NoneType"),
    (lambda p: p.move_to(float("nan"), 2), ValueError, "x must be a finite number"),
    (lambda p: Pointer(p.h).move_to(5, 5, 1.0), ValueError,
     r"^the pointer's position is unknown, so a move over 1 s has no start: make it with "
     r"Pointer\(h, screen=\.\.\., position=\(x, y\)\) or call jump_to\(x, y\) first$"),
    (lambda p: Pointer(p.h).drag_to(5, 5, 0.5), ValueError, "over 0.5 s has no start"),
    (lambda p: asyncio.run(Pointer(p.h).adrag_to(5, 5, 0.5)), ValueError, "jump_to"),
    (lambda p: asyncio.run(Pointer(p.h).amove_to(5, 5, 0.5)), ValueError, "jump_to"),
    (lambda p: p.scroll(1, 5), ValueError, "both"),
    (lambda p: p.move(1, 1, duration=-1), ValueError, "duration"),
    (lambda p: Pointer(Recorder(), screen=(0, 5)), ValueError, "screen"),
])
def test_pointer_bad_arguments_send_nothing(call, exc, match):
    h = Recorder()
    p = Pointer(h, position=(5, 5))
    with pytest.raises(exc, match=match):
        call(p)
    assert h.calls == []


def test_the_async_pointer():
    h = BoxModel()
    p = Pointer(h)

    async def main():
        await p.amove_to(50, 60)
        await p.amove(100, 0, duration=0.01)
        await p.aclick(10, 10, clicks=2, interval=0.001)
        await p.adrag_to(1919, 0, duration=0.01)
    asyncio.run(main())
    assert p.position == h.state.snapshot().pointer == (1919, 0)
    names = [c[0] for c in h.calls]
    assert names.count("LeftClick") == 2 and names[-1] == "LeftUp"


def test_press_through_the_pointer_handle_and_guard_pause():
    slept = []
    r = Recorder()
    g = Guard(r, pause=0.5, sleep=slept.append)
    p = Pointer(g, position=(0, 0))
    p.move_to(100, 0, duration=0.01)   # ten steps, one pause
    press(g, "a", presses=3)           # three presses, one pause
    assert slept == [0.5, 0.5]


@pytest.mark.parametrize("repeat", [
    lambda p: p.click(clicks=2, interval=0.5), lambda p: p.scroll(2, interval=0.5),
], ids=["click", "scroll"])
def test_repeats_go_interval_apart_the_first_at_once(monkeypatch, repeat):
    t = FakeTime(start=0)
    every = Pacer.every.__func__
    monkeypatch.setattr(Pacer, "every", classmethod(
        lambda cls, s, n: every(cls, s, n, clock=t.clock, sleep=t.sleep)))
    at = []
    start = t.now
    repeat(Pointer(Recorder(lambda name, args: at.append(t.now - start)), position=(1, 1)))
    assert len(at) == 2 and at[0] < 100_000 and 500_000_000 <= at[1] < 500_100_000


@pytest.mark.parametrize("move", [
    lambda p: p.move(0, 0, 0.05),
    lambda p: asyncio.run(p.amove(0, 0, 0.05)),
    lambda p: Pointer(p.h, position=(3, 3)).move(0, 0, 0.05),
    lambda p: Pointer(p.h, position=(0, 0)).move(-50, 0, 0.05),
], ids=["move, position unknown", "amove, position unknown", "move, position known",
        "clamped to nothing"])
def test_a_move_that_goes_nowhere_still_takes_its_duration(move):
    p = Pointer(Recorder())
    start = time.perf_counter()
    move(p)
    assert time.perf_counter() - start >= 0.05
    assert p.h.calls == []


# --- any handle: a Mock ----------------------------------------------------

SYNC_ON_A_MOCK = [
    pytest.param(lambda m: hotkey(m, "ctrl", "s"),
                 [call.KeyDown("ctrl"), call.KeyDown("s"), call.KeyUp("s"), call.KeyUp("ctrl")],
                 id="hotkey"),
    pytest.param(lambda m: press(m, "a", presses=2), [call.KeyPress("a")] * 2, id="press"),
    pytest.param(lambda m: release_all(m), [getattr(call, c[0])() for c in RELEASE_ALL],
                 id="release_all"),
    pytest.param(lambda m: type_text(m, "hi"), [call.KeyCode("hi")], id="type_text"),
    pytest.param(lambda m: Pointer(m).move_to(5, 6), [call.B_Mouse(5, 6, 1920, 1080)],
                 id="Pointer.move_to"),
    pytest.param(lambda m: Pointer(m).move_to(2.5, 3.5), [call.B_Mouse(2, 4, 1920, 1080)],
                 id="floats rounded half to even"),
    pytest.param(lambda m: Pointer(m, position=(0, 0)).move_to(3, 0, 0.003, absolute=True),
                 [call.B_Mouse(x, 0, 1920, 1080) for x in (1, 2, 3)], id="absolute glide"),
    pytest.param(lambda m: Pointer(m, position=(0, 0)).drag_rel(3, 0, 0.003),
                 [call.LeftDown()] + [call.S_Mouse(1, 0)] * 3 + [call.LeftUp()], id="drag_rel"),
    pytest.param(lambda m: Pointer(m).scroll(-3), [call.Wheel(-3)], id="scroll"),
    pytest.param(lambda m: Pointer(m).scroll(2, 10, 20, interval=0.001),
                 [call.B_Mouse(10, 20, 1920, 1080), call.Wheel(1), call.Wheel(1)],
                 id="scroll there, a notch at a time"),
]


@pytest.mark.parametrize("run, expected", SYNC_ON_A_MOCK)
def test_a_mock_handle_sees_exactly_the_commands(run, expected):
    m = MagicMock()
    run(m)
    assert m.mock_calls == expected


async def _typed_while_held(m):
    async with aheld(m, "shift"):
        await atype_text(m, "ab", interval=0.001)


ASYNC_ON_A_MOCK = [
    pytest.param(lambda m: ahotkey(m, "ctrl", "s"),
                 [call.KeyDown("ctrl"), call.KeyDown("s"), call.KeyUp("s"), call.KeyUp("ctrl")],
                 id="ahotkey"),
    pytest.param(lambda m: apress(m, "a"), [call.KeyPress("a")], id="apress"),
    pytest.param(_typed_while_held, [call.KeyDown("shift"), call.KeyCode("a"),
                                     call.KeyCode("b"), call.KeyUp("shift")],
                 id="aheld + atype_text"),
    pytest.param(lambda m: Pointer(m, position=(0, 0)).amove_to(0, 3, duration=0.003),
                 [call.S_Mouse(0, 1), call.S_Mouse(0, 1), call.S_Mouse(0, 1)],
                 id="Pointer.amove_to"),
    pytest.param(lambda m: Pointer(m).aclick(), [call.LeftClick()], id="Pointer.aclick"),
    pytest.param(lambda m: Pointer(m, position=(0, 5)).adrag_rel(0, -2, 0.002),
                 [call.LeftDown()] + [call.S_Mouse(0, -1)] * 2 + [call.LeftUp()],
                 id="Pointer.adrag_rel"),
    pytest.param(lambda m: Pointer(m).ascroll(-2, interval=0.001), [call.Wheel(-1)] * 2,
                 id="Pointer.ascroll"),
]


@pytest.mark.parametrize("run, expected", ASYNC_ON_A_MOCK)
def test_a_mock_handle_serves_the_async_forms(run, expected):
    m = MagicMock()
    asyncio.run(run(m))
    assert m.mock_calls == expected


def test_a_record_line_with_the_text_alone_is_sent_as_its_text_says():
    rec = load_recording(['{"time": 0.5, "text": "KX-LNK=key:down,a"}\n',
                          '{"time": 1.5, "text": "KX-LNK=mouse:move,5,-5"}\n'])
    assert [(c.offset, c.method, c.args) for c in rec.commands] == [
        (0.0, "KeyDown", ("a",)), (1.0, "S_Mouse", (5, -5))]
