"""Instructions per command call under callgrind, null sink.

Each peer runs in one process under `valgrind --tool=callgrind`. Between
phases the child calls os.getppid(), and callgrind dumps its counters just
before libc's getppid (--dump-before), so every phase gets a count of its own.
For each command, after a warm-up, the same loop runs with N1 and with N2
iterations; (Ir(N2) - Ir(N1)) / (calls in N2 - calls in N1) is the cost of
one call with start-up and the phase switches cancelled. As in the timed
suite, each loop iteration holds UNROLL calls; that count includes the
loop's own share. The marginal count leaves that out too: the same loops
with 2 x UNROLL calls per iteration, less the UNROLL ones, per extra call.

Besides the null sink (a SimpleNamespace, whose attribute look-up the
interpreter does not specialise), KORVAX and the floor also run on a sink
whose `sendto` it does specialise (peers ending in "-spec"). The
specialised instructions of every timed loop are recorded too.

It prints the table and writes bench/results/callgrind.json (on 3.12;
callgrind-3.13.json when run by a 3.13 interpreter):

    .venv/bin/python bench/callgrind.py
    .venv-3.13/bin/python bench/callgrind.py
"""

import argparse
import dis
import json
import os
import platform
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import common
from common import COMMANDS, RESULTS, UNROLL

# A peer name ending in "-spec" runs on the specialisable sink (common.spec_sink)
# instead of the null sink; one ending in "-real" on a real UDP socket sending
# to a closed port on 127.0.0.1 (callgrind counts only the process's own
# instructions, not the kernel's). The KORVAX columns share one process: only
# one process at a time can import KORVAX (the import binds 59188).
PEERS = ["KORVAX", "plain", "naive", "cython", "floor", "KORVAX-spec", "floor-spec",
         "KORVAX-real", "floor-real"]
GROUPS = [["KORVAX", "KORVAX-spec", "KORVAX-real"], ["plain"], ["naive"], ["cython"],
          ["floor", "floor-spec", "floor-real"]]
WARM, N1, N2 = 64, 125, 625  # loop iterations; x UNROLL calls


def specialised(timed):
    """The instructions of the timed loop's body (between FOR_ITER and the jump
    back), in order, once each: what the interpreter made of the calls."""
    names, inside = [], False
    for ins in dis.get_instructions(timed, adaptive=True):
        if ins.opname.startswith("FOR_ITER"):
            inside = True
        elif ins.opname.startswith("JUMP_BACKWARD"):
            break
        elif inside and ins.opname not in names and not ins.opname.startswith(
                ("STORE_FAST", "LOAD_FAST", "POP_TOP")):
            names.append(ins.opname)
    return names


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((common.LOOPBACK, 0))
        return s.getsockname()


def child(group, segments_file):
    peers = group.split(",")
    bases = {p.partition("-")[0] for p in peers} - {"floor"}
    classes = common.load_peers(sorted(bases))
    # Importing KORVAX starts a thread; once a process has had one, libc's
    # sendto also runs its thread-cancellation hooks. Every child starts one,
    # so that cost is the same in all columns.
    worker = threading.Thread(target=int)
    worker.start()
    worker.join()
    segments = ["start"]
    instructions = {}
    os.getppid()
    for peer in peers:
        base, _, kind = peer.partition("-")
        a = (common.LOOPBACK, 59180)
        if kind == "real":
            a = closed_port()
            sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        else:
            sink = common.spec_sink() if kind == "spec" else common.null_sink()
        if base == "floor":
            handle = sink
        else:
            handle = classes[base](common.LOOPBACK, common.DEVICE_ID)
            if kind == "real":
                sink.close()
                handle.broadcast_addr = a
            else:
                handle.sock.close()
                handle.sock = sink
        for label, _, _, _, sends in COMMANDS:
            timed = common.make_timed(common.statement(base, label, sends))
            doubled = common.make_timed(common.statement(base, label, sends), 2 * UNROLL)
            b = common.datagram(label) if base == "floor" else None
            timed(WARM, handle, b, a)
            doubled(WARM, handle, b, a)
            instructions.setdefault(peer, {})[label] = specialised(timed)
            segments.append("warm")
            os.getppid()
            for fn, tail in ((timed, ""), (doubled, "|x2")):
                for n in (N1, N2):
                    fn(n, handle, b, a)
                    segments.append(f"{peer}|{label}|{n}{tail}")
                    os.getppid()
    with open(segments_file, "w") as f:
        json.dump({"segments": segments, "specialised": instructions}, f)


def totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


def measure(group, workdir):
    """{peer: {command: instructions per call}} for the peers of one process,
    and the specialised instructions of their timed loops."""
    tag = group[0]
    out = os.path.join(workdir, tag)
    seg = os.path.join(workdir, f"{tag}.segments.json")
    cmd = ["valgrind", "--tool=callgrind", "--dump-before=getppid",
           "--dump-instr=no", "--compress-strings=no",
           f"--callgrind-out-file={out}.%p",
           sys.executable, os.path.abspath(__file__), "--child", ",".join(group), seg]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    if proc.returncode:
        raise SystemExit(f"callgrind run for {group} failed:\n{proc.stderr[-3000:]}")
    with open(seg) as f:
        recorded = json.load(f)
    segments = recorded["segments"]
    # Dump k (file suffix .k) holds everything since dump k-1: segment k-1.
    dumps = {}
    for name in os.listdir(workdir):
        m = re.fullmatch(re.escape(tag) + r"\.\d+\.(\d+)", name)
        if m:
            dumps[int(m.group(1))] = totals(os.path.join(workdir, name))
    counts = {}
    for k, label in enumerate(segments, start=1):
        if "|" in label:
            peer, cmd_label, n, *doubled = label.split("|")
            key = (int(n), bool(doubled))
            counts.setdefault(peer, {}).setdefault(cmd_label, {})[key] = dumps[k]
    calls = (N2 - N1) * UNROLL
    per_call, marginal = {}, {}
    for peer, by_cmd in counts.items():
        for cmd_label, c in by_cmd.items():
            single = c[N2, False] - c[N1, False]
            per_call.setdefault(peer, {})[cmd_label] = single / calls
            marginal.setdefault(peer, {})[cmd_label] = (c[N2, True] - c[N1, True] - single) / calls
    return per_call, marginal, recorded["specialised"]


def default_output():
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    return str(RESULTS / ("callgrind.json" if version == "3.12" else f"callgrind-{version}.json"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=2, metavar=("PEER", "SEGMENTS"), help=argparse.SUPPRESS)
    parser.add_argument("-o", "--output", default=default_output(),
                        help="default: bench/results/callgrind.json on 3.12, "
                             "callgrind-3.N.json on another 3.N")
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
        with ThreadPoolExecutor(len(GROUPS)) as pool:
            measured = list(pool.map(lambda g: measure(g, workdir), GROUPS))
    results, margins, spec = {}, {}, {}
    for per_call, marginal, specialised_names in measured:
        results.update(per_call)
        margins.update(marginal)
        spec.update(specialised_names)
    table = {label: {peer: results[peer][label] for peer in PEERS} for label, *_ in COMMANDS}
    marginal_table = {label: {peer: margins[peer][label] for peer in PEERS}
                      for label, *_ in COMMANDS}
    python = platform.python_version()
    width = max(len(label) for label in table)
    print(f"instructions per call (callgrind Ir), CPython {python}, {version}; "
          f"-spec: the specialisable sink")
    print(f"{'call':<{width}}  " + "  ".join(f"{p:>8}" for p in PEERS))
    for label, row in table.items():
        print(f"{label:<{width}}  " + "  ".join(f"{row[p]:8.0f}" for p in PEERS))
    print(f"marginal: per call beyond the first {UNROLL} of an iteration (loop left out)")
    for label, row in marginal_table.items():
        print(f"{label:<{width}}  " + "  ".join(f"{row[p]:8.0f}" for p in PEERS))
    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    with open(args.output, "w") as f:
        json.dump({"python": python, "valgrind": version, "unrolled_calls": UNROLL,
                   "calls_differenced": (N2 - N1) * UNROLL, "peers": PEERS,
                   "instructions_per_call": table, "marginal_per_call": marginal_table,
                   "specialised": spec}, f, indent=2)


if __name__ == "__main__":
    main()
