"""The simulated box under its worst datagrams: decode cost, then loss.

First a table: the time to decode (or refuse) each worst-case datagram next to
a real move, with a bound on each (the decode must stay linear in the
datagram's length: at most BOUND_NS_PER_BYTE per byte, whatever the values).
Then the box itself (python -m korvax_sim --quiet, as a user runs it) takes
real moves at a steady rate with the hostile datagrams mixed in (a huge int
and one other at each of --hostile slots a second); its totals must count
every move and every refusal.

    python bench/sim_hostile.py [--moves 10000] [--rate 5000] [--hostile 200]

Exits 1 if a bound is broken or anything sent was lost.
"""

import argparse
import os
import socket
import sys
import time
import timeit

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvax_sim.grammar import Malformed, decode  # noqa: E402
from sim_rate import LOOPBACK, Box  # noqa: E402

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


def under_attack(moves: int, rate: float, hostile_rate: float) -> bool:
    # The huge int at every slot (the datagram that was dearest), and the others in turn.
    huge, others = WORST[1][1], [d for name, d in WORST[2:]]
    hostile: list[bytes] = []
    box = Box(quiet=True)
    sent_hostile = 0
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            target = (LOOPBACK, box.port)
            every = max(1, int(rate / hostile_rate))
            t0 = time.perf_counter()
            for i in range(moves):
                due = t0 + i / rate
                while (now := time.perf_counter()) < due:
                    if due - now > 0.002:
                        time.sleep(due - now - 0.001)
                s.sendto(b"KX-LNK=mouse:move,1,-1", target)
                if i % every == 0:
                    for data in (huge, others[len(hostile) // 2 % len(others)]):
                        s.sendto(data, target)
                        hostile.append(data)
                        sent_hostile += 1
            elapsed = time.perf_counter() - t0
        time.sleep(0.3)
    finally:
        box.stop()
    counts, malformed = _totals(box.tail)
    refusable = sum(1 for data in hostile if _refused(data))
    got_moves = counts.get("move", 0)
    extra = sum(v for k, v in counts.items() if k != "move")
    print(f"\n{moves} moves at {moves / elapsed:,.0f}/s with {sent_hostile} hostile datagrams "
          f"({sent_hostile / elapsed:,.0f}/s): box counted {got_moves} moves, {malformed} "
          f"refused (of {refusable}), {extra} other commands (of {sent_hostile - refusable})")
    return got_moves == moves and malformed == refusable and extra == sent_hostile - refusable


def _refused(data: bytes) -> bool:
    try:
        decode(data)
    except Malformed:
        return True
    return False


def _totals(tail: list[str]) -> tuple[dict[str, int], int]:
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
    args = p.parse_args()
    ok = table()
    ok = under_attack(args.moves, args.rate, args.hostile) and ok
    print("\nall within bounds, nothing lost" if ok else "\nFAILED: a bound broken or loss")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
