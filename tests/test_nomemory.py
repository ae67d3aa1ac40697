"""Allocation failures during the import and during calls end in a Python
exception, never a crash, and the next attempt works.

_testcapi.set_nomemory makes allocations fail from the i-th on ("from") or
only the i-th ("single"), for every i until the injection no longer changes
the outcome. The counts exercised are printed with -s (or on failure).
"""

import json
import os
import subprocess
import sys

import pytest

import child

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRESS = ["设备初始化...", "请您耐心等待5到10秒..."]
FOUND = ["设备IP地址: 127.0.0.1", "设备ID编码: KXDV7R2M450T1"]
READ_ERROR = "设备读取错误."

# Announces every half millisecond, so each import attempt waits for next to
# nothing; a separate process, so the injection sees no other thread.
FEEDER = f"""
import time
from korvax_sim.ports import bind_off_box_ports
s = bind_off_box_ports()  # never the port the import binds
end = time.monotonic() + 120
while time.monotonic() < end:
    try:
        s.sendto({child.ANNOUNCEMENT!r}, ("127.0.0.1", {child.DISCOVERY_PORT}))
    except OSError:
        pass
    time.sleep(0.0005)
"""


@pytest.fixture(scope="module")
def feeder():
    proc = subprocess.Popen([sys.executable, "-c", FEEDER])
    yield
    proc.kill()
    proc.wait()


def _child(mode, start, calls):
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "nomemory_child.py"), mode, str(start), calls],
        capture_output=True, text=True, encoding="utf-8", timeout=300)
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    got = json.loads(proc.stdout.splitlines()[-1])
    if "skip" in got:
        pytest.skip(got["skip"])
    return got


@pytest.fixture(scope="module")
def from_run(feeder):
    return _child("from", 1, "calls")


def test_import_with_every_allocation_failing_from_each_point(from_run):
    imp = from_run["import"]
    print(f"import, from-point mode: {imp['succeeded_at'] - 1} injection points")
    # Every attempt before the one that succeeded failed, with MemoryError.
    assert imp["errors"] == {"MemoryError": imp["succeeded_at"] - 1}
    assert imp["succeeded_at"] > 50
    assert imp["lines"] == PROGRESS + FOUND


# The same single-allocation injection over one of the interpreter's own
# extension modules: CPython 3.13.0 crashes on it (in its dict and type
# machinery), so there the import test could only report the runtime's fault.
STDLIB_PROBE = """
import importlib.util, _testcapi
spec = importlib.util.find_spec("array")
for k in range(1, 400):
    _testcapi.set_nomemory(k, k + 1)
    try:
        m = spec.loader.create_module(spec)
        spec.loader.exec_module(m)
    except BaseException:
        _testcapi.remove_mem_hooks()
    else:
        _testcapi.remove_mem_hooks()
"""


def _interpreter_survives_single_injection():
    proc = subprocess.run([sys.executable, "-c", STDLIB_PROBE], capture_output=True, timeout=120)
    return proc.returncode == 0


def test_import_with_each_single_allocation_failing(feeder):
    if not _interpreter_survives_single_injection():
        pytest.skip(f"Python {sys.version.split()[0]} itself crashes when this injection "
                    f"loads its own array module")
    # A failure inside the discovery's read is reported by its read-error
    # line and the import succeeds; the module then stays loaded, so a new
    # child goes on from the next point. So does a failure that the import
    # handles by falling back (the look for an inspection tool): it succeeds
    # with the point's allocation failed. Done when the first points of
    # CLEAN children in a row change nothing.
    start, children, points, handled, fell_back, clean = 1, 0, 0, 0, 0, 0
    while clean < 5:
        imp = _child("single", start, "none")["import"]
        children += 1
        points += imp["succeeded_at"] - start
        assert set(imp["errors"]) <= {"MemoryError"}, imp
        assert imp["lines"][:2] == PROGRESS, imp
        assert children < 200
        if imp["lines"][2:] == FOUND:
            clean = clean + 1 if imp["succeeded_at"] == start else 0
            fell_back += imp["succeeded_at"] != start
            points += 1
            start = imp["succeeded_at"] + 1
            continue
        clean = 0
        # print() may have written part of its line before it failed.
        assert imp["lines"][-1].endswith(READ_ERROR), imp
        handled += 1
        points += 1
        start = imp["succeeded_at"] + 1
    print(f"import, single mode: {points} injection points, {handled} handled by "
          f"the discovery's read-error line, {fell_back} by a fallback, {children} children")
    assert points > 50


def test_calls(from_run):
    calls = from_run["calls"]
    problems, total = [], 0
    for case, row in calls.items():
        if "bad_retry" in row:
            problems.append(f"{case}: the call after an injection at {row['bad_retry']} "
                            f"did not do what it always does")
        for mode in ("from", "single"):
            total += row[mode]["points"]
            for kind in row[mode]["errors"]:
                if kind not in ("MemoryError", "own", "after return"):
                    problems.append(f"{case} ({mode}): {kind}")
    print(f"calls: {len(calls)} cases, {total} injection points")
    assert not problems, "\n".join(problems)
    # Value-less commands send a constant and allocate nothing at all.
    assert calls["LeftClick"]["from"]["points"] == 0
    assert calls["S_Mouse"]["from"]["points"] >= 1
    assert len(calls) > 60
