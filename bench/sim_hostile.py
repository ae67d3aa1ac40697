"""The simulated box under its worst datagrams: decode cost, then loss.

First a table: the time to decode (or refuse) each worst-case datagram next to
a real move, with a bound on each (the decode must stay linear in the
datagram's length: at most BOUND_NS_PER_BYTE per byte, whatever the values).
Then the box itself (python -m korvax_sim --quiet, as a user runs it) takes
real moves at a steady rate with the hostile datagrams mixed in (a huge int
and one other at each of --hostile slots a second); its totals must count
every move and every refusal.

Then the floods that cost the box's output rather than its decode (64 KiB
texts of CJK, CR/LF and astral characters, 64 KiB refused datagrams, a 64 KiB
key name) at --flood a second beside the moves, once with the log on (stdout
read) and once with --quiet --record: every move must be counted, or the
loss reported (exit 3 and its "lost:" line). Last, on Linux, the peak memory
of a logging box whose stdout nobody reads under a 64 KiB refused and an
astral-text flood: it must grow by no more than its 32 MiB budget.

    python bench/sim_hostile.py [--moves 10000] [--rate 5000] [--hostile 200]
        [--flood 1000] [--tree CHECKOUT] [--only table|attack|floods|memory]

Exits 1 if a bound is broken or anything sent was lost without a word.
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import timeit
from collections.abc import Callable
from typing import IO

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvax_sim.grammar import Malformed, decode  # noqa: E402
from sim_rate import LOOPBACK, START  # noqa: E402

BUDGET = 32 << 20  # what a flooded box may grow by, whatever it is sent

MAX = 65507  # the largest UDP payload over IPv4
# The decode of any datagram: at most this many nanoseconds per byte (a move
# of 23 bytes takes about 2 µs, i.e. ~100 ns per byte; a 64 KiB datagram
# must not cost more per byte than that, with room for a loaded machine).
BOUND_NS_PER_BYTE = 50.0

WORST = [
    ("move (real)", b"KX-LNK=mouse:move,10,-5"),
    ("huge int (wheel)", b"KX-LNK=mouse:wheel," + b"9" * (MAX - 19)),
    ("huge ints (bmove)", b"KX-LNK=mouse:bmove," + b",".join([b"9" * 10900] * 6)[:MAX - 19]),
    ("huge key code", b"KX-LNK=key:down," + b"9" * (MAX - 16)),
    ("64 KiB garbage", bytes(range(256)) * (MAX // 256)),
    ("64 KiB not UTF-8", b"KX-LNK=key:string," + b"\xff" * (MAX - 18)),
    ("64 KiB text", b"KX-LNK=key:string," + "\u4e00".encode() * ((MAX - 18) // 3)),
    ("64 KiB key name", b"KX-LNK=key:press," + b"a" * (MAX - 17)),
]


def decode_cost(data: bytes) -> float:
    """Seconds per decode, the best of a few repeats."""
    def once() -> None:
        try:
            decode(data)
        except Malformed:
            pass
    number = max(1, 20000 // max(1, len(data) // 64))
    return min(timeit.repeat(once, number=number, repeat=5)) / number


def table() -> bool:
    ok = True
    move = decode_cost(WORST[0][1])
    print(f"{'datagram':<20} {'bytes':>6} {'decode':>10} {'x move':>8} {'ns/byte':>8}  result")
    for name, data in WORST:
        cost = decode_cost(data)
        try:
            decode(data)
            result = "decoded"
        except Malformed as exc:
            result = f"refused ({exc.reason[:40]})"
        per_byte = cost * 1e9 / len(data)
        fine = per_byte <= BOUND_NS_PER_BYTE or len(data) < 100
        ok = ok and fine
        print(f"{name:<20} {len(data):>6} {cost * 1e6:>8.1f}µs {cost / move:>8.1f} "
              f"{per_byte:>8.1f}  {result}{'' if fine else '  OVER THE BOUND'}")
    return ok


def under_attack(moves: int, rate: float, hostile_rate: float, tree: str) -> bool:
    # The huge int at every slot (the datagram that was dearest), and the others in turn.
    huge, others = WORST[1][1], [d for name, d in WORST[2:]]
    hostile: list[bytes] = []
    box = Box(quiet=True, tree=tree)
    sent_hostile = 0
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            every = max(1, int(rate / hostile_rate))

            def extra(i: int) -> list[bytes]:
                nonlocal sent_hostile
                if i % every:
                    return []
                batch = [huge, others[len(hostile) // 2 % len(others)]]
                hostile.extend(batch)
                sent_hostile += len(batch)
                return batch
            elapsed = paced(s, (LOOPBACK, box.port), moves, rate, extra)
        time.sleep(0.3)
    finally:
        box.stop()
    counts, malformed = _totals(box.tail)
    refusable = sum(1 for data in hostile if _refused(data))
    got_moves = counts.get("move", 0)
    extra_commands = sum(v for k, v in counts.items() if k != "move")
    print(f"\n{moves} moves at {moves / elapsed:,.0f}/s with {sent_hostile} hostile datagrams "
          f"({sent_hostile / elapsed:,.0f}/s): box counted {got_moves} moves, {malformed} "
          f"refused (of {refusable}), {extra_commands} other commands "
          f"(of {sent_hostile - refusable})")
    return (got_moves == moves and malformed == refusable
            and extra_commands == sent_hostile - refusable)


# --- floods that cost the box's output -------------------------------------------

CHARS = MAX - 18
FLOODS = [
    ("CJK text", b"KX-LNK=key:string," + "\u4e00".encode() * (CHARS // 3)),
    ("CR/LF text", b"KX-LNK=key:string," + b"\r\n" * (CHARS // 2)),
    ("astral text", b"KX-LNK=key:string," + "\U0001f600".encode() * (CHARS // 4)),
    ("64 KiB refused", b"KX-LNK=mouse:move," + b"\xff" * CHARS),
    ("64 KiB key name", b"KX-LNK=key:down," + "\u4e00".encode() * ((MAX - 16) // 3)),
]
MOVE = b"KX-LNK=mouse:move,1,-1"
LOST = re.compile(r"^(?:korvax-sim: )?(lost: .*)$")


def paced(s: socket.socket, target: tuple[str, int], n: int, rate: float,
          extra: Callable[[int], list[bytes]]) -> float:
    """Sends n moves at `rate` a second, each followed by extra(i); the seconds taken."""
    t0 = time.perf_counter()
    for i in range(n):
        due = t0 + i / rate
        while (now := time.perf_counter()) < due:
            if due - now > 0.002:
                time.sleep(due - now - 0.001)
        s.sendto(MOVE, target)
        for data in extra(i):
            s.sendto(data, target)
    return time.perf_counter() - t0


def flood_case(name: str, data: bytes, mode: str, moves: int, rate: float, flood: float,
               tree: str) -> tuple[bool, str]:
    """One flood shape beside real moves, the box logging (stdout read) or recording."""
    with tempfile.TemporaryDirectory() as folder:
        args = ["--quiet", "--record", os.path.join(folder, "r.jsonl")] if mode == "record" \
            else []
        box = Box(quiet=False, tree=tree, args=args)
        try:
            every = rate / flood
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                paced(s, (LOOPBACK, box.port), moves, rate,
                      lambda i: [data] if int((i + 1) / every) != int(i / every) else [])
            time.sleep(0.3)
        finally:
            box.stop()
        counts, _ = _totals(box.tail)
        got = counts.get("move", 0)
        lost = [m.group(1) for line in box.tail + box.err if (m := LOST.match(line))]
        reported = box.status == 3 and bool(lost)
        ok = got == moves or reported
        note = lost[0] if lost else "nothing lost reported"
        print(f"  {name:<16} {mode:<7} moves {got:>6}/{moves}  lost {moves - got:>5}  "
              f"exit {box.status}  {note[:110]}", flush=True)
        return ok, f"{moves - got}"


def memory_case(name: str, data: bytes, rate: float, seconds: float, tree: str) -> int:
    """Peak RSS (bytes) of a logging box whose stdout nobody reads, under a flood."""
    box = Box(quiet=False, tree=tree, read=False)
    try:
        idle = _rss(box.proc.pid, "VmRSS")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            paced(s, (LOOPBACK, box.port), int(rate * seconds), rate, lambda i: [data])
        time.sleep(0.3)
        peak = _rss(box.proc.pid, "VmHWM")
    finally:
        box.stop()
    print(f"  {name:<16} peak RSS {peak / 2**20:7.1f} MiB (idle {idle / 2**20:.1f} MiB, "
          f"growth {(peak - idle) / 2**20:.1f} MiB against a {BUDGET / 2**20:.0f} MiB "
          f"budget)  exit {box.status}", flush=True)
    return peak - idle


def _rss(pid: int, field: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} for {pid}")


# Runs korvax-sim asking for a receive buffer of argv[1] bytes (where the
# module holding the wish is, before or after the receiver had one of its own).
WRAP = """import sys
for name in ("korvax_sim.receiver", "korvax_sim.box"):
    try:
        module = __import__(name, fromlist=["_"])
    except ImportError:
        continue
    if hasattr(module, "RCVBUF_WANTED"):
        module.RCVBUF_WANTED = int(sys.argv.pop(1))
        break
from korvax_sim.cli import main
sys.exit(main())
"""
# What an unprivileged process gets on a stock Linux (net.core.rmem_max).
RCVBUF = 212992


class Box:
    """korvax-sim in a child (from `tree`), ended in any case by stop()."""

    rcvbuf = RCVBUF

    def __init__(self, quiet: bool, tree: str, args: list[str] | None = None,
                 read: bool = True) -> None:
        cmd = [sys.executable, "-c", WRAP, str(self.rcvbuf), "--no-announce", "--port", "0",
               *(["--quiet"] if quiet else []), *(args or [])]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, encoding="utf-8", errors="replace", cwd=tree)
        self.tail: list[str] = []
        self.err: list[str] = []
        self.status: int | None = None
        try:
            first = self.proc.stdout.readline()  # type: ignore[union-attr]
            found = START.search(first)
            if found is None:
                raise RuntimeError(f"the box did not start: {first!r}")
            self.port = int(found.group(1))
        except BaseException:
            self.proc.kill()
            self.proc.wait(5)
            raise
        self._threads = [threading.Thread(target=self._drain, args=(self.proc.stderr, self.err),
                                          daemon=True)]
        if read:
            self._threads.append(threading.Thread(target=self._drain,
                                                  args=(self.proc.stdout, self.tail, True),
                                                  daemon=True))
        for t in self._threads:
            t.start()

    @staticmethod
    def _drain(stream: IO[str], into: list[str], totals_only: bool = False) -> None:
        for line in stream:
            if not (totals_only and line[:1].isdigit()):  # event lines are not kept
                into.append(line.rstrip("\n"))

    def stop(self) -> None:
        try:
            self.proc.send_signal(signal.SIGINT)
            self.status = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            print("  (the box did not stop within 60 s of its SIGINT: killed)", flush=True)
        finally:
            if self.proc.poll() is None:  # never left running
                self.proc.kill()
                self.status = self.proc.wait(5)
        for t in self._threads:
            t.join(10)


def floods(moves: int, rate: float, flood: float, tree: str) -> bool:
    print(f"\n{moves:,} moves at {rate:,.0f}/s beside each flood at {flood:,.0f}/s "
          f"(log: stdout read; record: --quiet --record; a {Box.rcvbuf:,} byte receive "
          "buffer asked for):")
    ok = True
    for name, data in FLOODS:
        for mode in ("log", "record"):
            fine, _ = flood_case(name, data, mode, moves, rate, flood, tree)
            ok = ok and fine
    return ok


def memory(rate: float, seconds: float, tree: str) -> bool:
    print(f"\nmemory: a {rate:,.0f}/s flood for {seconds} s, stdout a pipe nobody reads:")
    ok = True
    for name, data in (FLOODS[3], FLOODS[2]):
        growth = memory_case(name, data, rate, seconds, tree)
        ok = ok and growth <= BUDGET
    return ok


def _refused(data: bytes) -> bool:
    try:
        decode(data)
    except Malformed:
        return True
    return False


def _totals(tail: list[str]) -> tuple[dict[str, int], int]:
    if "totals:" not in tail:
        return {}, 0  # skipped (stdout did not take them)
    at = tail.index("totals:")
    counts = {}
    for line in tail[at + 1:]:
        if line.startswith("  "):
            verb, n = line.split()
            counts[verb] = int(n)
    return counts, counts.pop("malformed", 0)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--moves", type=int, default=10000)
    p.add_argument("--rate", type=float, default=5000.0, help="moves per second")
    p.add_argument("--hostile", type=float, default=200.0, help="hostile datagrams per second")
    p.add_argument("--flood", type=float, default=1000.0,
                   help="datagrams per second of each output-costly flood")
    p.add_argument("--memory-rate", type=float, default=2000.0)
    p.add_argument("--memory-seconds", type=float, default=6.0)
    p.add_argument("--tree", default=ROOT,
                   help="the checkout whose korvax_sim runs as the box (default: this one)")
    p.add_argument("--only", choices=["table", "attack", "floods", "memory"])
    p.add_argument("--rcvbuf", type=int, default=RCVBUF,
                   help="the receive buffer the box asks for (default %(default)s: what a "
                        "stock Linux gives an unprivileged process)")
    args = p.parse_args()
    Box.rcvbuf = args.rcvbuf
    ok = True
    if args.only in (None, "table"):
        ok = table() and ok
    if args.only in (None, "attack"):
        ok = under_attack(args.moves, args.rate, args.hostile, args.tree) and ok
    if args.only in (None, "floods"):
        ok = floods(args.moves, args.rate, args.flood, args.tree) and ok
    if args.only in (None, "memory") and sys.platform.startswith("linux"):
        ok = memory(args.memory_rate, args.memory_seconds, args.tree) and ok
    print("\nall within bounds, nothing lost" if ok else "\nFAILED: a bound broken or loss")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
