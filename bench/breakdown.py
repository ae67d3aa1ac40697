"""Where one call's instructions go, KORVAX against the floor (null sink).

Runs each call in a loop under callgrind twice, with two loop lengths, and
sorts the instructions of the difference (per call, start-up cancelled) by
where they were spent: the interpreter's own loop and call, the module's code, the
object allocator (the datagram's bytes), the runtime's dict and attribute
helpers, and the C builtin that stands in for sendto.

    .venv/bin/python bench/breakdown.py      # prints, writes bench/results/breakdown.json
"""

import json
import os
import re
import subprocess
import sys
import tempfile

import common
from common import RESULTS, UNROLL

N1, N2 = 2_000, 12_000  # loop iterations; x UNROLL calls

COMMANDS = ["LeftClick()", "S_Mouse(10, -5)", "BR_Mouse(1, 2, 3, 4, 5, 6)",
            'KeyCode("hello world")']
# First match wins; tested against "file:function [object]".
GROUPS = [
    ("module code", r"KORVAX\.cpython"),
    ("bytes allocation", r"obmalloc\.c|bytesobject\.c|_Py_NewReference|tls_get_addr|_Py_Dealloc"),
    ("sendto (C builtin) call", r"methodobject\.c|operator|_Py_CheckFunctionResult|call\.c"),
    ("runtime attribute and dict helpers", r"dictobject\.c|typeobject\.c|object\.c|"
                                           r"pycore_dict|pycore_object"),
    ("interpreter loop and call", r"ceval|bytecodes\.c|generated_cases|pycore_ceval|"
                                  r"pycore_call|pycore_frame|specialize"),
]
OTHER = "other"


def by_group(path):
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", path],
                         capture_output=True, text=True, check=True).stdout
    sums = {name: 0 for name, _ in GROUPS} | {OTHER: 0}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(\S.*)", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        where = m.group(2)
        name = next((g for g, rx in GROUPS if re.search(rx, where)), OTHER)
        sums[name] += int(m.group(1).replace(",", ""))
    return sums


def child(peer, label, loops):
    sink = common.null_sink()
    if peer == "floor":
        handle = sink
    else:
        handle = common.load_peers([peer])[peer](common.LOOPBACK, common.DEVICE_ID)
        handle.sock.close()
        handle.sock = sink
    timed = common.make_timed(common.statement(peer, label, 1))
    b = common.datagram(label) if peer == "floor" else None
    timed(64, handle, b, (common.LOOPBACK, 59180))  # warm-up and specialisation
    timed(loops, handle, b, (common.LOOPBACK, 59180))


def run(peer, label, loops, workdir):
    out = os.path.join(workdir, f"{peer}.{loops}.out")
    cmd = ["valgrind", "--tool=callgrind", "--dump-instr=no", f"--callgrind-out-file={out}",
           sys.executable, os.path.abspath(__file__), "--child", peer, label, str(loops)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if proc.returncode:
        raise SystemExit(f"callgrind run for {peer} failed:\n{proc.stderr[-3000:]}")
    return by_group(out)


def measure(peer, label, workdir):
    # The same program with two loop lengths: start-up cancels in the difference.
    big, small = (run(peer, label, n, workdir) for n in (N2, N1))
    calls = (N2 - N1) * UNROLL
    return {g: round((big[g] - small[g]) / calls) for g in big}


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    with tempfile.TemporaryDirectory(prefix="korvax-breakdown-") as workdir:
        results = {peer: {label: measure(peer, label, workdir) for label in COMMANDS}
                   for peer in ("KORVAX", "floor")}
    groups = [g for g, _ in GROUPS] + [OTHER]
    for label in COMMANDS:
        print(label)
        for g in groups:
            print(f"  {g:<36} KORVAX {results['KORVAX'][label][g]:6d}   "
                  f"floor {results['floor'][label][g]:6d}")
    os.makedirs(RESULTS, exist_ok=True)
    with open(RESULTS / "breakdown.json", "w") as f:
        json.dump({"groups": groups, "per_call": results}, f, indent=2)


if __name__ == "__main__":
    main()
