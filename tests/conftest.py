"""Test infrastructure: a child worker that owns the only import of KORVAX.

Importing KORVAX binds a fixed UDP port and keeps process-wide state, so the
test process itself never imports it. Every test that needs the module goes
through ``kx`` (one long-lived spawn worker, respawned after a crash) or
``fresh`` (a new interpreter per test, for destructive cases).
"""

import ast
import concurrent.futures
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures.process import BrokenProcessPool

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    # Spawned workers inherit sys.path, so child/values/commands import there too.
    sys.path.insert(0, TESTS_DIR)

import hypothesis  # noqa: E402
import hypothesis.configuration  # noqa: E402

import child  # noqa: E402  (imports no KORVAX at module level)

# Keep hypothesis' files out of the source tree.
hypothesis.configuration.set_hypothesis_home_dir(
    os.path.join(tempfile.gettempdir(), "korvax-tests-hypothesis"))
hypothesis.settings.register_profile(
    "korvax", max_examples=200, deadline=None, database=None,
    suppress_health_check=[hypothesis.HealthCheck.too_slow])
hypothesis.settings.load_profile("korvax")

# A suite started in the background of a shell, or under nohup, inherits
# SIGINT, SIGQUIT and SIGHUP ignored, and every child it starts would too:
# the tests that interrupt a child or a script then wait for nothing. The
# tests set the signals they need, so the run starts from the defaults.
for _name, _default in (("SIGINT", signal.default_int_handler), ("SIGQUIT", signal.SIG_DFL),
                        ("SIGHUP", signal.SIG_DFL)):
    _sig = getattr(signal, _name, None)
    if _sig is not None and signal.getsignal(_sig) is signal.SIG_IGN:
        signal.signal(_sig, _default)


class Worker:
    """One spawn child with KORVAX imported; functions of child.py by name."""

    CALL_TIMEOUT = 60

    def __init__(self):
        self._pool = None
        self._procs = []

    def _start(self):
        ctx = multiprocessing.get_context("spawn")
        self._pool = concurrent.futures.ProcessPoolExecutor(
            max_workers=1, mp_context=ctx, initializer=child.init)
        # A first round trip separates "could not start" from a crash in a test.
        fut = self._pool.submit(child.dispatch, "ping", (), {})
        self._procs = list(self._pool._processes.values())
        try:
            fut.result(timeout=self.CALL_TIMEOUT)
            return
        except (BrokenProcessPool, concurrent.futures.TimeoutError) as exc:
            problem = exc
        codes = self._discard(kill=True)
        pytest.fail(f"child failed to start: importing KORVAX crashed, hung or raised "
                    f"(exit codes {codes}; see captured stderr): {problem!r}", pytrace=False)

    def _discard(self, kill):
        procs, self._procs = self._procs, []
        if kill:
            for p in procs:
                if p.is_alive():
                    p.kill()
        for p in procs:
            p.join(5)
        pool, self._pool = self._pool, None
        if pool is not None:
            pool.shutdown(wait=False, cancel_futures=True)
        return [p.exitcode for p in procs]

    def call(self, fn, *args, **kwargs):
        """Run child.<fn>(*args, **kwargs) in the worker and return its result."""
        name = fn if isinstance(fn, str) else fn.__name__
        if self._pool is None:
            self._start()
        fut = self._pool.submit(child.dispatch, name, args, kwargs)
        try:
            return fut.result(timeout=self.CALL_TIMEOUT)
        except BrokenProcessPool:
            hung = False
        except concurrent.futures.TimeoutError:
            hung = True
        # Outside the except blocks: the report is ours, not a chained traceback.
        codes = self._discard(kill=hung)
        if hung:
            pytest.fail(f"child hung in {name} for {self.CALL_TIMEOUT} s and was killed",
                        pytrace=False)
        pytest.fail(f"child crashed (segfault?) in {name}: exit codes {codes}; "
                    f"a new child serves the next test", pytrace=False)

    def run(self, source, **params):
        """Run a snippet in the worker (see child.run); returns its ``result``."""
        return self.call("run", textwrap.dedent(source), **params)

    def eval(self, expr, **params):
        return self.call("evaluate", expr, **params)

    def command(self, name, *args, **options):
        return self.call("command", name, args, **options)

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None


@pytest.fixture(scope="session")
def kx():
    worker = Worker()
    yield worker
    worker.close()


_MARK = "@@result@@"
_FOREIGN_MARK = "@@foreign@@"
_PRELUDE = f"""\
import atexit, sys
sys.path.insert(0, {TESTS_DIR!r})
import child

def report(value):
    sys.stdout.write("\\n{_MARK}" + ascii(value) + "\\n")
    sys.stdout.flush()

@atexit.register
def _report_foreign():
    if child.FOREIGN is not None:
        sys.__stdout__.write("\\n{_FOREIGN_MARK}" + ascii(child.FOREIGN) + "\\n")
        sys.__stdout__.flush()
"""


def skip_if_foreign(address):
    """Skip when an import took an announcement that none of ours sent."""
    if address is not None:
        pytest.skip(f"a foreign announcement from {tuple(address)} reached the import: a box "
                    f"or another program announces to UDP 59188 here; run the suite in a "
                    f"network namespace of its own (./dev test does where it can)")


def foreign_in(stdout):
    """The foreign sender a fresh interpreter reported, or None."""
    for line in stdout.splitlines():
        if line.startswith(_FOREIGN_MARK):
            return ast.literal_eval(line[len(_FOREIGN_MARK):])
    return None


def _fresh(code, timeout=60):
    """Run code in a new interpreter; it calls report(value) exactly once.

    ``child.import_korvax()`` is the way to import the module there.
    """
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    proc = subprocess.run(
        [sys.executable, "-c", _PRELUDE + textwrap.dedent(code)],
        capture_output=True, text=True, encoding="utf-8", timeout=timeout, env=env)
    skip_if_foreign(foreign_in(proc.stdout))
    if proc.returncode != 0:
        pytest.fail(f"fresh interpreter exited with {proc.returncode}:\n"
                    f"{proc.stdout}\n{proc.stderr}", pytrace=False)
    found = [line[len(_MARK):] for line in proc.stdout.splitlines()
             if line.startswith(_MARK)]
    assert len(found) == 1, proc.stdout + proc.stderr
    return ast.literal_eval(found[0])


@pytest.fixture
def fresh():
    return _fresh


@pytest.fixture(autouse=True)
def _never_imported_here():
    yield
    assert "KORVAX" not in sys.modules, "the test process imported KORVAX"


@pytest.fixture
def box(korvax_box):
    """The plugin's korvax_box: on 127.0.0.1, a free port, not announcing, check()ed at
    teardown."""
    return korvax_box


@pytest.fixture
def make_box():
    """make_box(**options): a SimulatedBox like korvax_box with `options`, not started
    (``with make_box(...) as b:`` starts it); each is closed and check()ed at teardown."""
    from korvax_sim import SimulatedBox

    made = []

    def make(**options):
        made.append(SimulatedBox("127.0.0.1", 0, announce=False, **options))
        return made[-1]
    yield make
    for b in made:
        b.close()
    for b in made:
        b.check()


@pytest.fixture
def no_gc():
    """No cyclic collection meanwhile: a gc callback of another library (hypothesis has
    one) runs Python code, and a KeyboardInterrupt landing there is swallowed."""
    import gc

    gc.disable()
    yield
    gc.enable()
