"""korvax-ctl: chains checked before anything is sent, sent as they come, and let go of
on every signal; replay; dry runs. The command runs in a child process (it imports
KORVAX); the boxes run here."""

import importlib.util
import os
import re
import signal
import subprocess
import sys
import sysconfig

import pytest

from korvax_kit import Recorder
from korvax_kit import ctl as ctl_module
from korvax_kit.ctl import ChainError, Runner, Signalled, parse_chain
from korvax_sim import SimulatedBox

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM_ID = "KXDV7R2M450SIM1"


# The installed command, as a user runs it, where there is one; else the same entry point.
SCRIPT = os.path.join(sysconfig.get_path("scripts"), "korvax-ctl")
# This tree's korvax_kit before an installed one (in a checkout: the one being tested).
ENV = dict(os.environ, PYTHONIOENCODING="utf-8",
           PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))


def ctl_command(*args):
    if os.path.exists(SCRIPT):
        return [SCRIPT, *args]
    return [sys.executable, "-m", "korvax_kit.ctl", *args]


def ctl(*args, timeout=60, cwd=ROOT):
    return subprocess.run(ctl_command(*args), capture_output=True, text=True, timeout=timeout,
                          cwd=cwd, encoding="utf-8", env=ENV)


def to(box):
    return ["--to", "127.0.0.1", "--id", SIM_ID, "--port", str(box.address[1])]


def decoded(events):
    return [(e.command.verb, *e.command.values) for e in events]


def settle(box):
    """Everything sent to the box so far, once it is in: a marker sent last, waited for."""
    assert ctl(*to(box), "do", "type", "--end--").returncode == 0
    while not box.events or box.events[-1].command.values != ("--end--",):
        box.wait_for(len(box.events) + 1, timeout=30)
    return decoded(box.events[:-1])


@pytest.fixture
def box():
    with SimulatedBox(port=0, announce=False) as b:
        yield b


# --- the chain is checked whole, first ---------------------------------------------

BAD_CHAINS = [
    pytest.param(["mvoe", "1", "2"], "unknown action 'mvoe' (word 1 after do); did you mean "
                 "'move'?", id="unknown-action"),
    pytest.param(["move", "1", "x1"], "move DX DY: DY must be a whole number, not 'x1'",
                 id="bad-int"),
    pytest.param(["move", "1"], "move DX DY: DY is missing", id="missing-value"),
    pytest.param(["key", "entr"], "key entr: unknown key 'entr'; did you mean 'enter'?",
                 id="unknown-key"),
    pytest.param(["key", "ctrl+"], "key ctrl+: unknown key 'ctrl+'; join keys with '+' and "
                 "name the plus key 'plus'", id="bad-combination"),
    pytest.param(["key", "5"], "key 5: '5' is ambiguous: 'digit5' is the 5 key, 5 is key code 5"
                 "; code:N sends key code N", id="lone-digit"),
    pytest.param(["key", "code:300"], "key code:300: unknown key 300; codes are 0 to 255",
                 id="code-out-of-range"),
    pytest.param(["sleep", "nan"], "sleep S: S must be 0 to 86400 seconds, not nan",
                 id="bad-seconds"),
    pytest.param(["click", "--repeat", "0"], "click [left|right|middle] [--repeat N] "
                 "[--interval S]: --repeat must be at least 1, not 0", id="bad-repeat"),
    pytest.param(["moveto", "1", "2", "--speed", "3"], "moveto X Y [--duration S]: unknown "
                 "option '--speed'; moveto takes --duration", id="unknown-option"),
    pytest.param(["down", "right"], "down [left|middle]: the box has no right-button press "
                 "without release; use 'click right'", id="right-down"),
    pytest.param([], "do needs at least one action: move, moveto, click, down, up, wheel, key, "
                 "keydown, keyup, type, sleep, release", id="empty"),
]


@pytest.mark.parametrize("words, message", BAD_CHAINS)
def test_a_bad_chain_is_one_line(words, message):
    with pytest.raises(ChainError) as caught:
        parse_chain(words)
    assert str(caught.value) == message


def test_a_bad_chain_sends_nothing_and_exits_2(box):
    # The fault is last: the valid actions before it must not have gone out either.
    proc = ctl(*to(box), "do", "keydown", "shift", "click", "key", "entr")
    assert proc.returncode == 2
    assert proc.stderr == "korvax-ctl: key entr: unknown key 'entr'; did you mean 'enter'?\n"
    assert settle(box) == []


# --- chains as sent -----------------------------------------------------------------

CHAINS = [
    pytest.param(["move", "10", "-5", "moveto", "960", "540", "wheel", "-3"],
                 [("move", 10, -5), ("absmove", 960, 540, 1920, 1080), ("wheel", -3)],
                 id="pointer"),
    pytest.param(["click", "click", "right", "--repeat", "2", "click", "middle"],
                 [("leftclick",), ("rightclick",), ("rightclick",), ("middleclick",)],
                 id="clicks"),
    pytest.param(["down", "up", "down", "middle", "up", "middle", "up", "right"],
                 [("leftdown",), ("leftup",), ("middledown",), ("middleup",), ("rightup",)],
                 id="buttons"),
    pytest.param(["key", "return", "key", "ctrl+c", "keydown", "shift", "keyup", "shift"],
                 [("press", "enter"), ("down", "ctrl"), ("down", "c"), ("up", "c"),
                  ("up", "ctrl"), ("down", "shift"), ("up", "shift")], id="keys"),
    pytest.param(["key", "digit5", "key", "code:5", "key", "65", "key", "shift+code:4"],
                 [("press", "digit5"), ("press", 5), ("press", 65), ("down", "shift"),
                  ("down", 4), ("up", 4), ("up", "shift")], id="digits-and-codes"),
    pytest.param(["type", "你好, world", "sleep", "0.01", "type", "", "release"],
                 [("string", "你好, world"), ("release",), ("leftup",), ("rightup",),
                  ("middleup",)], id="text-release"),
    pytest.param(["--screen", "800x600", "moveto", "5000", "-3"],
                 [("absmove", 799, 0, 800, 600)], id="clamped-to-the-screen"),
]


@pytest.mark.parametrize("words, expected", CHAINS)
def test_chain_as_the_box_decodes_it(box, words, expected):
    before = [w for w in words[:2] if w.startswith("--screen")] and words[:2]
    chain = words[2:] if before else words
    proc = ctl(*to(box), *before, "do", *chain)
    assert proc.returncode == 0, proc.stderr
    assert decoded(box.wait_for(len(expected))) == expected


def test_a_glide_from_an_unknown_position_starts_at_the_centre(box):
    proc = ctl(*to(box), "do", "moveto", "1000", "600", "--duration", "0.05")
    assert proc.returncode == 0, proc.stderr
    moves = settle(box)
    assert moves[0] == ("absmove", 960, 540, 1920, 1080)
    assert moves[-1] == ("absmove", 1000, 600, 1920, 1080)
    assert len(moves) > 3  # a glide, not a jump


def test_what_a_chain_leaves_held_is_said(box):
    proc = ctl(*to(box), "do", "keydown", "shift", "down")
    assert proc.returncode == 0
    assert "still held, as the chain left it: key 'shift', left button" in proc.stderr
    assert box.wait_for(2) and box.state.keys == frozenset({"shift"})
    ctl(*to(box), "do", "release")


def test_dry_run_prints_the_datagrams():
    proc = ctl("--dry-run", "do", "move", "10", "-5", "key", "ctrl+c", "type", "hé")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "b'KX-LNK=mouse:move,10,-5'", "b'KX-LNK=key:down,ctrl'", "b'KX-LNK=key:down,c'",
        "b'KX-LNK=key:up,c'", "b'KX-LNK=key:up,ctrl'", "b'KX-LNK=key:string,h\\xc3\\xa9'"]


# --- signals: what the chain pressed is let go of -----------------------------------

SIGNALS = [signal.SIGINT, signal.SIGTERM] + ([signal.SIGHUP] if hasattr(signal, "SIGHUP")
                                             else [])


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_a_signal_releases_what_the_chain_holds(box, sig):
    proc = subprocess.Popen(ctl_command(*to(box), "do", "keydown", "shift", "down", "left",
                                        "keydown", "alt", "sleep", "60"),
                            stderr=subprocess.PIPE, text=True, cwd=ROOT, env=ENV)
    try:
        box.wait_for(3, timeout=60)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    if os.name == "posix":
        assert proc.returncode == -sig  # ends by the signal, as an interrupted command does
    # The third datagram is in; whether its action was counted done yet is a race.
    assert re.search(f"stopped by {sig.name} after [23] action\\(s\\); released: key 'alt', "
                     "key 'shift', left button", err), err
    assert settle(box)[3:] == [("up", "alt"), ("up", "shift"), ("leftup",)]
    assert box.state.keys == frozenset() and box.state.buttons == frozenset()


@pytest.mark.skipif(os.name != "posix", reason="a background job's ignored SIGINT is POSIX's")
def test_an_ignored_sigint_stays_ignored(box):
    # A background job of a non-interactive shell starts with SIGINT ignored.
    proc = subprocess.Popen(ctl_command(*to(box), "do", "keydown", "shift", "sleep", "60"),
                            stderr=subprocess.PIPE, text=True, cwd=ROOT, env=ENV,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        box.wait_for(1, timeout=60)
        proc.send_signal(signal.SIGINT)
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=0.5)  # still running: the ignore was kept
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == -signal.SIGTERM
    assert settle(box) == [("down", "shift"), ("up", "shift")]


def _held(calls):
    keys, buttons = set(), set()
    for name, *args in calls:
        if name == "KeyDown":
            keys.add(args[0])
        elif name == "KeyUp":
            keys.discard(args[0])
        elif name == "KeyRel":
            keys.clear()
        elif name in ("LeftDown", "Middledown"):
            buttons.add(name[:-4])
        elif name in ("LeftUp", "Middleup"):
            buttons.discard(name[:-2])
    return keys | buttons


# The runner's own frames: the signal handler and the handler's set-up are the
# ones that do the releases, so they are not where the signal is raised.
_TRACED = {"run", "_do", "_press_key", "_release_key", "_press_button", "_release_button",
           "_moveto", "_clamped"}


def test_a_signal_at_any_instruction_leaves_nothing_held():
    actions = parse_chain(["keydown", "shift", "down", "left", "key", "ctrl+c", "down",
                           "middle", "keyup", "shift", "up", "left", "keydown", "alt+tab",
                           "up", "middle", "release", "keydown", "x"])
    places = 0
    for n in range(1, 100_000):
        seen = 0

        def local(frame, event, arg, n=n):
            nonlocal seen
            if event == "opcode":
                seen += 1
                if seen == n:
                    signal.raise_signal(signal.SIGINT)  # the handler runs here, at once
            return local

        def start(frame, event, arg):
            if frame.f_code.co_filename == ctl_module.__file__ and \
                    frame.f_code.co_name in _TRACED:
                frame.f_trace_opcodes = True
                sys.settrace(start)  # 3.12 turns the frame's opcode events on only then
                return local
            return None

        h = Recorder()
        runner = Runner(h, sleep=lambda s: None)
        with runner.signals():
            sys.settrace(start)
            try:
                runner.run(actions)
            except Signalled:
                pass
            finally:
                sys.settrace(None)
        if seen < n:  # ran to its end without reaching instruction n
            assert _held(h.calls) == {"x"} and runner.keys == ["x"]
            break
        places += 1
        assert _held(h.calls) == set(), (n, h.calls)
    assert places > 100  # the signal did land at many places along the chain


# --- replay -------------------------------------------------------------------------


def _record(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"time": 100.0, "screen": [1280, 800]}\n')
        for t, text, verb, values in rows:
            f.write(f'{{"time": {t}, "source": ["127.0.0.1", 1], "family": "x", "verb": '
                    f'"{verb}", "values": {values}, "text": "{text}"}}\n')


def test_replay_sends_the_record_again(box, tmp_path):
    path = tmp_path / "session.jsonl"
    with SimulatedBox(port=0, announce=False, record=str(path)) as source:
        proc = ctl(*to(source), "do", "moveto", "10", "20", "key", "ctrl+v", "wheel", "2")
        assert proc.returncode == 0, proc.stderr
        sent = decoded(source.wait_for(6))
    proc = ctl(*to(box), "replay", str(path), "--speed", "4")
    assert proc.returncode == 0, proc.stderr
    assert "replayed 6 command(s)" in proc.stderr
    assert decoded(box.wait_for(6)) == sent


@pytest.mark.parametrize("across, code, said", [
    (False, 2, "korvax-ctl: replay: "),
    (True, 0, "korvax-ctl: replay: warning: "),
], ids=["refused", "--across-gaps"])
def test_replay_of_a_record_with_a_gap(box, tmp_path, across, code, said):
    path = tmp_path / "gap.jsonl"
    path.write_text('{"time": 1, "verb": "leftclick", "values": [], '
                    '"text": "KX-LNK=mouse:leftclick"}\n{"time": 2, "gap": 5}\n', "utf-8")
    proc = ctl(*to(box), "replay", str(path), *(["--across-gaps"] if across else []))
    assert proc.returncode == code, proc.stderr
    assert proc.stderr.startswith(said) and "line 2: 5 lines missing here" in proc.stderr
    if across:
        assert decoded(box.wait_for(1)) == [("leftclick",)]


def test_replay_of_a_missing_file_is_one_line(box, tmp_path):
    proc = ctl(*to(box), "replay", str(tmp_path / "none.jsonl"))
    assert proc.returncode == 2 and proc.stderr.startswith("korvax-ctl: replay: ")
    assert len(proc.stderr.splitlines()) == 1


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_a_signal_in_a_replay_releases_everything(box, tmp_path, sig):
    path = tmp_path / "long.jsonl"
    _record(path, [(100.0, "KX-LNK=key:down,shift", "down", '["shift"]'),
                   (100.001, "KX-LNK=mouse:leftdown", "leftdown", "[]"),
                   (160.0, "KX-LNK=key:press,a", "press", '["a"]')])
    proc = subprocess.Popen(ctl_command(*to(box), "replay", str(path)),
                            stderr=subprocess.PIPE, text=True, cwd=ROOT, env=ENV)
    try:
        box.wait_for(2, timeout=60)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert "released: every key, left button, right button, middle button" in err
    # The replay's own releases of what it pressed may come first (SIGINT's, in the kit).
    rest = settle(box)[2:]
    assert {("release",), ("leftup",), ("rightup",), ("middleup",)} <= set(rest)
    assert ("press", "a") not in rest
    assert box.state.keys == frozenset() and box.state.buttons == frozenset()


# --- finding the box first ----------------------------------------------------------

needs_discovery = pytest.mark.skipif(
    importlib.util.find_spec("korvax_kit.discovery") is None,
    reason="korvax_kit.discovery (finding the box again) is not in this tree")


@pytest.fixture
def announcing():
    """A box where discovery finds one: on 127.0.0.1:59180, announcing to 59188."""
    with SimulatedBox(interval=0.05) as b:
        yield b


@needs_discovery
def test_without_to_and_id_the_box_is_found_first(announcing):
    proc = ctl("do", "key", "enter")
    assert proc.returncode == 0, proc.stderr
    assert decoded(announcing.wait_for(1)) == [("press", "enter")]


@needs_discovery
def test_discover_prints_the_box(announcing):
    proc = ctl("discover", "--timeout", "5")
    assert proc.returncode == 0, proc.stderr
    assert "127.0.0.1" in proc.stdout and SIM_ID in proc.stdout


# How the command uses the discovery, with a stand-in for it: what it is asked, and
# what it answers.
STAND_IN = """
import sys, types
found = None if sys.argv[1] == "none" else ("127.0.0.1", "KXDV7R2M450SIM1")
asked = []
m = types.ModuleType("korvax_kit.discovery")
m.Announced = tuple  # korvax_kit itself exports it
m.discover = lambda **kw: asked.append(kw) or found
m.main_discover = lambda argv: print("main_discover", argv) or 7
sys.modules["korvax_kit.discovery"] = m
from korvax_kit.ctl import main
status = main(sys.argv[2:])
print("asked", asked)
sys.exit(status)
"""


def test_without_to_and_id_the_found_box_is_used(box):
    proc = subprocess.run([sys.executable, "-c", STAND_IN, "found", "--port",
                           str(box.address[1]), "do", "key", "enter"], capture_output=True,
                          text=True, timeout=60, cwd=ROOT, env=ENV)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "asked [{'quiet': True}]\n"
    assert proc.stderr == "korvax-ctl: found the box KXDV7R2M450SIM1 at 127.0.0.1\n"
    assert decoded(box.wait_for(1)) == [("press", "enter")]


@pytest.mark.parametrize("argv, status, out, err", [
    (["do", "click"], 1, "", "korvax-ctl: no box announced itself; give --to IP and --id ID\n"),
    (["discover", "--timeout", "3", "--json"], 7, "main_discover ['--timeout', '3', '--json']\n",
     ""),
], ids=["none-found", "discover-subcommand"])
def test_discovery_wiring(argv, status, out, err):
    proc = subprocess.run([sys.executable, "-c", STAND_IN, "none", *argv], capture_output=True,
                          text=True, timeout=60, cwd=ROOT, env=ENV)
    assert proc.returncode == status
    assert proc.stderr == err
    assert proc.stdout.startswith(out)


def test_only_one_of_to_and_id_is_refused():
    proc = ctl("--to", "127.0.0.1", "do", "click")
    assert proc.returncode == 2
    assert proc.stderr == ("korvax-ctl: give both --to IP and --id ID, or neither (then the "
                           "box is found first)\n")


def lateness(arrivals, offsets):
    """How much later than its recorded offset each command arrived, against the
    earliest: the box's clock and the sender's need not share a start."""
    base = min(a - t for a, t in zip(arrivals, offsets, strict=True))
    return [a - t - base for a, t in zip(arrivals, offsets, strict=True)]


# Far above the pacer's own lateness (tens of microseconds): a replay that ignored the
# times, or drifted, misses it by whole offsets; a loaded machine stays well inside.
TOLERANCE = 0.03


def test_replay_keeps_the_recorded_times(box, tmp_path):
    path = tmp_path / "paced.jsonl"
    offsets = [0.0, 0.02, 0.05, 0.051, 0.1, 0.2, 0.25]
    _record(path, [(100.0 + t, f"KX-LNK=mouse:wheel,{i}", "wheel", f"[{i}]")
                   for i, t in enumerate(offsets)])
    proc = ctl(*to(box), "replay", str(path))
    assert proc.returncode == 0, proc.stderr
    events = box.wait_for(len(offsets))
    assert [e.command.values[0] for e in events] == list(range(len(offsets)))
    late = lateness([e.time for e in events], offsets)
    assert max(late) < TOLERANCE, late
