"""Instruction counts of the send path under callgrind: deterministic, not timed.

One child runs under `valgrind --tool=callgrind`, dumping its counters before
each getppid() call, so every phase gets its own count; a phase's cost per
call is the difference between two loop lengths, which cancels start-up and
the phase switches. Skipped where valgrind is not installed.

- LeftClick stays within the floor target: the module reads the handle's
  attributes where they are only after an import-time check of the layout;
  a wrong read there turns that off without changing any result, and costs
  over half as much again.
- A sink's instance attributes do not make a send dearer: that `sendto` is
  not among them is remembered, not looked for again at every send.
- Commands on two threads that end out of order leave the outermost call's
  path as cheap as before.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

pytestmark = [
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="needs valgrind"),
    # Under ./dev sanitize the counts are the sanitizer's, and valgrind
    # cannot run its preloaded runtime.
    pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer build"),
    # A debug interpreter's counts are its checks'.
    pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="debug build"),
]

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
N1, N2, UNROLL = 100, 300, 8

CHILD = r"""
import operator, os, sys, types
sys.path.insert(0, TESTS_DIR)
import child
KORVAX = child.import_korvax()

def null_sink():
    return types.SimpleNamespace(sendto=operator.is_)

def attrs(n):
    # A sink whose instances hold n attributes in their inline values: the
    # class learns its keys from the first instance (3.12) or from
    # __init__'s stores (3.13), and the second instance keeps them inline.
    stores = "".join(f"        self.a{i} = {i}\n" for i in range(n))
    ns = {}
    exec(f"class Attrs:\n    def __init__(self):\n{stores}"
         f"    def sendto(self, data, address):\n        pass\n", ns)
    ns["Attrs"]()
    return ns["Attrs"]()

def handle(sink):
    h = KORVAX.korvax("127.0.0.1", "X")
    h.sock.close()
    h.sock = sink
    return h

def loop(name, call):
    body = "\n".join([f"        x.{call}"] * UNROLL)
    return f"def {name}(n, x, b, a):\n    for _ in range(n):\n{body}\n"

ns = {}
exec(loop("command", "LeftClick()") + loop("move", "S_Mouse(10, -5)")
     + loop("floor", "sendto(b, a)"), ns)
address = ("127.0.0.1", 59180)
datagram = b"KX-LNK=mouse:leftclick"
import threading

def interleave():
    # Two commands on two threads, the second ending after the first: each
    # sink's sendto waits (without the interpreter lock) for the other side.
    first_in, second_in, first_done = (threading.Event() for _ in range(3))
    class First:
        def sendto(self, data, address):
            first_in.set()
            second_in.wait()
    class Second:
        def sendto(self, data, address):
            second_in.set()
            first_done.wait()
    a, b = handle(First()), handle(Second())
    def first():
        a.LeftClick()
        first_done.set()
    t = threading.Thread(target=first)
    t.start()
    first_in.wait()
    b.LeftClick()
    t.join()

cases = [
    ("floor", ns["floor"], null_sink()),
    ("null", ns["command"], handle(null_sink())),
    ("move", ns["move"], handle(null_sink())),
    ("attrs-1", ns["command"], handle(attrs(1))),
    ("attrs-25", ns["command"], handle(attrs(25))),
    ("interleave", None, None),
    ("null-after", ns["command"], handle(null_sink())),
]
phases = []
os.getppid()
for label, fn, x in cases:
    if fn is None:
        interleave()
        continue
    fn(64, x, datagram, address)
    phases.append("warm")
    os.getppid()
    for n in (N1, N2):
        fn(n, x, datagram, address)
        phases.append(f"{label}|{n}")
        os.getppid()
print("@@phases@@" + ",".join(phases))
"""


def totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


@pytest.fixture(scope="module")
def per_call():
    with tempfile.TemporaryDirectory(prefix="korvax-ir-") as work:
        out = os.path.join(work, "cg")
        code = (f"TESTS_DIR = {TESTS_DIR!r}; N1, N2, UNROLL = {N1}, {N2}, {UNROLL}\n" + CHILD)
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-before=getppid", "--dump-instr=no",
             f"--callgrind-out-file={out}.%p", sys.executable, "-c", code],
            capture_output=True, text=True, timeout=600,
            # A dict probe's length depends on the string hashes: one seed
            # gives the same counts run after run.
            env={**os.environ, "PYTHONHASHSEED": "0"})
        assert proc.returncode == 0, proc.stderr[-3000:]
        phases = re.search(r"@@phases@@(.*)", proc.stdout).group(1).split(",")
        dumps = {}
        for name in os.listdir(work):
            m = re.fullmatch(r"cg\.\d+\.(\d+)", name)
            if m:
                dumps[int(m.group(1))] = totals(os.path.join(work, name))
    # Dump k holds what ran since dump k - 1: phase k - 1 (phase 0 is start-up).
    counts = {}
    for k, phase in enumerate(["start"] + phases, start=1):
        if "|" in phase:
            label, n = phase.split("|")
            counts.setdefault(label, {})[int(n)] = dumps[k]
    return {label: (c[N2] - c[N1]) / ((N2 - N1) * UNROLL) for label, c in counts.items()}


# ./dev test-generic: a build without the layout reads, as on a CPython
# version the module does not know.
GENERIC = os.environ.get("KORVAX_GENERIC_BUILD") == "1"


def test_leftclick_within_the_floor_target(per_call):
    # bench/report.py's target: LeftClick at most 1.1x the floor, null sink,
    # on 3.12 to 3.15 alike: the layout check at import passed. Without the
    # layout reads the look-ups take the public path, which costs more.
    if GENERIC:
        assert per_call["null"] > 1.1 * per_call["floor"], per_call
    else:
        assert per_call["null"] <= 1.1 * per_call["floor"], per_call


# Measured here (loop included, null sink) when the send path last got
# cheaper; a change that costs a tenth more fails.
COUNTS = {
    (3, 12): {"null": 432, "move": 587},
    (3, 13): {"null": 444, "move": 596},
    (3, 14): {"null": 419, "move": 587},
    (3, 15): {"null": 451, "move": 620},
}


@pytest.mark.skipif(GENERIC, reason="the generic path costs more by design")
@pytest.mark.skipif(sys.version_info[:2] not in COUNTS, reason="no counts for this version")
@pytest.mark.parametrize("phase", ["null", "move"], ids=["LeftClick()", "S_Mouse(10, -5)"])
def test_send_path_holds_its_count(per_call, phase):
    assert per_call[phase] <= 1.1 * COUNTS[sys.version_info[:2]][phase], per_call


@pytest.mark.skipif(GENERIC, reason="the generic path asks the interpreter at every send")
def test_instance_attributes_do_not_make_a_send_dearer(per_call):
    # Without the layout reads, the interpreter's own look-up probes the
    # instance's keys at every send, and its probe is as long as the hash
    # of "sendto" makes it.
    assert per_call["attrs-25"] <= per_call["attrs-1"] * 1.02, per_call


def test_threads_ending_out_of_order_leave_the_fast_path(per_call):
    # The module counts the calls running; commands on two threads that end
    # in the other order than they began must leave the count as it was.
    assert per_call["null-after"] <= per_call["null"] + 2, per_call
