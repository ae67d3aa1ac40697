"""What the box holds after a sequence of commands."""

import threading

import pytest

from korvax_sim import BoxState, decode
from korvax_sim import state as state_module


def run(*bodies, screen=(1920, 1080)):
    state = BoxState(screen)
    for body in bodies:
        state.apply(decode(("KX-LNK=" + body).encode()))
    return state.snapshot()


CASES = [
    ("left-middle-leftup", ["mouse:leftdown", "mouse:middledown", "mouse:leftup"],
     dict(buttons={"middle"})),
    ("clicks-keep-held", ["mouse:leftdown", "mouse:leftclick", "mouse:rightclick",
                          "mouse:middleclick"], dict(buttons={"left"})),
    ("up-without-down", ["mouse:rightup", "mouse:middleup"], dict(buttons=set())),
    ("keys-down-up", ["key:down,65", "key:down,66", "key:up,65"], dict(keys={66})),
    ("int-and-text-keys-differ", ["key:down,a", "key:down,65", "key:up,A"], dict(keys={"a", 65})),
    ("press-and-type-hold-nothing", ["key:press,65", "key:string,abc"], dict(keys=set())),
    ("release-clears-keys", ["key:down,65", "key:down,x", "mouse:leftdown", "key:release,0"],
     dict(keys=set(), buttons={"left"})),
    ("reboot-releases-all", ["key:down,65", "mouse:leftdown", "mouse:middledown",
                             "system:reboot"], dict(keys=set(), buttons=set(), reboots=1)),
    ("vidpid-set-twice", ["vidpid:set,1,2", "vidpid:set,4660,22136"], dict(vid=4660, pid=22136)),
    ("factory-clears-vidpid", ["vidpid:set,4660,22136", "factory"],
     dict(vid=None, pid=None, factory_resets=1)),
    ("reboot-keeps-vidpid", ["vidpid:set,1,2", "system:reboot", "system:reboot"],
     dict(vid=1, pid=2, reboots=2)),
    ("counts-per-verb", ["mouse:leftclick", "mouse:leftclick", "key:down,1", "mouse:move,1,2"],
     dict(counts={"leftclick": 2, "down": 1, "move": 1})),
    ("pointer-starts-centred", [], dict(pointer=(960, 540), wheel=0, text="")),
    ("move-adds-up", ["mouse:move,10,-5", "mouse:move,-3,2"], dict(pointer=(967, 537))),
    ("move-clamped-low", ["mouse:move,-5000,-5000"], dict(pointer=(0, 0))),
    ("move-clamped-high", ["mouse:move,5000,5000"], dict(pointer=(1919, 1079))),
    ("move-back-from-edge", ["mouse:move,-5000,0", "mouse:move,7,0"], dict(pointer=(7, 540))),
    ("move-largest", ["mouse:move," + "9" * 20 + ",-" + "9" * 20], dict(pointer=(1919, 0))),
    ("absmove-scaled", ["mouse:absmove,50,25, 100, 100"], dict(pointer=(960, 270))),
    ("absmove-floors", ["mouse:absmove,1,1, 3, 7"], dict(pointer=(640, 154))),
    ("absmove-clamped", ["mouse:absmove,200,-1, 100, 100"], dict(pointer=(1919, 0))),
    ("absmove-negative-size", ["mouse:absmove,10,10, -100, 100"], dict(pointer=(0, 108))),
    ("absmove-zero-width-stays", ["mouse:move,1,1", "mouse:absmove,5,5, 0, 10"],
     dict(pointer=(961, 541))),
    ("absmove-zero-height-stays", ["mouse:absmove,5,5, 10, 0"], dict(pointer=(960, 540))),
    ("rmove-bmove-leave-pointer", ["mouse:rmove,100,100,5,5", "mouse:bmove,1,2,3,4,5,6"],
     dict(pointer=(960, 540), counts={"rmove": 1, "bmove": 1})),
    ("wheel-total", ["mouse:wheel,-3", "mouse:wheel,5", "mouse:wheel,-1"], dict(wheel=1)),
    ("text-in-order", ["key:string,你好", "key:press,65", "key:string,", "key:string,, x"],
     dict(text="你好, x", text_length=5)),
    ("key-held-once", ["key:down,a", "key:down,a", "key:up,a"], dict(keys=set())),
]


@pytest.mark.parametrize("bodies, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_state(bodies, expected):
    snap = run(*bodies)
    for name, value in expected.items():
        got = getattr(snap, name)
        assert (dict(got) if name == "counts" else got) == value, name


def test_pointer_on_another_screen():
    snap = run("mouse:move,-1,1", "mouse:absmove,3,3, 4, 4", screen=(801, 601))
    assert (snap.screen, snap.pointer) == ((801, 601), (600, 450))
    assert run(screen=(1, 1)).pointer == (0, 0)
    assert run("mouse:move,5,5", screen=(1, 1)).pointer == (0, 0)


@pytest.mark.parametrize("screen, error", [
    ((0, 10), ValueError), ((10, -1), ValueError), ((10.0, 10), TypeError), ((10,), TypeError),
    ("1920x1080", TypeError), ((True, 10), TypeError),
], ids=["zero-width", "negative-height", "float", "one-number", "text", "bool"])
def test_bad_screen(screen, error):
    with pytest.raises(error, match="screen"):
        BoxState(screen)


def test_snapshot_is_a_copy():
    state = BoxState()
    state.apply(decode(b"KX-LNK=key:down,1"))
    before = state.snapshot()
    state.apply(decode(b"KX-LNK=key:down,2"))
    state.note_malformed()
    assert before.keys == {1} and before.total == 1 and before.malformed == 0
    after = state.snapshot()
    assert after.keys == {1, 2} and after.total == 2 and after.malformed == 1


def test_snapshots_consistent_under_writes():
    # Each down is followed by its up, so a reader sees one key at most and
    # never more keys than downs counted minus ups counted.
    state = BoxState()
    down, up = decode(b"KX-LNK=key:down,7"), decode(b"KX-LNK=key:up,7")
    stop = threading.Event()
    bad = []

    def read():
        while not stop.is_set():
            s = state.snapshot()
            if len(s.keys) != s.counts.get("down", 0) - s.counts.get("up", 0):
                bad.append(s)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    for _ in range(20000):
        state.apply(down)
        state.apply(up)
    stop.set()
    reader.join(10)
    assert not bad


def test_typed_text_keeps_a_bounded_tail():
    # Typed for ever, the box keeps the last characters and the total length.
    state = BoxState()
    chunk = "".join(chr(0x4E00 + i % 64) for i in range(1000))
    n = 3 * state_module.TEXT_KEEP // len(chunk)
    for i in range(n):
        state.apply(decode(f"KX-LNK=key:string,{chunk}{i}".encode()))
    s = state.snapshot()
    typed = "".join(f"{chunk}{i}" for i in range(n))
    assert s.text_length == len(typed)
    assert state_module.TEXT_TAIL <= len(s.text) <= state_module.TEXT_KEEP
    assert typed.endswith(s.text)
    assert state._typed_held <= state_module.TEXT_KEEP


def test_keys_held_are_bounded():
    state = BoxState()
    for i in range(state_module.KEYS_HELD + 10):
        state.apply(decode(f"KX-LNK=key:down,k{i}".encode()))
    keys = state.snapshot().keys
    # The keys held longest are let go first.
    assert keys == {f"k{i}" for i in range(10, state_module.KEYS_HELD + 10)}


def view_of(*datagrams, trail=True):
    state = BoxState((100, 100), trail=trail)
    state.started = 1000.0
    for i, d in enumerate(datagrams):
        try:
            cmd = decode(d)
        except Exception as exc:
            state.note_malformed(exc.reason, d, 1000.0 + i)
        else:
            state.apply(cmd, 1000.0 + i)
    return state.view()


def test_view_marks_trail_and_events():
    snap, view = view_of(b"KX-LNK=mouse:move,1,1", b"KX-LNK=mouse:leftdown",
                         b"KX-LNK=mouse:move,2,0", b"KX-LNK=mouse:leftup", b"KX-LNK=key:press,a",
                         b"KX-LNK=key:down,65", b"KX-LNK=mouse:rightclick", b"junk",
                         b"KX-LNK=system:reboot", b"KX-LNK=factory", b"KX-LNK=key:string,hi")
    assert view["trail"] == [[50, 50, False], [51, 51, False], [53, 51, True]]
    assert view["marks"] == [["leftdown", 51, 51, "left"], ["press", 53, 51, "a"],
                             ["down", 53, 51, "65"], ["rightclick", 53, 51, "right"],
                             ["reboot", 53, 51, ""], ["reset", 53, 51, ""]]
    assert view["events"][:2] == [[0.0, "move", "b'KX-LNK=mouse:move,1,1'", ""],
                                  [1.0, "leftdown", "b'KX-LNK=mouse:leftdown'", ""]]
    assert view["events"][7] == [7.0, "refused", "b'junk'", "no KX-LNK= tag at the start"]
    assert view["text_length"] == 2 and snap.text_length == 2


def test_view_groups_repeated_refusals():
    _, view = view_of(*[b"junk"] * 26, b"KX-LNK=mouse:move,1", b"junk")
    tag, move = "no KX-LNK= tag at the start", "mouse:move needs 2 integers written as 'N,N'"
    assert view["refused"] == [[tag, "b'junk'", 26], [move, "b'KX-LNK=mouse:move,1'", 1],
                               [tag, "b'junk'", 1]]


def test_view_cost_does_not_grow_with_the_run():
    # Everything a poll copies is bounded: after many arrivals it is no longer.
    _, short = view_of(*[b"KX-LNK=mouse:move,1,0", b"KX-LNK=key:down,1", b"x"] * 100)
    _, long = view_of(*[b"KX-LNK=mouse:move,1,0", b"KX-LNK=key:down,1", b"x"] * 3000)
    for name in ("trail", "marks", "events", "refused"):
        assert len(long[name]) <= max(len(short[name]), 512), name
    assert len(long["events"]) == state_module.RECENT


def test_view_of_a_box_without_one():
    _, view = view_of(b"KX-LNK=mouse:move,1,1", b"junk", trail=False)
    assert view["events"] == [] and len(view["trail"]) == 1


def test_refusals_of_other_data_with_one_reason_are_not_merged():
    s = BoxState()
    for data in (b"a", b"a", b"b"):
        s.note_malformed("why", data)
    assert [r[2] for r in s.view()[1]["refused"]] == [2, 1]
