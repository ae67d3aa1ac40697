"""Tools that import KORVAX to look, or to carry a handle, never wait for a box.

Process pools rebuild a pickled handle in their workers; an editor's jedi,
IPython's import completer and pydoc import the module to read it. Each
runs in a child process of its own (this process never imports KORVAX); the
bounds on time below only catch the ten-second wait of a discovery.
"""

import json
import os
import subprocess
import sys
import time

import pytest

from korvax_sim.turns import port_turn

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS_DIR)
PROGRESS = "设备初始化..."
# Far below the discovery's ten seconds, far above what the import takes.
NO_WAIT = 5.0


def run_script(path, timeout=240):
    env = dict(os.environ, PYTHONIOENCODING="utf-8",
               PYTHONPATH=os.pathsep.join([ROOT, TESTS_DIR]))
    return subprocess.run([sys.executable, str(path)], capture_output=True, text=True,
                          encoding="utf-8", timeout=timeout, env=env, cwd=ROOT)


def result_of(proc):
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


# --- process pools ---------------------------------------------------------------------

# A user's script: a handle made in the parent goes to each task by pickle.
# With `main_imports` it imports KORVAX at its top, so every spawn child runs
# that import again while multiprocessing re-runs the script for its names.
POOL_SCRIPT = """
import concurrent.futures, json, multiprocessing, sys
import pool_workers
from korvax_sim import SimulatedBox
from korvax_sim.handle import handle_for, import_korvax

if __name__ == "__main__":
    import_korvax(quiet=True)  # the parent's own, fed and in turn
if {main_imports}:
    import KORVAX  # noqa: F401

TASKS = 32


def main():
    ctx = multiprocessing.get_context({method!r})
    start = dict(initializer=pool_workers.meet, initargs=(ctx.Barrier(8), ctx.Barrier(8)))
    with SimulatedBox(port=0, announce=False) as box:
        h = handle_for(box.address)
        if {api!r} == "submit":
            with concurrent.futures.ProcessPoolExecutor(8, mp_context=ctx, **start) as pool:
                futures = [pool.submit(pool_workers.use, h, i) for i in range(TASKS)]
                results = [f.result(timeout=120) for f in futures]
        else:
            with ctx.Pool(8, **start) as pool:
                tasks = [(h, i) for i in range(TASKS)]
                results = pool.starmap_async(pool_workers.use, tasks).get(timeout=120)
        events = box.expect(TASKS, timeout=30)
        box.expect_no_more()
    print(json.dumps({{"results": results, "box": list(box.address),
                      "values": sorted(list(e.command.values) for e in events)}}))


if __name__ == "__main__":
    main()
"""


@pytest.mark.parametrize("main_imports", [False, True], ids=["handle-imports", "main-imports"])
@pytest.mark.parametrize("api", ["submit", "starmap"])
@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_a_handle_crosses_into_pool_workers(tmp_path, method, api, main_imports):
    if method not in __import__("multiprocessing").get_all_start_methods():
        pytest.skip(f"no {method} here")
    script = tmp_path / "user_script.py"
    script.write_text(POOL_SCRIPT.format(method=method, api=api, main_imports=main_imports),
                      encoding="utf-8")
    proc = run_script(script)
    got = result_of(proc)
    assert PROGRESS not in proc.stdout  # not the parent's (quiet), nor any worker's
    assert got["values"] == [[i, 0] for i in range(32)]
    results = got["results"]
    assert len({r["pid"] for r in results}) == 8
    assert all(r["addr"] == got["box"] for r in results)
    # Each worker's import heard nothing: no port bound, no datagram taken.
    assert all(r["cfg"] == ["sock", "server_address"] for r in results)
    assert max(r["first"] for r in results) < NO_WAIT


# What pickles and what it becomes, in one process that imported KORVAX.
PICKLES = """
import copy, pickle, socket, sys, threading
KORVAX = child.import_korvax()

def shape(h):
    return {k: (type(v).__name__ if k == "sock" else v) for k, v in vars(h).items()}

h = KORVAX.korvax("127.0.0.1", "KXDV7R2M450P1")
h.broadcast_addr = ("127.0.0.1", 4321)
h.label = "left hand"
got = {}
back = pickle.loads(pickle.dumps(h))
got["socket"] = shape(back)
got["own-socket"] = back.sock is not h.sock and back.sock.getsockopt(
    socket.SOL_SOCKET, socket.SO_BROADCAST) == 1
got["copy"] = shape(copy.copy(h))
got["deepcopy"] = shape(copy.deepcopy(h))
h.sock = child.FakeSink()
back = pickle.loads(pickle.dumps(h))
back.KeyDown(65)
got["recorder"] = [shape(back), back.sock.sent, h.sock.sent]
got["copy-shares-sink"] = copy.copy(h).sock is h.sock
got["deepcopy-copies-sink"] = copy.deepcopy(h).sock is not h.sock

class Locked:
    def __init__(self):
        self.lock = threading.Lock()
    def sendto(self, data, address):
        return len(data)

h.sock = Locked()
try:
    pickle.dumps(h)
except TypeError as exc:
    got["refused"] = str(exc)
del h.sock
got["no-sock"] = shape(pickle.loads(pickle.dumps(h)))
report(got)
"""


def test_what_pickles_and_what_it_becomes(fresh):
    got = fresh(PICKLES)
    handle = {"IP": "127.0.0.1", "UUID": "KXDV7R2M450P1", "sock": "socket",
              "broadcast_addr": ("127.0.0.1", 4321), "label": "left hand"}
    assert got["socket"] == got["copy"] == got["deepcopy"] == handle
    assert got["own-socket"] is True
    shape, sent_there, sent_here = got["recorder"]
    assert shape == {**handle, "sock": "FakeSink"}
    assert (sent_there, sent_here) == ([(b"KX-LNK=key:down,65", ("127.0.0.1", 4321))], [])
    assert got["copy-shares-sink"] and got["deepcopy-copies-sink"]
    assert got["refused"].startswith(
        "a korvax handle pickles with its sock, and this one's sock (Locked) does not pickle "
        "(cannot pickle '_thread.lock' object): send the worker the IP and ID instead")
    assert got["no-sock"] == {k: v for k, v in handle.items() if k != "sock"}


# --- inspection tools ------------------------------------------------------------------

JEDI = """
import json, sys, time
import jedi
begun = time.monotonic()
names = [c.name for c in jedi.Script("import KORVAX\\nKORVAX.ko").complete(2, 9)]
took = time.monotonic() - begun
# The script's own bind, right after: jedi's process must not hold the port.
import socket
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.bind(("", 59188))
print(json.dumps({"names": names, "took": took}))
"""


def test_jedi_completes_without_a_discovery_and_leaves_the_port(tmp_path):
    pytest.importorskip("jedi")
    script = tmp_path / "complete.py"
    script.write_text(JEDI, encoding="utf-8")
    with port_turn():  # the port is ours meanwhile: no other import of the suite takes it
        got = result_of(run_script(script))
    assert got["names"] == ["korvax", "korvaxcfg"]
    assert got["took"] < NO_WAIT


IPYTHON = """
import contextlib, io, json, sys, time
from IPython.core.completerlib import module_completion
out = io.StringIO()
with contextlib.redirect_stdout(out):
    begun = time.monotonic()
    names = module_completion("from KORVAX import ")
    took = time.monotonic() - begun
    import KORVAX  # the same process, later: the module is already there
cfg = [n for n in vars(KORVAX.korvaxcfg) if not n.startswith("__")]
import child  # a box switched on afterwards, found by listening again
again = child.kit_discovery()
print(json.dumps({"names": sorted(names), "took": took, "printed": out.getvalue(),
                  "cfg": cfg, "sock-closed": KORVAX.korvaxcfg.sock.fileno() == -1,
                  "again": again["found"]}))
"""


def test_ipython_completes_without_a_discovery(tmp_path):
    pytest.importorskip("IPython")
    script = tmp_path / "complete.py"
    script.write_text(IPYTHON, encoding="utf-8")
    got = result_of(run_script(script))
    assert {"korvax", "korvaxcfg", "json", "socket"} <= set(got["names"])
    assert got["took"] < NO_WAIT
    assert got["printed"] == ""
    # A later import finds the module made: korvaxcfg heard nothing, and
    # korvax_kit.discover() is the way to listen again.
    assert got["cfg"] == ["sock", "server_address"] and got["sock-closed"]
    assert got["again"] == ["127.0.0.1", "KXDV7R2M450T1"]


def test_pydoc_documents_the_module_without_a_discovery():
    begun = time.monotonic()
    with port_turn():
        proc = subprocess.run([sys.executable, "-m", "pydoc", "KORVAX"], capture_output=True,
                              text=True, encoding="utf-8", timeout=120, cwd=ROOT,
                              env=dict(os.environ, PYTHONIOENCODING="utf-8", PAGER="cat"))
    took = time.monotonic() - begun
    assert proc.returncode == 0, proc.stderr
    assert "class korvaxcfg" in proc.stdout and PROGRESS not in proc.stdout
    assert took < NO_WAIT


# A script's own functions of those names, in modules of its own, are not the tools'.
LOOKALIKE = """
import json, sys, types
import child

def try_import():
    return child.discovery()

def rebuild_handle():
    return try_import()

got = rebuild_handle()
print(json.dumps({"lines": got["lines"], "names": got["names"]}))
"""


@pytest.mark.parametrize("module_name", ["__main__", "IPython.core.completerlib",
                                         "korvax_kit.pickling"])
def test_a_script_of_its_own_still_runs_the_discovery(tmp_path, module_name):
    script = tmp_path / "lookalike.py"
    # A module run under a tool's name is not that tool: sys.modules holds another.
    source = LOOKALIKE if module_name == "__main__" else (
        f"__name__ = {module_name!r}\n" + LOOKALIKE)
    script.write_text(source, encoding="utf-8")
    got = result_of(run_script(script))
    assert got["lines"][:2] == ["设备初始化...", "请您耐心等待5到10秒..."]
    assert "UUID" in got["names"]
