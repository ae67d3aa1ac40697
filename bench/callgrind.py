"""Instructions per command call under callgrind, null sink.

Each peer runs in one process under `valgrind --tool=callgrind`. Between
phases the child calls os.getppid(), and callgrind dumps its counters just
before libc's getppid (--dump-before), so every phase gets a count of its own.
For each command, after a warm-up, the same loop runs with N1 and with N2
iterations; (Ir(N2) - Ir(N1)) / (calls in N2 - calls in N1) is the cost of
one call with start-up and the phase switches cancelled. As in the timed
suite, each loop iteration holds UNROLL calls.

It prints the table and writes bench/results/callgrind.json:

    .venv/bin/python bench/callgrind.py
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import common
from common import COMMANDS, RESULTS, UNROLL

PEERS = ["KORVAX", "plain", "cython", "floor"]
WARM, N1, N2 = 64, 125, 625  # loop iterations; x UNROLL calls


def child(peer, segments_file):
    classes = common.load_peers([] if peer == "floor" else [peer])
    sink = common.null_sink()
    if peer == "floor":
        handle = sink
    else:
        handle = classes[peer](common.LOOPBACK, common.DEVICE_ID)
        handle.sock.close()
        handle.sock = sink
    segments = ["start"]
    os.getppid()
    for label, _, _, _, sends in COMMANDS:
        timed = common.make_timed(common.statement(peer, label, sends))
        b = common.datagram(label) if peer == "floor" else None
        a = (common.LOOPBACK, 59180)
        timed(WARM, handle, b, a)
        segments.append("warm")
        os.getppid()
        for n in (N1, N2):
            timed(n, handle, b, a)
            segments.append(f"{label}|{n}")
            os.getppid()
    with open(segments_file, "w") as f:
        json.dump(segments, f)


def totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


def measure(peer, workdir):
    out = os.path.join(workdir, peer)
    seg = os.path.join(workdir, f"{peer}.segments.json")
    cmd = ["valgrind", "--tool=callgrind", "--dump-before=getppid",
           "--dump-instr=no", "--compress-strings=no",
           f"--callgrind-out-file={out}.%p",
           sys.executable, os.path.abspath(__file__), "--child", peer, seg]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if proc.returncode:
        raise SystemExit(f"callgrind run for {peer} failed:\n{proc.stderr[-3000:]}")
    with open(seg) as f:
        segments = json.load(f)
    # Dump k (file suffix .k) holds everything since dump k-1: segment k-1.
    dumps = {}
    for name in os.listdir(workdir):
        m = re.fullmatch(re.escape(peer) + r"\.\d+\.(\d+)", name)
        if m:
            dumps[int(m.group(1))] = totals(os.path.join(workdir, name))
    per_call = {}
    counts = {}
    for k, label in enumerate(segments, start=1):
        if "|" in label:
            cmd_label, n = label.rsplit("|", 1)
            counts.setdefault(cmd_label, {})[int(n)] = dumps[k]
    for cmd_label, by_n in counts.items():
        per_call[cmd_label] = (by_n[N2] - by_n[N1]) / ((N2 - N1) * UNROLL)
    return per_call


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=2, metavar=("PEER", "SEGMENTS"), help=argparse.SUPPRESS)
    parser.add_argument("-o", "--output", default=str(RESULTS / "callgrind.json"))
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is not installed")
    version = subprocess.run(["valgrind", "--version"], capture_output=True,
                             text=True).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="korvax-callgrind-") as workdir:
        # Only the KORVAX child imports KORVAX (and binds 59188), so the
        # peers can run side by side.
        with ThreadPoolExecutor(len(PEERS)) as pool:
            results = dict(zip(PEERS, pool.map(lambda p: measure(p, workdir), PEERS), strict=True))
    table = {label: {peer: results[peer][label] for peer in PEERS} for label, *_ in COMMANDS}
    width = max(len(label) for label in table)
    print(f"instructions per call (callgrind Ir, null sink), {version}")
    print(f"{'call':<{width}}  " + "  ".join(f"{p:>8}" for p in PEERS))
    for label, row in table.items():
        print(f"{label:<{width}}  " + "  ".join(f"{row[p]:8.0f}" for p in PEERS))
    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    with open(args.output, "w") as f:
        json.dump({"valgrind": version, "unrolled_calls": UNROLL,
                   "calls_differenced": (N2 - N1) * UNROLL, "peers": PEERS,
                   "instructions_per_call": table}, f, indent=2)


if __name__ == "__main__":
    main()
