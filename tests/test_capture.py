"""Recording the person: the translator's rules alone, then korvax-ctl record under Xvfb
with xdotool making real moves, clicks, keys and text, replayed into a simulated box."""

import importlib.util
import json
import os
import select
import shutil
import signal
import subprocess
import time

import pytest

from korvax_kit import load_recording
from korvax_kit.capture import Command, Translator, char_key, line, parse_chord
from korvax_sim import SimulatedBox
from korvax_sim.plot import retrace as plot_retrace
from test_ctl import ENV, ROOT, TOLERANCE, ctl, ctl_command, decoded, lateness

STOP = parse_chord("ctrl+shift+f12")
# Xvfb and xdotool are not this project's: no sanitizer runtimes preloaded into them.
X_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def translate(events, fold_text=False, interrupted=False, end=99.0):
    """What the translator writes for events (method, *args), and the notes it made."""
    out, notes = [], []
    tr = Translator((1280, 800), out.append, stop=STOP, fold_text=fold_text, note=notes.append)
    for t, (kind, *args) in enumerate(events):
        getattr(tr, kind)(float(t), *args)
        if tr.stopped:
            break
    else:
        tr.finish(end, interrupted)
    times = [c.time for c in out]
    assert times == sorted(times)  # replay refuses a record out of order
    return [(c.method, *c.args) for c in out], notes


def press(name, char=None):
    return [("key", True, name, char), ("key", False, name, char)]


RULES = [
    pytest.param([("move", 5, 7), ("move", 5, 7), ("move", -3, 9000)],
                 [("B_Mouse", 5, 7, 1280, 800), ("B_Mouse", 0, 799, 1280, 800)],
                 id="moves-absolute-clamped-deduplicated"),
    pytest.param([("button", 1, 2, "left", True), ("button", 1, 2, "left", False),
                  ("button", 1, 2, "middle", True), ("button", 1, 2, "right", True),
                  ("button", 1, 2, "right", False), ("scroll", 1, 2, 0, -2)],
                 [("B_Mouse", 1, 2, 1280, 800), ("LeftDown",), ("LeftUp",), ("Middledown",),
                  ("RightClick",), ("Wheel", -2), ("Middleup",)], id="buttons-wheel-end"),
    pytest.param([("key", False, "a", "a"), ("button", 0, 0, "left", False)],
                 [("B_Mouse", 0, 0, 1280, 800)], id="releases-of-earlier-presses-left-out"),
    pytest.param([("key", True, "a", "a"), ("key", True, "a", "a"), ("key", False, "a", "a")],
                 [("KeyDown", "a"), ("KeyUp", "a")], id="a-held-key-is-one-down"),
    pytest.param([("key", True, "ctrl", None), ("move", 3, 3), ("key", True, "shift", None),
                  ("key", True, "f12", None), ("key", True, "x", "x")],
                 [("B_Mouse", 3, 3, 1280, 800)], id="stop-chord-dropped-moves-kept"),
    pytest.param([("key", True, "ctrl", None), ("key", True, "c", "c"),
                  ("key", False, "c", "c"), ("key", False, "ctrl", None)],
                 [("KeyDown", "ctrl"), ("KeyDown", "c"), ("KeyUp", "c"), ("KeyUp", "ctrl")],
                 id="ctrl-c-copy-kept"),
    pytest.param([("key", True, "ctrl", None), ("key", True, "shift", None),
                  ("key", True, "a", "A")],
                 [("KeyDown", "ctrl"), ("KeyDown", "shift"), ("KeyDown", "a"), ("KeyUp", "a"),
                  ("KeyUp", "shift"), ("KeyUp", "ctrl")], id="broken-chord-kept-released-at-end"),
    pytest.param([("key", True, "x", "x"), ("key", True, None, None, "<65027>")],
                 [("KeyDown", "x"), ("KeyUp", "x")], id="unknown-key-named"),
]


@pytest.mark.parametrize("events, expected", RULES)
def test_translator(events, expected):
    got, notes = translate(events)
    assert got == expected
    if any(len(e) > 4 and e[2] is None for e in events):
        assert notes == ["key <65027> is not recorded: the box's vocabulary has no name for it"]


def test_ctrl_c_that_interrupted_the_recording_is_left_out():
    got, _ = translate([*press("a", "a"), ("key", True, "ctrl", None), ("key", True, "c", "c")],
                       interrupted=True)
    assert got == [("KeyDown", "a"), ("KeyUp", "a")]


FOLDS = [
    pytest.param([("key", True, "shift", None), ("key", True, "h", "H"),
                  ("key", False, "shift", None), ("key", False, "h", "h"), *press("i", "i"),
                  ("key", True, "shift", None), ("key", True, "digit1", "!"),
                  ("key", False, "digit1", "1"), ("key", False, "shift", None),
                  *press("space", " "), *press("enter")],
                 [("KeyCode", "Hi! "), ("KeyDown", "enter"), ("KeyUp", "enter")],
                 id="shift-absorbed"),
    pytest.param([("key", True, "ctrl", None), *press("a", "a"), ("key", False, "ctrl", None),
                  *press("b", "b")],
                 [("KeyDown", "ctrl"), ("KeyDown", "a"), ("KeyUp", "a"), ("KeyUp", "ctrl"),
                  ("KeyCode", "b")], id="a-shortcut-is-not-text"),
    pytest.param([("key", True, "shift", None), *press("a", "A"), ("key", True, "tab", None),
                  ("key", False, "tab", None), ("key", False, "shift", None)],
                 [("KeyCode", "A"), ("KeyDown", "shift"), ("KeyDown", "tab"), ("KeyUp", "tab"),
                  ("KeyUp", "shift")], id="shift-still-held-goes-down-again"),
    pytest.param([("key", True, "shift", None), ("key", False, "shift", None)],
                 [("KeyDown", "shift"), ("KeyUp", "shift")], id="a-lone-shift-is-kept"),
    pytest.param([("key", True, "a", "a"), ("key", True, "a", "a"), ("key", True, "a", "a"),
                  ("key", False, "a", "a")], [("KeyCode", "aaa")], id="repeats-are-typed"),
]


@pytest.mark.parametrize("events, expected", FOLDS)
def test_folded_text(events, expected):
    assert translate(events, fold_text=True)[0] == expected


@pytest.mark.parametrize("char, key", [("a", "a"), ("Q", "q"), ("7", "digit7"),
                                       ("&", "digit7"), ("?", "slash"), ("-", "minus"),
                                       (" ", "space"), ("é", None)])
def test_a_typed_character_is_the_key_it_is_on(char, key):
    assert char_key(char) == key


def test_record_lines_are_what_a_box_writes_and_replay_reads():
    lines = [line(Command(10.0 + i / 10, m, a)) for i, (m, a) in enumerate(
        [("B_Mouse", (5, 6, 1280, 800)), ("KeyDown", ("shift",)), ("KeyCode", ("a\"b\n",)),
         ("Wheel", (-1,))])]
    assert json.loads(lines[0])["text"] == "KX-LNK=mouse:absmove,5,6, 1280, 800"
    header = json.dumps({"time": 9.0, "screen": [1280, 800]})
    rec = load_recording([header + "\n"] + [x + "\n" for x in lines])
    assert rec.screen == (1280, 800)
    assert [(c.method, *c.args) for c in rec.commands] == [
        ("B_Mouse", 5, 6, 1280, 800), ("KeyDown", "shift"), ("KeyCode", "a\"b\n"),
        ("Wheel", -1)]
    drawn = plot_retrace([header + "\n"] + [x + "\n" for x in lines])
    assert drawn.screen == (1280, 800) and drawn.warnings == []
    assert drawn.final.pointer == (5, 6) and drawn.final.keys == frozenset({"shift"})


# --- under Xvfb ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def display():
    """A virtual X screen of 1280 x 800 on a display number of its own."""
    missing = [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"no {' or '.join(missing)} (Debian's xvfb and xdotool; ./dev setup "
                    "installs them)")
    if importlib.util.find_spec("pynput") is None:
        pytest.skip("no pynput (pip install 'korvax-link[capture]')")
    r, w = os.pipe()
    # -noreset: the server otherwise resets when its last client leaves, and
    # turns away whoever connects meanwhile (on a loaded machine, the next
    # test's recorder).
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                            stderr=subprocess.DEVNULL, env=X_ENV)
    os.close(w)
    try:
        number = b""
        while not number.endswith(b"\n"):
            if not select.select([r], [], [], 30)[0]:
                pytest.skip("Xvfb did not start within 30 s")
            chunk = os.read(r, 16)
            if not chunk:
                pytest.skip("Xvfb ended without a display")
            number += chunk
        yield f":{number.decode().strip()}"
    finally:
        os.close(r)
        proc.terminate()
        proc.wait(timeout=30)


def xdo(display, *args):
    subprocess.run(["xdotool", *args], check=True, timeout=30,
                   env=dict(X_ENV, DISPLAY=display))


class Recording:
    """korvax-ctl record running on the display, its record read as it grows."""

    def __init__(self, display, args, cwd):
        self.display = display
        self.path = os.path.join(cwd, args[1])
        self.proc = subprocess.Popen(ctl_command(*args), cwd=cwd,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(ENV, DISPLAY=display))
        self.first = self.proc.stderr.readline()  # nothing is recorded before this line
        assert self.first.startswith("korvax-ctl: recording to "), self.first

    def commands(self):
        with open(self.path, encoding="utf-8") as f:
            rows = [json.loads(x) for x in f if x.endswith("\n")]
        return [(r["verb"], *r["values"]) for r in rows if "verb" in r]

    def step(self, xdotool_args, expected, got):
        """Do one step; wait until its commands are in the record (they are written as
        they happen), so the next step's cannot overtake them."""
        xdo(self.display, *xdotool_args)
        got.extend(expected)
        deadline = time.monotonic() + 30
        while len(self.commands()) < len(got) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert self.commands() == got

    def end(self):
        _, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, self.first + err


# What xdotool makes, one step at a time, and what the record must say for it.
STEPS = [
    (["keyup", "F5"], []),  # pressed before the recording began: not recorded
    (["mousemove", "100", "200"], [("absmove", 100, 200, 1280, 800)]),
    (["click", "1"], [("leftdown",), ("leftup",)]),
    (["key", "a"], [("down", "a"), ("up", "a")]),
    (["key", "ctrl+c"], [("down", "ctrl"), ("down", "c"), ("up", "ctrl"), ("up", "c")]),
    (["type", "Hi"], [("down", "shift"), ("down", "h"), ("up", "shift"), ("up", "h"),
                      ("down", "i"), ("up", "i")]),
    (["click", "4"], [("wheel", 1)]),
    (["click", "5"], [("wheel", -1)]),
    (["mousedown", "1"], [("leftdown",)]),
    (["mousemove", "300", "350"], [("absmove", 300, 350, 1280, 800)]),
    (["mouseup", "1"], [("leftup",)]),
    (["click", "3"], [("rightclick",)]),
    (["click", "2"], [("middledown",), ("middleup",)]),
    (["key", "XF86AudioRaiseVolume"], [("down", "volumeup"), ("up", "volumeup")]),
    (["key", "ISO_Level3_Shift"], []),  # no name in the box's vocabulary: named, not kept
]


def readme_lines():
    """The korvax-ctl lines of the README's shell blocks, in order."""
    import re
    import shlex

    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    found = []
    for block in re.findall(r"```sh\n(.*?)```", text, re.DOTALL):
        for raw in block.splitlines():
            if raw.startswith("korvax-ctl "):
                found.append(shlex.split(raw, comments=True))
    return found


def readme_line(verb):
    [found] = [w for w in readme_lines() if verb in w]
    return found


def test_readme_chain_line():
    words = readme_line("do")
    assert words[words.index("--to") + 1] == "127.0.0.1"
    with SimulatedBox(announce=False) as box:  # where the README's line sends: 127.0.0.1:59180
        proc = ctl(*words[1:])
        assert proc.returncode == 0, proc.stderr
        assert decoded(box.wait_for(7)) == [
            ("absmove", 960, 540, 1920, 1080), ("leftclick",), ("down", "ctrl"), ("down", "a"),
            ("up", "a"), ("up", "ctrl"), ("string", "hello, world")]


def test_readme_record_then_replay(display, tmp_path):
    """The README's two lines: a person (xdotool) recorded, then replayed at 2x."""
    xdo(display, "keydown", "F5")
    recording = Recording(display, readme_line("record")[1:], str(tmp_path))
    got = []
    for args, expected in STEPS:
        recording.step(args, expected, got)
    xdo(display, "key", "ctrl+shift+F12")  # the stop chord: not recorded
    status, err = recording.end()
    assert status == 0, err
    assert "stopped by ctrl+shift+f12" in err
    assert "korvax-ctl: key <65027> is not recorded" in err
    assert recording.commands() == got
    record = load_recording(recording.path)
    assert record.screen == (1280, 800)

    replay = readme_line("replay")
    speed = float(replay[replay.index("--speed") + 1])
    with SimulatedBox(announce=False, screen=(1280, 800)) as box:
        proc = ctl(*replay[1:], cwd=str(tmp_path))
        assert proc.returncode == 0, proc.stderr
        events = box.wait_for(len(got))
    assert decoded(events) == got
    late = lateness([e.time for e in events], [c.offset / speed for c in record.commands])
    assert max(late) < TOLERANCE, late


def test_ctrl_c_ends_a_recording_and_is_not_in_it(display, tmp_path):
    recording = Recording(display, ["record", "ctrl.jsonl"], str(tmp_path))
    got = []
    recording.step(["key", "b"], [("down", "b"), ("up", "b")], got)
    # The terminal's Ctrl-C: the keys go down here too, then the signal arrives.
    xdo(display, "keydown", "ctrl", "keydown", "c")
    recording.proc.send_signal(signal.SIGINT)
    status, err = recording.end()
    xdo(display, "keyup", "c", "keyup", "ctrl")
    assert status == 0 and "stopped by SIGINT" in err, err
    assert recording.commands() == got


def test_duration_ends_it_and_what_is_held_is_released(display, tmp_path):
    recording = Recording(display, ["record", "held.jsonl", "--duration", "1"], str(tmp_path))
    got = []
    recording.step(["keydown", "b"], [("down", "b")], got)
    status, err = recording.end()
    xdo(display, "keyup", "b")
    assert status == 0 and "stopped by duration" in err, err
    assert recording.commands() == [("down", "b"), ("up", "b")]


def test_folded_text_under_xvfb(display, tmp_path):
    recording = Recording(display, ["record", "text.jsonl", "--fold-text"], str(tmp_path))
    xdo(display, "type", "Hi there!")
    got = []
    recording.step(["key", "Return"], [("string", "Hi there!"), ("down", "enter"),
                                       ("up", "enter")], got)
    xdo(display, "key", "ctrl+shift+F12")
    status, err = recording.end()
    assert status == 0, err


@pytest.mark.parametrize("extra, message", [
    (["--stop", "ctrl+entr"], "record --stop: unknown key 'entr'; did you mean 'enter'?"),
    ([], "record: {path} exists; remove it or give --overwrite"),
], ids=["unknown-stop-key", "existing-file"])
def test_record_checks_before_it_listens(tmp_path, extra, message):
    path = tmp_path / "old.jsonl"
    path.write_text("{}\n")
    proc = ctl("record", str(path), *extra)
    assert proc.returncode == 2
    assert proc.stderr == f"korvax-ctl: {message.format(path=path)}\n"
    assert path.read_text() == "{}\n"
