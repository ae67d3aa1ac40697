"""Sustained S_Mouse(10, -5) calls per second to a real UDP socket on 127.0.0.1.

One handle; 1 thread, then 4 threads sharing it, each calling for a fixed
time. The receiver is a bound socket that is never read: once its buffer is
full the kernel drops what arrives, and no ICMP comes back. The plain peer
and the bare sendto floor run the same way for comparison.

    .venv/bin/python bench/throughput.py [--seconds 2]   # writes bench/results/throughput.json
"""

import argparse
import json
import os
import threading
import time

import common
from common import RESULTS, UNROLL

LABEL = "S_Mouse(10, -5)"
BATCH = 32  # loop iterations between clock checks: BATCH x UNROLL calls
THREADS = [1, 4]
PEERS = ["KORVAX", "plain", "floor"]


def run(peer, classes, threads, seconds, target):
    if peer == "floor":
        cls = classes["KORVAX"]
        h = cls(common.LOOPBACK, common.DEVICE_ID).sock
        b, a = common.datagram(LABEL), target
    else:
        handle = classes[peer](common.LOOPBACK, common.DEVICE_ID)
        handle.broadcast_addr = target
        h, b, a = handle, None, None
    timed = common.make_timed(common.statement(peer, LABEL, 1))
    timed(BATCH, h, b, a)  # warm-up, and fills the receiver's buffer
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = [0.0]

    def worker(i):
        start.wait()
        n = 0
        perf = time.perf_counter
        while perf() < stop[0]:
            timed(BATCH, h, b, a)
            n += BATCH * UNROLL
        counts[i] = n

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    t0 = time.perf_counter()
    stop[0] = t0 + seconds
    start.wait()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - t0
    h.close() if peer == "floor" else h.sock.close()
    total = sum(counts)
    return {"threads": threads, "seconds": elapsed, "calls": total,
            "per_second": total / elapsed, "per_thread": counts}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=3,
                        help="interleaved rounds; the median round is reported")
    parser.add_argument("-o", "--output", default=str(RESULTS / "throughput.json"))
    args = parser.parse_args()
    classes = common.load_peers(["KORVAX", "plain"])
    rx = common.receiver()
    target = rx.getsockname()
    runs = {(peer, threads): [] for peer in PEERS for threads in THREADS}
    # Rounds interleave the peers so that a slow spell of the machine does
    # not land on one of them only.
    for _ in range(args.rounds):
        for peer, threads in runs:
            runs[peer, threads].append(run(peer, classes, threads, args.seconds, target))
    print(f"{LABEL} to a bound, never-read UDP socket on 127.0.0.1, {args.seconds:g} s "
          f"per run, median of {args.rounds} rounds")
    print(f"{'peer':<8} {'threads':>7} {'calls/s':>12}   all rounds")
    rows = []
    for (peer, threads), rs in runs.items():
        rates = sorted(r["per_second"] for r in rs)
        median = rates[len(rates) // 2]
        rows.append({"peer": peer, "threads": threads, "per_second": median,
                     "rounds": rs})
        print(f"{peer:<8} {threads:>7} {median:12,.0f}   "
              + ", ".join(f"{r:,.0f}" for r in rates))
    rx.close()
    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    with open(args.output, "w") as f:
        json.dump({"command": LABEL, "seconds": args.seconds, "rounds": args.rounds,
                   "rows": rows}, f, indent=2)


if __name__ == "__main__":
    main()
