"""The key vocabulary: one module for the kit's checks and the strict simulated box."""

import pathlib
import socket

import pytest

from korvax_kit import (
    KEYS,
    Guard,
    Key,
    Keys,
    Recorder,
    UnknownKey,
    held,
    hotkey,
    press,
    use_keys,
    vocabulary,
)
from korvax_sim.keys import ALIASES, CODES, GROUPS, NAMES

LOOPBACK = "127.0.0.1"
PROTOCOL = pathlib.Path(__file__).resolve().parent.parent / "docs" / "protocol.md"


@pytest.fixture(autouse=True)
def default_keys():
    yield
    use_keys(KEYS)


@pytest.mark.parametrize("key, sent", [
    ("enter", "enter"), ("return", "enter"), ("Escape".lower(), "esc"), ("control", "ctrl"),
    ("pgdn", "pagedown"), ("plus", "plus"), ("-", "minus"), ("f24", "f24"), ("digit5", "digit5"),
    (5, 5), ("255", 255), ("10", 10), (0, 0), (Key.alt_gr, "ralt"), (Key.digit5, "digit5"),
], ids=lambda v: repr(v))
def test_known_keys_go_out_as_the_box_names_them(key, sent):
    h = Recorder()
    press(h, key)
    assert h.calls == [("KeyPress", sent)]


@pytest.mark.parametrize("key, message", [
    ("entr", "unknown key 'entr'; did you mean 'enter'?"),
    ("Ctrl", "unknown key 'Ctrl'; did you mean 'ctrl'?"),
    ("ENTER", "did you mean 'enter'?"),
    ("+", "unknown key '+'; did you mean 'plus'?"),
    ("ctrl++", "name the plus key 'plus'"),
    ("shiftt", "did you mean 'shift'?"),
    ("pgdown", "did you mean 'pagedown'?"),
    ("alt_", "unknown key 'alt_'; did you mean 'lalt', 'ralt' or 'alt'?"),
    ("05", "unknown key '05'"),
    ("5", "'5' is ambiguous: 'digit5' is the 5 key, 5 is key code 5"),
    ("0", "'0' is ambiguous: 'digit0' is the 0 key, 0 is key code 0"),
    ("qqqqqqq", "unknown key 'qqqqqqq'"),
    (256, "unknown key 256; codes are 0 to 255"),
    (-1, "codes are 0 to 255"),
    ("x" * 100, "unknown key '" + "x" * 40 + "'..."),
], ids=lambda v: repr(v)[:20])
@pytest.mark.parametrize("call", [
    lambda h, k: press(h, k), lambda h, k: hotkey(h, "ctrl", k),
    lambda h, k: held(h, "shift", k).__enter__(),
], ids=["press", "hotkey", "held"])
def test_unknown_keys_raise_before_anything_is_sent(call, key, message):
    h = Recorder()
    with pytest.raises(UnknownKey) as info:
        call(h, key)
    assert message in str(info.value) and isinstance(info.value, ValueError)
    assert h.calls == []


@pytest.mark.parametrize("call, expected", [
    (lambda h: hotkey(h, "ctrl+c"), ["d ctrl", "d c", "u c", "u ctrl"]),
    (lambda h: hotkey(h, "ctrl+shift", "esc"),
     ["d ctrl", "d shift", "d esc", "u esc", "u shift", "u ctrl"]),
    (lambda h: press(h, "ctrl+plus", presses=2),
     ["d ctrl", "d plus", "u plus", "u ctrl"] * 2),
    (lambda h: press(h, "a", presses=3), ["p a"] * 3),
    (lambda h: press(h, "a", presses=0), []),
    (lambda h: press(h, "tab", presses=2, interval=0.001), ["p tab"] * 2),
], ids=["hotkey combo", "combo and key", "press combo twice", "press 3", "press 0", "paced"])
def test_combinations_split_on_plus(call, expected):
    h = Recorder()
    call(h)
    short = {"KeyDown": "d", "KeyUp": "u", "KeyPress": "p"}
    assert [f"{short[c[0]]} {c[1]}" for c in h.calls] == expected


def test_held_with_a_combination_releases_in_reverse():
    h = Recorder()
    with held(h, "ctrl+alt"):
        pass
    assert h.calls == [("KeyDown", "ctrl"), ("KeyDown", "alt"), ("KeyUp", "alt"),
                       ("KeyUp", "ctrl")]


@pytest.mark.parametrize("keys, key, ok", [
    (["knopf", "taste+1"], "knopf", True),  # a name of your own, with a + inside
    (["knopf", "taste+1"], "taste+1", True),
    (["knopf"], "enter", False),
    (Keys(["x"], {"ex": "x"}, range(10)), "ex", True),
    (Keys(["x"], {"ex": "x"}, range(10)), 12, False),
    (["5"], "5", True),  # a name of your own that is a digit
    (Keys(["x"], {}, range(10)), "5", False),  # no digit5 here, and still ambiguous
    (None, "anything at all", True),
    (None, "5", True),
    (None, "ctrl+c", True),
], ids=["own name", "own name with +", "own vocabulary", "own alias", "own codes",
        "own digit name", "own codes, digit text", "off", "off digit", "off splits"])
def test_a_vocabulary_of_your_own_or_none(keys, key, ok):
    use_keys(keys)
    h = Recorder()
    if ok:
        press(h, key)
        assert h.calls
    else:
        with pytest.raises(UnknownKey):
            press(h, key)
    assert vocabulary() is not KEYS


@pytest.mark.parametrize("bad, exc", [("enter", TypeError), (42, TypeError),
                                      ([""], ValueError), ([3], ValueError)])
def test_use_keys_checks_its_argument(bad, exc):
    with pytest.raises(exc, match="keys must be"):
        use_keys(bad)
    assert vocabulary() is KEYS


def test_press_bad_counts_and_intervals():
    h = Recorder()
    for kwargs, exc in [({"presses": -1}, ValueError), ({"presses": 1.0}, TypeError),
                        ({"interval": -0.5}, ValueError), ({"interval": "1"}, TypeError)]:
        with pytest.raises(exc, match="must be"):
            press(h, "a", **kwargs)
    assert h.calls == []


def test_the_vocabulary_is_what_the_docs_say():
    text = PROTOCOL.read_text(encoding="utf-8")
    section = text[text.index("## Key names"):]
    for name in NAMES:
        assert f"`{name}`" in section, name
    for alias in ALIASES:
        if alias.isprintable() and alias.strip() and alias != "`":
            assert f"`{alias}`" in section, alias
    assert f"{CODES.start} to {CODES.stop - 1}" in section
    assert set(NAMES) == {n for group in GROUPS.values() for n in group}


def _send(box, *texts):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for t in texts:
            s.sendto(t.encode(), box.address)


KEY_TEXTS = ["KX-LNK=key:press,entr", "KX-LNK=key:down,Ctrl", "KX-LNK=key:up,300",
             "KX-LNK=key:press,enter", "KX-LNK=key:down,65", "KX-LNK=key:string,entr",
             "KX-LNK=key:release,0"]


@pytest.mark.parametrize("strict, taken, refused", [
    (True, ["press enter", "down 65", "string entr", "release"],
     ["unknown key 'entr'; did you mean 'enter'?", "unknown key 'Ctrl'; did you mean 'ctrl'?",
      "unknown key 300; codes are 0 to 255"]),
    (False, ["press entr", "down Ctrl", "up 300", "press enter", "down 65", "string entr",
             "release"], []),
], ids=["strict", "lenient"])
def test_a_strict_box_refuses_unknown_keys_as_malformed(make_box, strict, taken, refused):
    with make_box(strict_keys=strict) as box:
        _send(box, *KEY_TEXTS)
        box.wait_for(len(taken))
        while len(box.events) + len(box.malformed) < len(KEY_TEXTS):
            box.wait_for(len(taken))  # the refusals come in between
        assert [" ".join(map(str, (e.command.verb, *e.command.values))) for e in box.events] \
            == taken
        assert [m.reason for m in box.malformed] == refused
        assert box.state.malformed == len(refused)


def test_a_strict_box_takes_every_name_alias_and_code(make_box):
    keys = sorted(NAMES) + sorted(ALIASES) + [str(c) for c in CODES]
    texts = [f"KX-LNK=key:press,{k}" for k in keys]
    with make_box(strict_keys=True) as box:
        for i in range(0, len(texts), 64):  # in bursts, well within the receive buffer
            _send(box, *texts[i:i + 64])
            box.wait_for(min(i + 64, len(texts)))
        assert box.malformed == []


def test_korvax_sim_strict_keys_from_the_command_line():
    from test_sim_cli import Runner

    r = Runner("--no-announce", "--strict-keys")
    r.send(b"KX-LNK=key:press,entr", b"KX-LNK=key:press,enter")
    r.wait_line(lambda line: line.endswith("key press 'enter'"))
    r.proc.terminate()
    assert r.finish() == 0
    refused = [line for line in r.lines if "malformed" in line and "entr" in line]
    assert len(refused) == 1 and "(unknown key 'entr'; did you mean 'enter'?)" in refused[0]


def test_a_digit_text_is_refused_through_a_guard_too():
    h = Recorder()
    with pytest.raises(UnknownKey, match="'7' is ambiguous: 'digit7' is the 7 key"):
        Guard(h).KeyDown("7")
    g = Guard(h)
    g.KeyDown(7)
    assert h.calls == [("KeyDown", 7)]


def test_with_no_digit_name_the_ambiguity_says_how_to_send_a_code():
    use_keys(Keys(["x"], {}, range(10)))
    with pytest.raises(UnknownKey) as info:
        press(Recorder(), "5")
    assert str(info.value) == "'5' is ambiguous: pass 5 for key code 5"


def test_the_key_enum_is_the_vocabulary():
    """Each name is a member of its own value; each alias that is a Python name
    stands for the name it means; nothing else is there."""
    import keyword

    members = Key.__members__
    assert {m.value for m in members.values()} == NAMES
    assert all(members[name].value == name and members[name].name == name for name in NAMES)
    aliases = {a: n for a, n in ALIASES.items() if a.isidentifier() and not keyword.iskeyword(a)}
    assert {k: m.value for k, m in members.items() if k not in NAMES} == aliases
    assert Key.ctrl == "ctrl" and isinstance(Key.ctrl, str) and Key.control is Key.ctrl


# Every key name of pynput's Key, as a pynput user writes it.
PYNPUT_NAMES = (
    "alt alt_l alt_r alt_gr backspace caps_lock cmd cmd_l cmd_r ctrl ctrl_l ctrl_r delete down "
    "end enter esc home left page_down page_up right shift shift_l shift_r space tab up "
    "media_play_pause media_volume_mute media_volume_down media_volume_up media_previous "
    "media_next insert menu num_lock pause print_screen scroll_lock "
    + " ".join(f"f{n}" for n in range(1, 21))).split()


@pytest.mark.parametrize("name", PYNPUT_NAMES)
def test_names_from_pynput_are_members_and_go_out_as_box_names(name):
    h = Recorder()
    press(h, getattr(Key, name))
    press(h, name)
    [(_, first), (_, second)] = h.calls
    assert first == second == KEYS.canonical(name) and first in NAMES
    assert type(first) is str
