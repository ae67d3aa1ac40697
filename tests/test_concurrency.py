"""Many threads on one handle: every datagram whole, attributable, none lost
or doubled; and threads still sending when the interpreter exits.

The child's threads send; the receivers live here, in the test process, and
read while the child sends, so the interpreter lock of the senders never
slows the reading. Every payload carries its thread and sequence number.
"""

import concurrent.futures
import itertools
import os
import socket
import subprocess
import sys
import threading
import time
from collections import Counter

import pytest

import child_stress

LOOPBACK = "127.0.0.1"
THREADS = 8
PER_THREAD = 20_000
BUFFER = 8 << 20


def _udp_drops(port):
    """Datagrams the kernel dropped for the socket on `port`, if it says."""
    try:
        with open("/proc/net/udp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    for row in rows:
        fields = row.split()
        if int(fields[1].split(":")[1], 16) == port:
            return int(fields[-1])
    return None


class Collector:
    """A loopback UDP socket with a large buffer, read by a thread."""

    def __init__(self, expected):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        force = getattr(socket, "SO_RCVBUFFORCE", None)
        try:
            # Beyond the system's cap where we may; the plain option otherwise.
            self.sock.setsockopt(socket.SOL_SOCKET, force or socket.SO_RCVBUF, BUFFER)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
        self.sock.bind((LOOPBACK, 0))
        self.addr = self.sock.getsockname()
        self.expected = expected
        self.got = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        # Stops after a quiet spell once the senders are done; bounded in
        # count and in time whatever happens.
        self.sock.settimeout(0.5)
        recv, got = self.sock.recv, self.got
        deadline = time.monotonic() + 60
        while len(got) < self.expected + 1000 and time.monotonic() < deadline:
            try:
                got.append(recv(65536))
            except TimeoutError:
                if self.done.is_set():
                    break

    def finish(self):
        self.done.set()
        self.thread.join(60)
        drops = _udp_drops(self.addr[1])
        self.sock.close()
        return self.got, drops


def _expected_mix():
    return {child_stress.expected_payload(t, s): (t, s)
            for t in range(THREADS) for s in range(PER_THREAD)}


@pytest.fixture(scope="module")
def mix():
    table = _expected_mix()
    assert len(table) == THREADS * PER_THREAD  # every payload tells its sender
    return table


def _check_received(got, drops, table, total):
    counts = Counter(got)
    foreign = [d for d in counts if d not in table]
    doubled = [d for d, n in counts.items() if n > 1]
    assert foreign == [], foreign[:5]        # torn, merged or never sent
    assert doubled == [], doubled[:5]
    lost = total - len(got)
    # Loss is allowed only as far as the kernel owns up to dropping.
    assert lost == 0 or (drops is not None and lost <= drops), (lost, drops)
    return lost


def test_threads_share_a_handle_on_the_wire(kx, mix):
    total = THREADS * PER_THREAD
    rx = Collector(total)
    answer = kx.call("stress", "threads_to", rx.addr, THREADS, PER_THREAD)
    got, drops = rx.finish()
    assert answer["errors"] == [] and answer["alive"] == [False] * THREADS
    _check_received(got, drops, mix, total)


def test_threads_share_a_handle_recorded(kx, mix):
    answer = kx.call("stress", "threads_recorded", THREADS, PER_THREAD)
    assert answer["errors"] == [] and answer["alive"] == [False] * THREADS
    log = answer["log"]
    assert len(log) == THREADS * PER_THREAD
    assert answer["addr-is-current"] == len(log)
    per_thread = {t: [] for t in range(THREADS)}
    for tid, data in log:
        per_thread[tid].append(data)
    # Each thread's datagrams are its own calls, whole and in its order.
    for tid, sent in per_thread.items():
        assert sent == [child_stress.expected_payload(tid, s) for s in range(PER_THREAD)], tid
    # The threads did take turns, or none of this says anything.
    assert sum(a[0] != b[0] for a, b in itertools.pairwise(log)) > THREADS


CLICK = b"KX-LNK=mouse:leftclick"
CLICK_THREADS, CLICK_ROUNDS = 8, 4000


def _move(tid, seq):
    return f"KX-LNK=mouse:move,{tid},{seq}".encode()


def test_left_click_twice_from_many_threads_recorded(kx):
    answer = kx.call("stress", "clicks_recorded", CLICK_THREADS, CLICK_ROUNDS)
    assert answer["errors"] == [] and answer["alive"] == [False] * CLICK_THREADS
    log = answer["log"]
    expected = {t: [] for t in range(CLICK_THREADS)}
    for t in expected:
        for seq in range(CLICK_ROUNDS):
            expected[t] += [_move(t, seq)] if seq % 2 == 0 else [CLICK, CLICK]
    # The two sends of one call are no unit, so another thread's datagram may
    # fall between them in the log; within its own thread every pair is whole.
    per_thread = {t: [d for tid, d in log if tid == t] for t in expected}
    assert per_thread == expected
    assert len(log) == sum(len(v) for v in expected.values())


def test_left_click_twice_from_many_threads_on_the_wire(kx):
    calls = CLICK_THREADS * CLICK_ROUNDS // 2
    total = CLICK_THREADS * (CLICK_ROUNDS // 2) + 2 * calls
    rx = Collector(total)
    answer = kx.call("stress", "clicks_to", rx.addr, CLICK_THREADS, CLICK_ROUNDS)
    got, drops = rx.finish()
    assert answer["errors"] == [] and answer["alive"] == [False] * CLICK_THREADS
    counts = Counter(got)
    clicks = counts.pop(CLICK, 0)
    moves = {_move(t, s) for t in range(CLICK_THREADS) for s in range(0, CLICK_ROUNDS, 2)}
    assert set(counts) <= moves and max(counts.values()) == 1
    lost = total - len(got)
    assert lost == 0 or (drops is not None and lost <= drops), (lost, drops)
    if lost == 0:
        assert clicks == 2 * calls


SWAP_THREADS, SWAP_ROUNDS = 4, 10_000


def test_broadcast_addr_replaced_while_threads_send(kx):
    total = SWAP_THREADS * SWAP_ROUNDS
    a, b = Collector(total), Collector(total)
    answer = kx.call("stress", "swapping", [a.addr, b.addr], SWAP_THREADS, SWAP_ROUNDS)
    got_a, drops_a = a.finish()
    got_b, drops_b = b.finish()
    assert answer["errors"] == [] and answer["alive"] == [False] * SWAP_THREADS
    table = {_move(t, s): (t, s) for t in range(SWAP_THREADS) for s in range(SWAP_ROUNDS)}
    # Each datagram went whole to one of the two, and all of them somewhere.
    known = [d for d in (drops_a, drops_b) if d is not None]
    _check_received(got_a + got_b, sum(known) if known else None, table, total)
    assert got_a and got_b and answer["swaps"] > 1


def test_broadcast_addr_replaced_while_threads_send_recorded(kx):
    answer = kx.call("stress", "swapping", [("127.0.0.1", 40001), ("127.0.0.1", 40002)],
                     SWAP_THREADS, SWAP_ROUNDS, recorded=True)
    assert answer["errors"] == [] and answer["alive"] == [False] * SWAP_THREADS
    log = answer["log"]
    assert sorted((t, d) for t, d, _ in log) == sorted(
        (t, _move(t, s)) for t in range(SWAP_THREADS) for s in range(SWAP_ROUNDS))
    # Every send took the address object that was current: one of the two.
    targets = Counter(where for _, _, where in log)
    assert set(targets) == {0, 1}, targets
    for t in range(SWAP_THREADS):
        assert [d for tid, d, _ in log if tid == t] == [_move(t, s) for s in range(SWAP_ROUNDS)]


@pytest.mark.parametrize("kind", ["recorder", "wire"])
def test_shared_handle_smoke(kx, kind):
    # A short round of the same on both sinks: whole payloads, exact count.
    got = kx.call("threads_smoke", n_threads=4, rounds=100, kind=kind)
    assert got["alive"] == [False] * 4
    assert got["errors"] == []
    assert got["foreign"] == []          # no torn or merged payloads
    assert got["count"] == got["expected"]


# A fresh interpreter whose daemon threads loop on commands when it exits:
# each is ended wherever it asks for the interpreter lock again, inside a
# command too (after a socket's sendto, or in a Python sink's).
EXIT_RUNS = 20
EXITING = r"""
import sys, threading
from korvax_sim.handle import bind_off_box_ports, import_korvax

KORVAX = import_korvax(quiet=True)
n_threads, sink = int(sys.argv[1]), sys.argv[2]
rx = bind_off_box_ports()  # never read: the kernel drops what does not fit


class Sink:
    def sendto(self, data, address):
        return len(data)


def loop(looping):
    h = KORVAX.korvax("127.0.0.1", "X")
    h.broadcast_addr = rx.getsockname()
    h.sock.close()
    # Bound first: at its first send a socket would take any free port, 59188
    # among them, which another test's import may be about to bind.
    h.sock = Sink() if sink == "python" else bind_off_box_ports()
    i = 0
    while True:
        h.S_Mouse(i, -i)           # rendered into a buffer
        h.KeyCode("\u4f60\u597d")  # keeps a str
        h.LeftClick2()             # one constant datagram, twice
        i += 1
        if i == 10:
            looping.set()


events = [threading.Event() for _ in range(n_threads)]
for event in events:
    threading.Thread(target=loop, args=(event,), daemon=True).start()
print("looping", all(event.wait(30) for event in events), flush=True)
"""


def _exit_once(n_threads, sink):
    proc = subprocess.run([sys.executable, "-c", EXITING, str(n_threads), sink],
                          capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout.strip(), proc.stderr[-2000:]


@pytest.mark.parametrize("n_threads", [2, 8])
@pytest.mark.parametrize("sink", ["socket", "python"])
def test_daemon_threads_inside_commands_at_exit(n_threads, sink):
    workers = min(8, os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        runs = list(pool.map(lambda _: _exit_once(n_threads, sink), range(EXIT_RUNS)))
    outcomes = Counter((code, out) for code, out, _ in runs)
    failed = [err for code, out, err in runs if (code, out) != (0, "looping True")]
    assert outcomes == {(0, "looping True"): EXIT_RUNS}, (outcomes, failed[:1])
