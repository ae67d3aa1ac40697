"""The leak check of debug builds (tools/refleak.py) finds a planted leak and
nothing else. Runs only under a debug build of CPython, where
sys.gettotalrefcount() exists (./dev test-dbg, ./dev leakcheck-dbg)."""

import os
import subprocess
import sys

import pytest

TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools",
                    "refleak.py")


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build")
def test_only_the_planted_leak_is_reported():
    proc = subprocess.run([sys.executable, TOOL, "--plant"], capture_output=True, text=True,
                          timeout=600)
    leaks = [line for line in proc.stdout.splitlines() if line.startswith("leak:")]
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert len(leaks) == 1 and "planted" in leaks[0], proc.stdout
    assert proc.stdout.count("\nok   ") == 5, proc.stdout
