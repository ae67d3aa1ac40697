"""Reference and memory hygiene: 100,000 calls of every function on every
path leave traced memory flat and the argument objects' counts unchanged.

The jobs run in a few children at once (each imports KORVAX in turn, then
works alone), so the whole check costs seconds rather than a minute.
"""

import json
import os
import subprocess
import sys

import pytest

import commands
import hygiene_child

CALLS = 100_000
# Traced memory may move by a few freelist blocks; one leaked byte per call
# would be 100 kB.
SLACK = 4096
HERE = os.path.dirname(os.path.abspath(__file__))


_paths = hygiene_child.paths_of
JOBS = hygiene_child.JOBS


def _run_jobs(jobs, workers):
    chunks = [jobs[i::workers] for i in range(workers)]
    procs = []
    try:
        for chunk in chunks:
            p = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "hygiene_child.py"), str(CALLS), *chunk],
                stdout=subprocess.PIPE, text=True, encoding="utf-8")
            procs.append(p)
            # The next child may import only once this one has let go of the port.
            for line in p.stdout:
                if line.strip() == "ready":
                    break
            else:
                pytest.fail(f"child exited with {p.wait()} before it was ready")
        results = []
        for p in procs:
            out, _ = p.communicate(timeout=600)
            assert p.returncode == 0, out
            results += [json.loads(line) for line in out.splitlines()]
        return results
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()


@pytest.fixture(scope="module")
def results():
    workers = max(1, min(6, (os.cpu_count() or 2) - 1))
    got = {r["job"]: r for r in _run_jobs(JOBS, workers)}
    assert sorted(got) == sorted(JOBS)
    return got


def _expected_errors(name, path):
    if path in ("ok", "keywords"):
        return set()
    if path == "send" and name == "__init__":
        return {"OSError: [Errno 24] no sockets left"}
    if path == "send":
        return {"OSError: [Errno 5] send refused"}
    return None  # some exception, checked by kind below


@pytest.mark.parametrize("name", commands.NAMES)
def test_flat_memory_and_references(results, name):
    problems = []
    for path in _paths(name):
        r = results[f"{name}:{path}"]
        assert r["calls"] == CALLS
        if r["grown"] > SLACK:
            problems.append(f"{path}: traced memory grew by {r['grown']} bytes")
        if r["refs"]:
            problems.append(f"{path}: reference counts changed (before, after) {r['refs']}")
        if r.get("fd_growth"):
            problems.append(f"{path}: {r['fd_growth']} file descriptors left open")
        expected = _expected_errors(name, path)
        if expected is not None and set(r["errors"]) != expected:
            problems.append(f"{path}: raised {r['errors']}, expected {sorted(expected)}")
        if expected is None and len(r["errors"]) != 1:
            problems.append(f"{path}: expected one kind of error, got {r['errors']}")
    assert not problems, "\n".join(problems)


def test_released_handles_close_their_sockets(results):
    r = results["__init__:ok"]
    assert r["sockets_alive"] == 0
    assert r.get("fd_growth", 0) == 0
