"""A running box: what the real handle sends, refused datagrams, the
announcer, the log and the record."""

import io
import json
import socket
import threading
import time

import pytest

import commands
import korvax_sim.box as box_module
import korvax_sim.output as output_module
import korvax_sim.receiver as receiver_module
from korvax_sim import ExpectationFailed, SimulatedBox

LOOPBACK = "127.0.0.1"
BIG = 2**64 - 1  # values up to 20 digits are taken; longer ones are refused

# (call, args, the commands it must arrive as)
CALLS = [
    ("S_Mouse", (10, -5), [("mouse", "move", (10, -5))]),
    ("SR_Mouse", (1, -2, 3, -4), [("mouse", "rmove", (1, -2, 3, -4))]),
    ("B_Mouse", (960, 540, 1920, 1080), [("mouse", "absmove", (960, 540, 1920, 1080))]),
    ("BR_Mouse", (-BIG, BIG, 0, -1, 5, 6), [("mouse", "bmove", (-BIG, BIG, 0, -1, 5, 6))]),
    ("LeftClick", (), [("mouse", "leftclick", ())]),
    ("LeftClick2", (), [("mouse", "leftclick", ())] * 2),
    ("LeftDown", (), [("mouse", "leftdown", ())]),
    ("LeftUp", (), [("mouse", "leftup", ())]),
    ("RightClick", (), [("mouse", "rightclick", ())]),
    ("RightUp", (), [("mouse", "rightup", ())]),
    ("Middleclick", (), [("mouse", "middleclick", ())]),
    ("Middledown", (), [("mouse", "middledown", ())]),
    ("Middleup", (), [("mouse", "middleup", ())]),
    ("Wheel", (-3,), [("mouse", "wheel", (-3,))]),
    ("KeyPress", ("a",), [("key", "press", ("a",))]),
    ("KeyDown", (65,), [("key", "down", (65,))]),
    ("KeyUp", (65,), [("key", "up", (65,))]),
    ("KeyCode", ("你好, world",), [("key", "string", ("你好, world",))]),
    ("KeyCode", ("",), [("key", "string", ("",))]),
    ("KeyRel", (), [("key", "release", ())]),
    ("VIDPID", (0x1234, 0x5678), [("vidpid", "set", (4660, 22136))]),
    ("HUIFUSYS", (0x1234, 0x5678), [("factory", "reset", ())]),
    ("CHONGQI", (), [("system", "reboot", ())]),
]


def sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    return s


def test_every_command_from_the_handle(kx, box):
    kx.call("send_to_box", box.address, [(name, args) for name, args, _ in CALLS])
    expected = [want for _, _, arrivals in CALLS for want in arrivals]
    got = [(e.command.family, e.command.verb, e.command.values)
           for e in box.wait_for(len(expected), timeout=10)]
    assert got == expected
    time.sleep(0.05)
    assert len(box.events) == len(expected) and not box.malformed
    assert {name for name, _, _ in CALLS} == set(commands.COMMANDS)


def test_state_after_the_handle(kx, box):
    calls = [("LeftDown", ()), ("Middledown", ()), ("LeftUp", ()), ("KeyDown", (65,)),
             ("KeyDown", ("x",)), ("VIDPID", (1, 2))]
    kx.call("send_to_box", box.address, calls)
    box.wait_for(len(calls))
    s = box.state
    assert (s.buttons, s.keys, s.vid, s.pid) == ({"middle"}, {65, "x"}, 1, 2)


def test_handle_values_a_box_would_not_take(kx, box):
    # The handle sends these as they are; the box refuses them.
    calls = [("VIDPID", (1.5, 2)), ("VIDPID", ("0x12", 2)), ("KeyDown", ("",)), ("LeftClick", ())]
    kx.call("send_to_box", box.address, calls)
    [ev] = box.wait_for(1)
    assert ev.command.verb == "leftclick"
    assert [m.data for m in box.malformed] == [
        b"KX-LNK=vidpid:set,1.5,2", b"KX-LNK=vidpid:set,0x12,2", b"KX-LNK=key:down,"]


def test_malformed_counted_and_decoding_goes_on(box):
    bad = [b"\xff\xfe", b"KX-LNK=mouse:move,-0,1", b"", b"KX-LNK=key:release,1"]
    with sender() as s:
        for data in bad:
            s.sendto(data, box.address)
        s.sendto(b"KX-LNK=mouse:leftclick", box.address)
        [ev] = box.wait_for(1)
    assert ev.command.verb == "leftclick"
    assert [m.data for m in box.malformed] == bad
    assert all(m.reason and m.source == ev.source for m in box.malformed)
    assert box.state.malformed == len(bad)


def test_close_takes_what_was_sent_and_is_prompt(monkeypatch, make_box):
    # With idle polls 60 s apart, only the wake-up datagram can end the
    # receiver soon: a close that waited for a poll would take a minute.
    monkeypatch.setattr(receiver_module, "IDLE_POLL", 60.0)
    with sender() as s:
        box = make_box().start()
        for i in range(500):
            s.sendto(f"KX-LNK=mouse:wheel,{i}".encode(), box.address)
        t = time.monotonic()
        box.close(timeout=120)
    assert time.monotonic() - t < 30
    assert [e.command.values[0] for e in box.events] == list(range(500))


def test_boxes_side_by_side(make_box):
    with make_box() as a, make_box() as b, sender() as s:
        assert a.address != b.address
        s.sendto(b"KX-LNK=mouse:leftup", a.address)
        s.sendto(b"KX-LNK=mouse:leftdown", b.address)
        assert a.wait_for(1)[0].command.verb == "leftup"
        assert b.wait_for(1)[0].command.verb == "leftdown"


def test_busy_port_refused(box):
    with pytest.raises(OSError):
        SimulatedBox(LOOPBACK, box.address[1], announce=False).start()


def test_wait_for_times_out(box):
    t = time.monotonic()
    with pytest.raises(TimeoutError, match="0 of 1 events after 0.2 s"):
        box.wait_for(1, timeout=0.2)
    assert time.monotonic() - t >= 0.2  # not given up early


def test_large_receive_buffer_asked_for(box):
    assert box.rcvbuf >= 1 << 16


class _RecordingEvent(threading.Event):
    """The box's stop event, noting how long the announcer is told to wait."""

    def __init__(self):
        super().__init__()
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        return super().wait(timeout)


def test_announces_at_the_interval():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind((LOOPBACK, 0))
        listener.settimeout(2)
        box = SimulatedBox(LOOPBACK, 0, announce_to=listener.getsockname(), interval=0.05,
                           cid="BOX9")
        box._stop = stop = _RecordingEvent()
        with box:
            bodies = [json.loads(listener.recv(4096).decode("utf-8")) for _ in range(5)]
    assert bodies == [{"cid": "BOX9", "LAN": LOOPBACK}] * 5
    # Between two announcements the announcer waits the interval, on the
    # stop event so that stopping does not wait for the next one.
    assert len(stop.waits) >= 4
    assert set(stop.waits) == {0.05}


def test_announcer_outlives_nobody_listening(box):
    # Sends to a port nobody reads bring back ICMP errors; the box goes on.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((LOOPBACK, 0))
        closed_port = probe.getsockname()
    with SimulatedBox(LOOPBACK, 0, announce_to=closed_port, interval=0.01) as b, sender() as s:
        time.sleep(0.2)
        s.sendto(b"KX-LNK=mouse:leftclick", b.address)
        assert b.wait_for(1)
        assert all(t.is_alive() for t in b._threads)


def lines_for(make_box, *datagrams, **options):
    out = io.StringIO()
    with make_box(log=out, **options) as b, sender() as s:
        for data in datagrams:
            s.sendto(data, b.address)
        deadline = time.monotonic() + 5
        while len(b.events) + len(b.malformed) < len(datagrams) and time.monotonic() < deadline:
            time.sleep(0.005)
    return out.getvalue().splitlines()


LOG_CASES = [
    ("esc-typed", b"KX-LNK=key:string,\x1b[2Jhi", r"type '\x1b[2Jhi'"),
    ("c1-and-del", "KX-LNK=key:press,\x9b\x7f".encode(), r"key press '\x9b\x7f'"),
    ("newline-typed", b"KX-LNK=key:string,a\nb", r"type 'a\x0ab'"),
    ("malformed-escaped", b"\x1b]0;pwned\x07\xff", r"b'\x1b]0;pwned\x07\xff'"),
    ("malformed-long", b"KX-LNK=" + b"\x1b" * 5000, "(5007 bytes)"),
]


@pytest.mark.parametrize("data, shown", [c[1:] for c in LOG_CASES], ids=[c[0] for c in LOG_CASES])
def test_log_lines_are_safe(make_box, data, shown):
    [line] = lines_for(make_box, data)
    assert shown in line
    assert not any(ord(ch) < 0x20 or 0x7F <= ord(ch) < 0xA0 for ch in line)
    assert len(line) < 1200  # cut, whatever the datagram's length
    assert line[:15].count(":") == 2 and line[8] == "." and line[15] == " "  # HH:MM:SS.ffffff


def test_log_to_a_callable(make_box):
    got = []
    with make_box(log=got.append) as b, sender() as s:
        s.sendto(b"KX-LNK=mouse:wheel,-3", b.address)
        b.wait_for(1)
    assert [line[16:] for line in got] == ["wheel -3"]


def test_record_json_lines(tmp_path, make_box):
    path = tmp_path / "events.jsonl"
    data = [b"KX-LNK=key:string,\x1b\xe4\xbd\xa0", b"KX-LNK=mouse:bmove,1,2,3,4,5,6", b"\xffjunk"]
    with make_box(record=str(path)) as b, sender() as s:
        for d in data:
            s.sendto(d, b.address)
        b.wait_for(2)
        deadline = time.monotonic() + 5
        # Written while the box runs, not only when it stops.
        while len(path.read_text("utf-8").splitlines()) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
    header, *rows = [json.loads(line) for line in path.read_text("utf-8").splitlines()]
    assert header == {"time": b.started, "screen": [1920, 1080]}
    assert [r.get("verb") for r in rows] == ["string", "bmove", None]
    assert rows[0]["values"] == ["\x1b你"] and rows[0]["text"] == "KX-LNK=key:string,\x1b你"
    assert rows[1]["values"] == [1, 2, 3, 4, 5, 6] and rows[1]["family"] == "mouse"
    assert rows[2]["malformed"] == r"b'\xffjunk'" and "tag" in rows[2]["reason"]
    assert all(r["source"][0] == LOOPBACK and r["time"] > 0 for r in rows)


def test_record_largest_values_and_refused_huge_ones(tmp_path, make_box):
    path = tmp_path / "events.jsonl"
    big = "9" * 20
    huge = b"KX-LNK=mouse:wheel," + b"9" * 65488  # the largest datagram, one value
    with make_box(record=path) as b, sender() as s:
        s.sendto(f"KX-LNK=mouse:wheel,-{big}".encode(), b.address)
        s.sendto(huge, b.address)
        s.sendto(b"junk" * 16000, b.address)
        b.wait_for(1)
    header, event, *refused = path.read_text("utf-8").splitlines()
    assert f'"values": [-{big}]' in event
    assert [json.loads(line)["reason"] for line in refused] == [
        "mouse:wheel takes integers of at most 20 digits", "no KX-LNK= tag at the start"]
    # What a refused datagram writes is capped, whatever its length.
    assert all(len(line) < 20000 for line in refused)
    assert json.loads(refused[0])["malformed"].endswith("... (65507 bytes)")


def test_failing_log_does_not_stop_the_box():
    def log(line):
        raise RuntimeError("disk full")

    with SimulatedBox(LOOPBACK, 0, announce=False, log=log) as b, sender() as s:
        for _ in range(3):
            s.sendto(b"KX-LNK=mouse:leftclick", b.address)
        assert len(b.wait_for(3)) == 3
    assert len(b.errors) == 3


def test_counting_only_box_keeps_no_lists(make_box):
    with make_box(keep=False) as b, sender() as s:
        s.sendto(b"KX-LNK=mouse:leftclick", b.address)
        s.sendto(b"junk", b.address)
        deadline = time.monotonic() + 5
        while b.state.malformed < 1 and time.monotonic() < deadline:
            time.sleep(0.005)
        with pytest.raises(RuntimeError):
            b.wait_for(1, timeout=0.1)
    assert (b.state.total, b.state.malformed, b.events, b.malformed) == (1, 1, [], [])


# --- expectations -----------------------------------------------------------

def send(box, *datagrams):
    with sender() as s:
        for d in datagrams:
            s.sendto(d, box.address)


def test_expect_takes_the_next_events(box):
    send(box, b"KX-LNK=mouse:move,1,1")
    [move] = box.expect()
    send(box, b"KX-LNK=mouse:leftclick")
    [click] = box.expect()
    assert (move.command.verb, click.command.verb) == ("move", "leftclick")
    send(box, b"KX-LNK=mouse:wheel,1", b"KX-LNK=mouse:wheel,2", b"KX-LNK=mouse:wheel,3")
    assert [e.command.values for e in box.expect(2)] == [(1,), (2,)]
    assert [e.command.values for e in box.expect(1)] == [(3,)]
    # wait_for keeps its meaning: the first events the box ever got.
    assert box.wait_for(1) == [move]


def test_clear_moves_the_cursor_to_now(box):
    # The junk first: once the event is in, so is the refusal before it.
    send(box, b"junk", b"KX-LNK=mouse:leftup")
    box.wait_for(1)
    box.clear()
    box.expect_no_more(within=0.01)
    send(box, b"KX-LNK=mouse:leftdown")
    assert box.expect()[0].command.verb == "leftdown"


def test_expect_failure_lists_what_arrived(box):
    send(box, b"KX-LNK=key:press,", b"KX-LNK=mouse:wheel,-3")
    box.wait_for(1)
    with pytest.raises(ExpectationFailed) as info:
        box.expect(2, timeout=0.1)
    failure = info.value
    assert isinstance(failure, AssertionError)
    message = str(failure)
    assert message.startswith("expected 2 events within 0.1 s, got 1; arrived:")
    assert "b'KX-LNK=mouse:wheel,-3'  (wheel -3)" in message
    assert "malformed b'KX-LNK=key:press,'  (key:press needs a key)" in message
    assert [e.command.verb for e in failure.events] == ["wheel"]
    assert [m.data for m in failure.malformed] == [b"KX-LNK=key:press,"]
    # Nothing was taken: the event is still the next one.
    assert box.expect()[0].command.verb == "wheel"


def test_expect_failure_with_nothing(box):
    with pytest.raises(ExpectationFailed, match=r"^expected 1 event within 0.05 s, got 0; "
                                                r"nothing arrived$"):
        box.expect(timeout=0.05)


def test_expect_failure_lists_at_most_a_screenful(box):
    send(box, *[f"KX-LNK=mouse:wheel,{i}".encode() for i in range(30)])
    box.wait_for(30)
    with pytest.raises(ExpectationFailed) as info:
        box.expect(31, timeout=0.05)
    assert str(info.value).endswith("... and 10 more") and len(info.value.events) == 30


def test_expect_text(box):
    send(box, b"KX-LNK=mouse:move,10,-5", b"KX-LNK=mouse:move,10,-6")
    ev = box.expect_text(b"KX-LNK=mouse:move,10,-5")
    assert ev.command.values == (10, -5)
    with pytest.raises(ExpectationFailed, match=r"^expected b'KX-LNK=mouse:move,10,-5', "
                                                r"got b'KX-LNK=mouse:move,10,-6'"):
        box.expect_text(b"KX-LNK=mouse:move,10,-5")
    with pytest.raises(TypeError):
        box.expect_text("KX-LNK=mouse:leftclick")


def test_expect_no_more(box):
    box.expect_no_more()
    send(box, b"KX-LNK=mouse:leftclick", b"KX-LNK=mouse:leftclick")
    box.expect()
    with pytest.raises(ExpectationFailed, match="expected nothing more within"):
        box.expect_no_more(within=5)
    box.expect()
    send(box, b"\xff")
    with pytest.raises(ExpectationFailed, match="malformed"):
        box.expect_no_more(within=5)


@pytest.mark.parametrize("count", [0, -1, 1.0, True], ids=["zero", "negative", "float", "bool"])
def test_expect_bad_count(box, count):
    with pytest.raises(ValueError, match="count"):
        box.expect(count)


def test_expect_needs_kept_events(make_box):
    with make_box(keep=False) as b:
        for call in (b.expect, b.clear, b.expect_no_more):
            with pytest.raises(RuntimeError, match="keep=False"):
                call()


def test_state_already_holds_what_expect_returns(box):
    # The receiver applies each command before it publishes the event.
    moves = 300
    with sender() as s:
        for _ in range(moves):
            s.sendto(b"KX-LNK=mouse:move,1,0", box.address)
            s.sendto(b"KX-LNK=key:string,x", box.address)
    for n in range(1, moves + 1):
        box.expect(2)
        s = box.state
        assert s.pointer[0] >= 960 + n and len(s.text) >= n


def test_box_screen_and_pointer(kx, make_box):
    with make_box(screen=(800, 600)) as b:
        kx.call("send_to_box", b.address, [("S_Mouse", (10, -5)), ("B_Mouse", (1, 1, 2, 2)),
                                           ("SR_Mouse", (5, 5, 5, 5)), ("KeyCode", ("ab",)),
                                           ("Wheel", (-2,))])
        b.expect(5)
        s = b.state
    assert (s.screen, s.pointer, s.text, s.wheel) == ((800, 600), (400, 300), "ab", -2)


# --- the box's own threads ----------------------------------------------------

def boom(data):
    raise RuntimeError("decoder broke")


def test_dead_receiver_ends_waits_and_check_raises(monkeypatch, make_box):
    monkeypatch.setattr(box_module, "decode", boom)
    with make_box() as b:
        send(b, b"KX-LNK=mouse:leftclick")
        # Not a later "nothing arrived" after the whole timeout: the wait ends as it dies.
        with pytest.raises(ExpectationFailed, match="the box's receiver died: "
                                                    "RuntimeError\\('decoder broke'\\)"):
            b.expect(timeout=600)
        with pytest.raises(ExpectationFailed, match="receiver died"):
            b.expect_no_more(within=600)
    with pytest.raises(RuntimeError, match="decoder broke"):
        b.check()
    b.check()  # raised once


def test_check_raises_output_errors_and_keeps_them_bounded():
    def log(line):
        raise RuntimeError("disk full")

    with SimulatedBox(LOOPBACK, 0, announce=False, log=log) as b:
        send(b, *[b"KX-LNK=mouse:leftclick"] * 100)
        b.expect(100)
    assert b.output_failed == 100 and len(b.errors) == 16
    with pytest.raises(RuntimeError, match="disk full"):
        b.check()


def test_check_passes_a_healthy_box(box):
    send(box, b"KX-LNK=mouse:leftclick", b"junk")
    box.expect()
    box.check()


def test_paused_log_never_stops_receiving(monkeypatch, make_box):
    # A log that blocks (a terminal paused with Ctrl-S, a full pipe): every
    # datagram is still taken; the lines that do not fit are dropped and counted.
    monkeypatch.setattr(output_module, "QUEUE_ITEMS", 100)
    paused, written = threading.Event(), []

    def log(line):
        paused.wait()
        written.append(line)

    n = 2000
    with make_box(log=log) as b:
        with sender() as s:
            for i in range(n):
                s.sendto(f"KX-LNK=mouse:wheel,{i}".encode(), b.address)
                if i % 100 == 99:
                    b.wait_for(i + 1, timeout=60)  # the receiver keeps up, pause or not
        assert b.state.counts["wheel"] == n
        paused.set()
    # Each run of dropped lines leaves one line saying how many.
    gaps = [int(line.split()[1]) for line in written if "not shown here" in line]
    assert b.output_dropped >= n - 101 and b.output_dropped + len(written) - len(gaps) == n
    assert sum(gaps) == b.output_dropped
    assert b.output_lost and not b.errors


def test_paused_record_drops_by_bytes(monkeypatch, tmp_path, make_box):
    # Long texts fill the queue's byte budget before its count.
    monkeypatch.setattr(output_module, "QUEUE_BYTES", 200_000)
    paused = threading.Event()

    class Stuck(io.StringIO):
        def write(self, text):
            paused.wait()
            return super().write(text)

    out = Stuck()
    with make_box(record=out) as b:
        # Each held twice (the text and the value): about 60 kB.
        send(b, *[b"KX-LNK=key:string," + b"x" * 30000] * 20)
        b.expect(20)
        paused.set()
    assert 14 <= b.output_dropped <= 18
    # The header, the lines kept, and the gap line of those dropped.
    rows = [json.loads(line) for line in out.getvalue().splitlines()]
    assert len(rows) == 22 - b.output_dropped and rows[-1]["gap"] == b.output_dropped


# --- expectations, continued --------------------------------------------------

def test_expect_leaves_later_refusals_for_expect_no_more(box):
    send(box, b"KX-LNK=mouse:leftclick", b"junk", b"KX-LNK=mouse:wheel,1")
    box.wait_for(2)  # the refusal came between the two
    [click] = box.expect()
    with pytest.raises(ExpectationFailed) as info:
        box.expect_no_more()
    assert [m.data for m in info.value.malformed] == [b"junk"]
    assert [e.command.verb for e in info.value.events] == ["wheel"]
    # Taking the wheel takes the refusal before it.
    box.expect()
    box.expect_no_more()


def test_expect_no_more_waits_its_whole_window(box):
    # A click sent 20 ms into a 2 s window is seen: `within` is in seconds.
    journal = box._journal

    def late_click():
        deadline = time.monotonic() + 60
        while not journal._waiting and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.02)
        send(box, b"KX-LNK=mouse:leftclick")

    t = threading.Thread(target=late_click)
    t.start()
    try:
        with pytest.raises(ExpectationFailed, match="expected nothing more within 2 s"):
            box.expect_no_more(within=2)
    finally:
        t.join()


def test_failed_expect_text_leaves_the_cursor(box):
    send(box, b"KX-LNK=mouse:move,1,2", b"junk", b"KX-LNK=mouse:leftclick")
    box.wait_for(2)
    with pytest.raises(ExpectationFailed) as info:
        box.expect_text(b"KX-LNK=mouse:move,1,3")
    assert info.value.expected == ("expected b'KX-LNK=mouse:move,1,3', "
                                   "got b'KX-LNK=mouse:move,1,2'")
    assert box.expect_text(b"KX-LNK=mouse:move,1,2").command.values == (1, 2)
    box.expect_text(b"KX-LNK=mouse:leftclick")


# (datagrams sent, events taken first, the call, what its failure says was expected)
EXPECTED = [
    ("expect", [], 0, lambda b: b.expect(2, timeout=0.05),
     "expected 2 events within 0.05 s, got 0"),
    ("expect-after", [b"KX-LNK=mouse:leftclick"], 1, lambda b: b.expect(timeout=0.05),
     "expected 1 event after the 1 event taken within 0.05 s, got 0"),
    ("expect-text", [], 0, lambda b: b.expect_text(b"KX-LNK=factory", timeout=0.05),
     "expected b'KX-LNK=factory' within 0.05 s, got nothing"),
    ("no-more", [b"junk"], 0, lambda b: b.expect_no_more(within=5),
     "expected nothing more within 5 s"),
]


@pytest.mark.parametrize("datagrams, taken, call, expected", [c[1:] for c in EXPECTED],
                         ids=[c[0] for c in EXPECTED])
def test_every_failure_names_what_was_expected(box, datagrams, taken, call, expected):
    send(box, *datagrams)
    if taken:
        box.expect(taken)
    with pytest.raises(ExpectationFailed) as info:
        call(box)
    assert info.value.expected == expected
    assert str(info.value).startswith(expected + "; ")


def test_a_box_started_again_waits_again(make_box):
    b = make_box()
    with b:
        send(b, b"KX-LNK=mouse:leftclick")
        b.expect()
    b.port = 0
    with b:
        send(b, b"KX-LNK=mouse:leftup")
        assert b.expect()[0].command.verb == "leftup"


# --- loss is counted, cost and memory are bounded ----------------------------

@pytest.mark.skipif(receiver_module.SO_RXQ_OVFL is None, reason="the kernel's drops are "
                    "counted on Linux only")
def test_the_kernels_drops_are_counted(monkeypatch, make_box):
    # The receiver held up in its first datagram, a small buffer and a burst:
    # what the kernel could not keep is counted, and with what was taken adds
    # up to what was sent.
    monkeypatch.setattr(receiver_module, "RCVBUF_WANTED", 4096)
    taken, go = threading.Event(), threading.Event()
    real = box_module.decode

    def held_up(data):
        if data == b"first":
            taken.set()
            go.wait(60)
        return real(data)

    monkeypatch.setattr(box_module, "decode", held_up)
    with make_box() as b:
        assert b.state.kernel_drops == 0
        send(b, b"first")
        assert taken.wait(60)
        send(b, *[b"KX-LNK=mouse:wheel,1"] * 500)
        go.set()
        # A click carries the count, taken after the rest (sent again if the
        # buffer was still full and it was dropped too).
        clicks = 0
        while not b.state.counts.get("leftclick"):
            send(b, b"KX-LNK=mouse:leftclick")
            clicks += 1
            try:
                while b.expect(timeout=2)[0].command.verb != "leftclick":
                    pass
            except ExpectationFailed:
                pass
        drops = b.state.kernel_drops
        s = b.state
    assert drops and drops > 0 and b.lost
    assert s.malformed_count + s.total + drops == 1 + 500 + clicks


@pytest.mark.parametrize("kind, data", [
    ("text", b"KX-LNK=key:string," + "\u4e00".encode() * 20000),
    ("crlf-text", b"KX-LNK=key:string," + b"\r\n" * 30000),
    ("key-name", b"KX-LNK=key:press," + b"a" * 60000),
    ("refused", b"KX-LNK=mouse:move," + b"\xff" * 60000),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_log_line_shows_a_bounded_part(kind, data, make_box):
    lines, written = [], threading.Event()

    def log(line):
        lines.append(line)
        written.set()

    with make_box(log=log) as b:
        send(b, data)
        assert written.wait(60)
    [line] = lines
    assert len(line) < 1000
    assert line.endswith(" characters)" if kind != "refused" else " bytes)")


def test_the_record_line_of_a_long_text_reads_back(tmp_path, make_box):
    text = "a\r\n\"\\\u4e00\U0001f600" * 5000
    path = tmp_path / "r.jsonl"
    with make_box(record=path) as b:
        send(b, b"KX-LNK=key:string," + text.encode())
        b.expect()
    row = json.loads(path.read_text("utf-8").splitlines()[1])
    assert row["values"] == [text] and row["text"] == "KX-LNK=key:string," + text


@pytest.mark.parametrize("data", [
    b"KX-LNK=key:string," + b"x" * 60000,  # a text, kept twice
    b"KX-LNK=key:string," + "\U0001f600".encode() * 15000,  # four bytes a character
    b"KX-LNK=mouse:move," + b"\xff" * 60000,  # refused: kept as shown
], ids=["text", "astral-text", "refused"])
def test_what_is_written_gives_its_budget_back(monkeypatch, data, make_box):
    # One at a time under a budget of about two: had an item not given back all
    # it was counted as, the queue would fill and drop.
    monkeypatch.setattr(output_module, "QUEUE_BYTES", 250_000)
    written = threading.Semaphore(0)
    with make_box(log=lambda line: written.release()) as b:
        for _ in range(20):
            send(b, data)
            assert written.acquire(timeout=60)
    assert b.output_dropped == 0


def test_a_queued_item_is_counted_as_what_it_holds(monkeypatch, make_box):
    # Astral text takes four bytes a character, and the text is kept twice:
    # a budget of 300 kB holds only one of these (~240 kB), not five.
    monkeypatch.setattr(output_module, "QUEUE_BYTES", 300_000)
    paused = threading.Event()
    with make_box(log=lambda line: paused.wait(60)) as b:
        send(b, *[b"KX-LNK=key:string," + "\U0001f600".encode() * 15000] * 6)
        b.expect(6)
        dropped = b.output_dropped
        paused.set()
    assert dropped >= 4


def test_a_refused_datagram_is_queued_as_shown():
    m = box_module.MalformedDatagram(0.0, (LOOPBACK, 1), b"x" * 70000, "why")
    kept, length = output_module.refusal_item(m, 4096)
    assert len(kept.data) == 4096 and length == 70000
    assert output_module.RECORD.refused(kept, length) == output_module.RECORD.refused(m, None)


@pytest.mark.parametrize("t", [0.25, 59.5, 3600.75])
def test_log_clock(t):
    whole = int(t)
    assert box_module.clock(t) == (time.strftime("%H:%M:%S", time.localtime(whole))
                                   + f".{round((t - whole) * 1e6):06d}")


def test_a_failed_start_frees_its_udp_port():
    with socket.socket() as taken:
        taken.bind((LOOPBACK, 0))
        taken.listen()
        with box_module.bind_off_box_ports() as probe:
            port = probe.getsockname()[1]
        b = SimulatedBox(LOOPBACK, port, announce=False, view=taken.getsockname()[1])
        with pytest.raises(OSError):
            b.start()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as again:
        again.bind((LOOPBACK, port))  # free again


def test_expect_wakes_on_its_own_event(box):
    # Waiting first, the datagram later: a wait woken only by a later event
    # would sit out its whole time-out.
    timer = threading.Timer(0.05, send, (box, b"KX-LNK=mouse:leftclick"))
    start = time.monotonic()
    timer.start()
    try:
        [ev] = box.expect(timeout=20)
    finally:
        timer.join()
    assert ev.command.verb == "leftclick" and time.monotonic() - start < 10


def test_strict_keys_search_for_names_a_bounded_number_of_times(monkeypatch, make_box):
    searched = []
    real = box_module.key_refusal

    def counted(cmd, suggest=True):
        searched.append(suggest)
        return real(cmd, suggest=suggest)

    monkeypatch.setattr(box_module, "key_refusal", counted)
    monkeypatch.setattr(box_module, "SUGGESTIONS", 3)
    with make_box(strict_keys=True) as b:
        send(b, *[f"KX-LNK=key:press,nokey{i}".encode() for i in range(10)])
        # A text typed that is a key refused before is still taken.
        send(b, b"KX-LNK=key:press,nokey0", b"KX-LNK=key:string,nokey1",
             b"KX-LNK=key:press,enter")
        assert [e.command.verb for e in b.expect(2)] == ["string", "press"]
        reasons = [m.reason for m in b.malformed]
    assert len(reasons) == 11 and reasons[10] == reasons[0]  # a repeat keeps its suggestion
    assert searched.count(True) <= 3 * 2  # within at most two seconds
    assert all("unknown key" in r for r in reasons)


def test_own_announcements_are_not_refusals(monkeypatch):
    # A box taking commands on the port it announces to (--port 59188).
    sent_here = threading.Semaphore(0)
    target = []

    class Spy(socket.socket):
        def sendto(self, data, address):
            n = super().sendto(data, address)
            if target and address == target[0]:
                sent_here.release()
            return n

    def spy_socket(host=LOOPBACK):
        s = Spy(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        return s

    monkeypatch.setattr(box_module, "bind_off_box_ports", spy_socket)
    with SimulatedBox(LOOPBACK, 0, announce=True, interval=0.001) as b:
        target.append(b.address)
        b.announce_to = b.address
        for _ in range(3):
            assert sent_here.acquire(timeout=60)
        # The same text from another socket is refused: only its own is not.
        send(b, b._message(), b"KX-LNK=mouse:leftclick")
        b.expect()
        refused = len(b.malformed)
    assert refused == 1
