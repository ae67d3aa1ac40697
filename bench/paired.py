"""KORVAX against the floor on a real UDP socket, in paired, interleaved blocks.

Medians of separate timing runs move by more than a few per cent from one
run to the next on a busy machine, so they cannot tell KORVAX from a bare
sendto when the two differ by 2%. Here both run in one process, close
together in time: a block times KORVAX and the floor, in random order, each
for the same number of calls, and keeps the ratio KORVAX / floor of that
block. Load that comes and goes hits both halves of a block alike and
cancels in its ratio. The figure is the median of the blocks' ratios with a
distribution-free 95% confidence interval for the median (order statistics
from the binomial distribution).

One process can sit in a layout of its own (addresses, cache sets, the
CPU it runs on) that moves its ratio by more than the interval's width, so
the pair runs several times, each in a new process (--runs), and the
report shows the spread of the runs' medians beside the intervals. A
target is met only when every run's whole interval lies at or under it.

The handle's own socket sends to a port on 127.0.0.1 that nothing listens
on (a socket is bound to get a free port, then closed); the floor is
`sock.sendto(b, a)` with the same socket and the prebuilt datagram, two
sends for LeftClick2(). On Linux an unconnected UDP socket does not report
the port-unreachable answer; an OSError would be counted and its block
timed again.

    .venv/bin/python bench/paired.py [--blocks 400] [--runs 5]   # writes bench/results/paired.json
"""

import argparse
import gc
import json
import math
import os
import platform
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import common
from common import COMMANDS, LOOPBACK, RESULTS, UNROLL

BLOCKS = 400
RUNS = 5
LOOPS = 64  # loop iterations per half block; x UNROLL calls
TARGETS = {"LeftClick()": 1.02, "S_Mouse(10, -5)": 1.02}


def closed_port():
    """A port on 127.0.0.1 that was free a moment ago and has no socket now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()


def median_interval(values, z=1.96):
    """The median and a distribution-free ~95% interval for it.

    With n values sorted, the ranks (1-based) n/2 - z*sqrt(n)/2 rounded down
    and 1 + n/2 + z*sqrt(n)/2 rounded up enclose the population median with
    at least the binomial probability returned as `coverage`."""
    xs = sorted(values)
    n = len(xs)
    lo = max(1, math.floor(n / 2 - z * math.sqrt(n) / 2))
    hi = min(n, math.ceil(1 + n / 2 + z * math.sqrt(n) / 2))
    # P(lo <= number of values below the median < hi) for Binomial(n, 1/2).
    coverage = sum(math.comb(n, i) for i in range(lo, hi)) / 2 ** n
    return statistics.median(xs), xs[lo - 1], xs[hi - 1], lo, hi, coverage


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blocks", type=int, default=BLOCKS)
    parser.add_argument("--loops", type=int, default=LOOPS)
    parser.add_argument("--seed", type=int, default=None, help="for the random order")
    parser.add_argument("--runs", type=int, default=RUNS,
                        help="how many times, each in a process of its own")
    parser.add_argument("-o", "--output", default=str(RESULTS / "paired.json"))
    args = parser.parse_args()
    if args.blocks < 200:
        parser.error("--blocks: at least 200")
    if args.runs < 1:
        parser.error("--runs: at least 1")
    if args.runs > 1:
        return several(args)
    result = one_run(args)
    write(args.output, result)


def several(args):
    """Runs the pair `args.runs` times, each in a new process, and writes them combined."""
    runs = []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(args.runs):
            out = os.path.join(tmp, f"run{i}.json")
            cmd = [sys.executable, os.path.abspath(__file__), "--runs", "1",
                   "--blocks", str(args.blocks), "--loops", str(args.loops), "-o", out]
            if args.seed is not None:
                cmd += ["--seed", str(args.seed + i)]
            print(f"paired run {i + 1} of {args.runs}:", flush=True)
            subprocess.run(cmd, check=True)
            with open(out) as f:
                runs.append(json.load(f))
    result = combine(runs)
    print(f"{len(runs)} runs: the spread of their medians, the widest of their intervals")
    width = max(map(len, result["rows"]))
    for label, r in result["rows"].items():
        limit = r["target"]
        verdict = "" if limit is None else f"<= {limit:g}x {'met' if r['met'] else 'MISSED'}"
        print(f"{label:<{width}}  {r['spread'][0]:.3f}x-{r['spread'][1]:.3f}x  "
              f"[{r['ci_low']:.3f}x, {r['ci_high']:.3f}x]  {verdict}")
    write(args.output, result)


def combine(runs):
    """One result from several runs' rows: the median of their medians, the spread between
    them, and the interval from the lowest low to the highest high; met only if every run's
    interval lies at or under the target."""
    first = runs[0]
    rows = {}
    for label, r in first["rows"].items():
        each = [run["rows"][label] for run in runs]
        medians = [e["median_ratio"] for e in each]
        rows[label] = {
            "median_ratio": statistics.median(medians),
            "ci_low": min(e["ci_low"] for e in each),
            "ci_high": max(e["ci_high"] for e in each),
            "ci_ranks": r["ci_ranks"], "ci_coverage": r["ci_coverage"],
            "spread": [min(medians), max(medians)],
            "runs": [{"median_ratio": e["median_ratio"], "ci_low": e["ci_low"],
                      "ci_high": e["ci_high"]} for e in each],
            "blocks_korvax_faster": sum(e["blocks_korvax_faster"] for e in each),
            "median_ns": {side: statistics.median(e["median_ns"][side] for e in each)
                          for side in r["median_ns"]},
            "datagrams_per_call": r["datagrams_per_call"], "target": r["target"],
            "met": met(max(e["ci_high"] for e in each), r["target"])}
    return {**{k: first[k] for k in ("python", "blocks", "loops_per_half_block",
                                     "unrolled_calls", "calls_per_half_block")},
            "runs": len(runs), "seconds": sum(run["seconds"] for run in runs),
            "oserrors": sum(run["oserrors"] for run in runs), "rows": rows}


def met(ci_high, limit):
    """A target is met only when the whole interval lies at or under it (None: no target)."""
    return None if limit is None else ci_high <= limit


def write(path, result):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        json.dump(result, f, indent=2)


def one_run(args):
    rng = random.Random(args.seed)
    cls = common.load_peers(["KORVAX"])["KORVAX"]
    handle = cls(LOOPBACK, common.DEVICE_ID)
    target = closed_port()
    handle.broadcast_addr = target
    sock = handle.sock
    cases = []
    for label, method, pos, kw, sends in COMMANDS:
        b = common.datagram(label)
        sent = common.record(handle, method, pos, kw)
        assert sent == [(b, target)] * sends, (label, sent)
        cases.append({
            "label": label, "sends": sends,
            "KORVAX": (common.make_timed(common.statement("KORVAX", label, sends)),
                       (handle, None, None)),
            "floor": (common.make_timed(common.statement("floor", label, sends)),
                      (sock, b, target)),
            "ratios": [], "ns": {"KORVAX": [], "floor": []}})
    errors = 0

    def timed(case, side, loops):
        nonlocal errors
        fn, fn_args = case[side]
        try:
            return fn(loops, *fn_args)
        except OSError:
            errors += 1
            return None

    for case in cases:  # warm-up and specialisation, both sides
        for side in ("KORVAX", "floor"):
            timed(case, side, 4 * args.loops)
    calls = args.loops * UNROLL
    gc_was = gc.isenabled()
    gc.disable()
    started = time.perf_counter()
    try:
        for _ in range(args.blocks):
            # The commands' blocks interleave too, in a fresh order each round.
            for case in rng.sample(cases, len(cases)):
                while True:
                    sides = rng.sample(["KORVAX", "floor"], 2)
                    t = {side: timed(case, side, args.loops) for side in sides}
                    if None not in t.values():
                        break
                case["ratios"].append(t["KORVAX"] / t["floor"])
                for side in sides:
                    case["ns"][side].append(t[side] / calls * 1e9)
    finally:
        if gc_was:
            gc.enable()
    seconds = time.perf_counter() - started
    sock.close()

    rows = {}
    width = max(len(c["label"]) for c in cases)
    print(f"paired blocks, real socket to a closed 127.0.0.1 port: {args.blocks} blocks x "
          f"{calls} calls per side, {seconds:.1f} s, {errors} OSError")
    print(f"{'call':<{width}}  {'KORVAX ns':>9}  {'floor ns':>8}  {'median':>7}  "
          f"{'95% interval':>17}  target")
    for case in cases:
        med, lo, hi, r_lo, r_hi, coverage = median_interval(case["ratios"])
        limit = TARGETS.get(case["label"])
        ok = met(hi, limit)
        rows[case["label"]] = {
            "median_ratio": med, "ci_low": lo, "ci_high": hi, "ci_ranks": [r_lo, r_hi],
            "ci_coverage": coverage, "spread": [med, med],
            "runs": [{"median_ratio": med, "ci_low": lo, "ci_high": hi}],
            "blocks_korvax_faster": sum(r < 1 for r in case["ratios"]),
            "median_ns": {side: statistics.median(v) for side, v in case["ns"].items()},
            "datagrams_per_call": case["sends"], "target": limit, "met": ok}
        verdict = "" if limit is None else f"<= {limit:g}x {'met' if ok else 'MISSED'}"
        print(f"{case['label']:<{width}}  {rows[case['label']]['median_ns']['KORVAX']:9.0f}  "
              f"{rows[case['label']]['median_ns']['floor']:8.0f}  {med:6.3f}x  "
              f"[{lo:.3f}x, {hi:.3f}x]  {verdict}")
    return {"python": platform.python_version(), "blocks": args.blocks,
            "loops_per_half_block": args.loops, "unrolled_calls": UNROLL,
            "calls_per_half_block": calls, "runs": 1, "seconds": seconds, "oserrors": errors,
            "rows": rows}


if __name__ == "__main__":
    main()
