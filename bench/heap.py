"""Memory held after 1,000,000 calls of each command, KORVAX on the null sink.

tracemalloc traces every allocation from before the warm-up on; the traced
total is read after the warm-up and again after the million calls. A
command that keeps nothing shows zero growth.

    .venv/bin/python bench/heap.py      # prints the figures, writes bench/results/heap.json
"""

import argparse
import gc
import json
import os
import tracemalloc

import common
from common import COMMANDS, RESULTS, UNROLL

CALLS = 1_000_000
WARM_CALLS = 10_000


def reading(timed, handle, loops):
    """Traced bytes before and after `loops` iterations, and the peak above the start.

    The reading keeps a few objects of its own (the ints and the tuple that
    tracemalloc returns); a run of zero iterations measures them, and that
    control is subtracted."""
    gc.collect()
    start = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    timed(loops, handle, None, None)
    end, peak = tracemalloc.get_traced_memory()
    return start, end, peak - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", default=str(RESULTS / "heap.json"))
    parser.add_argument("--calls", type=int, default=CALLS)
    args = parser.parse_args()
    cls = common.load_peers(["KORVAX"])["KORVAX"]
    handle = cls(common.LOOPBACK, common.DEVICE_ID)
    handle.sock.close()
    handle.sock = common.null_sink()
    rows = {}
    tracemalloc.start()
    for label, _, _, _, sends in COMMANDS:
        timed = common.make_timed(common.statement("KORVAX", label, sends))
        timed(WARM_CALLS // UNROLL, handle, None, None)
        c_start, c_end, _ = reading(timed, handle, 0)
        control = c_end - c_start
        before, after, peak = reading(timed, handle, args.calls // UNROLL)
        growth = after - before
        rows[label] = {"before": before, "after": after, "growth": growth - control,
                       "raw_growth": growth, "reading_overhead": control, "peak_above_start": peak}
    tracemalloc.stop()
    calls = args.calls // UNROLL * UNROLL
    width = max(len(label) for label in rows)
    print(f"tracemalloc, KORVAX, null sink, {calls:,} calls per command after "
          f"{WARM_CALLS:,} warm-up calls (bytes)")
    print("growth = raw - control (a zero-call reading); peak = traced peak above the start")
    print(f"{'call':<{width}}  {'before':>9}  {'after':>9}  {'growth':>7}  {'raw':>5}  "
          f"{'control':>7}  {'peak':>5}")
    for label, r in rows.items():
        print(f"{label:<{width}}  {r['before']:9,}  {r['after']:9,}  {r['growth']:7,}  "
              f"{r['raw_growth']:5,}  {r['reading_overhead']:7,}  {r['peak_above_start']:5,}")
    grown = [label for label, r in rows.items() if r["growth"]]
    print("zero growth for every command" if not grown else f"GROWTH: {', '.join(grown)}")
    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    with open(args.output, "w") as f:
        json.dump({"calls": calls, "warm_up_calls": WARM_CALLS, "rows": rows}, f, indent=2)
    return 1 if grown else 0


if __name__ == "__main__":
    raise SystemExit(main())
