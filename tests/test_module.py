"""Module life cycle, each case in a fresh interpreter."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

from korvax_sim.handle import port_turn

# A small check, run after each scenario, that the module still commands.
_WORKS = """
def works(m):
    h = m.korvax("127.0.0.1", "X")
    h.sock = r = child.FakeSink(h)
    h.S_Mouse(1, 2)
    return [d for d, _ in r.sent] == [b"KX-LNK=mouse:move,1,2"]
"""


def test_repeated_imports_give_the_same_module(fresh):
    got = fresh(_WORKS + """
import importlib, io, sys
m = child.import_korvax()
k = m.korvax
sys.stdout = out = io.StringIO()
import KORVAX as again
same_import = again is m
del sys.modules["KORVAX"]
import KORVAX as after_del
same_after_del = after_del is m and sys.modules["KORVAX"] is m
reloaded = importlib.reload(sys.modules["KORVAX"])
sys.stdout = sys.__stdout__
report({
    # No second discovery: it would print its progress lines again.
    "printed": out.getvalue(),
    "import": same_import,
    "after-del": same_after_del,
    "reload": reloaded is m,
    # Nothing ran again: the class is the one made by the first import.
    "same-class": m.korvax is k and vars(m)["korvax"] is k,
    "works": works(m),
})
""")
    assert got == {"printed": "", "import": True, "after-del": True, "reload": True,
                   "same-class": True, "works": True}


def test_second_interpreter_is_refused(fresh):
    got = fresh(_WORKS + """
m = child.import_korvax()
if sys.version_info >= (3, 13):
    # Renamed in 3.13; a failure there is returned as a snapshot, not raised.
    import _interpreters as interpreters
    iid = interpreters.create("legacy")
    try:
        failed = interpreters.run_string(iid, "import KORVAX")
        failure = None if failed is None else failed.formatted
    finally:
        interpreters.destroy(iid)
else:
    import _xxsubinterpreters as interpreters
    iid = interpreters.create(isolated=False)
    try:
        interpreters.run_string(iid, "import KORVAX")
        failure = None
    except interpreters.RunFailedError as e:
        failure = str(e)
    finally:
        interpreters.destroy(iid)
import KORVAX as again
report({"failure": failure, "same": again is m, "works": works(m)})
""")
    assert got["failure"] is not None
    assert "ImportError" in got["failure"]
    assert ("Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in got["failure"]
    assert (got["same"], got["works"]) == (True, True)


# An embedding program: the interpreter initialised, given the script,
# finalised, twice over in one process.
EMBED_C = r"""
#include <Python.h>
int main(int argc, char** argv) {
    for (int round = 1; round < argc; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[round]) != 0) return 3;
        if (Py_FinalizeEx() < 0) return 4;
    }
    return 0;
}
"""

# Imports KORVAX with an announcement fed, without the box's package (its
# imports bring in _datetime, which the interpreter cannot load twice into
# one process), and reports the outcome in one line.
EMBEDDED_IMPORT = """
import _thread, socket, sys, time
{before}
def feed(done):
    bad = []
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    while s.getsockname()[1] in (59180, 59188):  # never the box's ports
        bad.append(s)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
    deadline = time.monotonic() + 15
    while not stop and time.monotonic() < deadline:
        s.sendto(b'{{"cid": "E1", "LAN": "127.0.0.1"}}', ("127.0.0.1", 59188))
        time.sleep(0.005)
    for each in [s, *bad]:
        each.close()
    done.release()
stop, done = [], _thread.allocate_lock()
done.acquire()
_thread.start_new_thread(feed, (done,))
try:
    import KORVAX
    print("@@", "module", KORVAX.korvax is not None and KORVAX.korvax.__name__, flush=True)
except BaseException as exc:
    print("@@", type(exc).__name__, exc, flush=True)
stop.append(True)
done.acquire()  # the thread must be gone before the interpreter is
"""


@pytest.fixture(scope="module")
def embedding(tmp_path_factory):
    """An embedding program built against this interpreter, or a skip."""
    # LDVERSION carries a debug build's "d": its config names the debug libpython.
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_config_var("VERSION")
    config = os.path.join(sysconfig.get_config_var("BINDIR") or "", f"python{version}-config")
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")[:1]
    if not os.path.exists(config) or not compiler or not shutil.which(compiler[0]):
        pytest.skip(f"needs a C compiler and {config} to build an embedding program")
    flags = subprocess.run([config, "--cflags", "--ldflags", "--embed"], capture_output=True,
                           text=True, check=True).stdout.split()
    libdir = sysconfig.get_config_var("LIBDIR")
    work = tmp_path_factory.mktemp("embed")
    (work / "embed.c").write_text(EMBED_C)
    program = work / "embed"
    built = subprocess.run([*compiler, str(work / "embed.c"), "-o", str(program), *flags,
                            f"-Wl,-rpath,{libdir}"], capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"could not build an embedding program: {built.stderr[-500:]}")
    return program


@pytest.mark.parametrize("first", [
    "",
    "sys.modules['json'] = None  # this import fails",
], ids=["after-an-import", "after-a-failed-import"])
def test_an_interpreter_initialised_again_is_refused(embedding, first):
    # The second interpreter gets the first one's ID again, but nothing the
    # first one made survives it: a clear ImportError, not the first module
    # cleared by finalisation (with korvax None).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               PYTHONIOENCODING="utf-8")
    with port_turn():
        proc = subprocess.run([str(embedding), EMBEDDED_IMPORT.format(before=first),
                               EMBEDDED_IMPORT.format(before="")],
                              capture_output=True, text=True, encoding="utf-8", env=env,
                              timeout=60)
    outcomes = [line[3:] for line in proc.stdout.splitlines() if line.startswith("@@ ")]
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert outcomes == [
        "module korvax" if not first else
        "ModuleNotFoundError import of json halted; None in sys.modules",
        "ImportError Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
    ], proc.stdout + proc.stderr


@pytest.mark.parametrize("breakage,repair,exc", [
    ("sys.modules['json'] = None", "del sys.modules['json']",
     ("ModuleNotFoundError", "import of json halted; None in sys.modules")),
    ("sys.modules['socket'] = None", "del sys.modules['socket']",
     ("ModuleNotFoundError", "import of socket halted; None in sys.modules")),
    ("saved_print = builtins.print; del builtins.print", "builtins.print = saved_print",
     ("NameError", "name 'print' is not defined")),
], ids=["json", "socket", "print"])
def test_failed_import_leaves_nothing_and_can_be_retried(fresh, breakage, repair, exc):
    got = fresh(_WORKS + f"""
import builtins, sys
{breakage}
entries = []
try:
    child.import_korvax()
    failure = None
except Exception as e:
    failure = (type(e).__name__, str(e))
    tb = e.__traceback__
    while tb:
        entries.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
left = "KORVAX" in sys.modules
{repair}
m = child.import_korvax()
report({{"failure": failure, "init-entries": entries.count("init KORVAX"),
        "left-behind": left, "works": works(m), "socket": m.socket is sys.modules["socket"]}})
""")
    assert got == {"failure": exc, "init-entries": 1, "left-behind": False, "works": True,
                   "socket": True}


def test_registered_under_the_bare_name_whatever_the_import_used(fresh):
    # Loaded as a submodule of some package: that full name is the module's
    # __name__, and sys.modules also holds it under "KORVAX".
    got = fresh(_WORKS + """
import importlib.util, sys, types
found = importlib.util.find_spec("KORVAX")
sys.modules["pkg"] = types.ModuleType("pkg")
spec = importlib.util.spec_from_file_location("pkg.KORVAX", found.origin)

def load():
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return m

m = child.import_korvax(load)
report({"name": m.__name__, "package": m.__package__, "file": m.__file__ == found.origin,
        "bare": sys.modules.get("KORVAX") is m, "works": works(m)})
""")
    assert got == {"name": "pkg.KORVAX", "package": "pkg", "file": True, "bare": True,
                   "works": True}
