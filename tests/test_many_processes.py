"""Many processes importing KORVAX at once: pytest-xdist, process pools,
imports that take turns, a port held by another program, a foreign box.

Importing binds UDP 59188, which one socket per network namespace can hold;
korvax_sim.handle.import_korvax (the fixtures, korvax_kit.connect) takes
turns by a lock file of the namespace. This process never imports KORVAX: it
may hold the turn itself, and the imports run in children.
"""

import concurrent.futures
import errno
import multiprocessing
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

import pool_workers
from korvax_sim import SimulatedBox, turns
from korvax_sim.ports import BOX_PORTS, bind_off_box_ports
from korvax_sim.turns import lock_path, port_turn

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRESS = ["设备初始化...", "请您耐心等待5到10秒..."]


def run_python(code, *, prefix=(), timeout=120, **popen):
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, encoding="utf-8", timeout=timeout,
                          env=dict(os.environ, PYTHONIOENCODING="utf-8"), **popen)


# --- pytest-xdist ---------------------------------------------------------------

XDIST_TESTS = """
    import pytest

    @pytest.mark.parametrize("n", range(10))
    def test_fixtures_in_a_worker(korvax_device, korvax_box, n):
        korvax_device.S_Mouse(n, -n)
        [ev] = korvax_box.expect()
        assert ev.command.values == (n, -n)
"""


def test_fixtures_under_xdist(tmp_path):
    pytest.importorskip("xdist")
    (tmp_path / "test_user.py").write_text(textwrap.dedent(XDIST_TESTS), encoding="utf-8")
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "4",
         "test_user.py"], capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "10 passed" in proc.stdout


# --- process pools --------------------------------------------------------------

WORKERS, SENDS = 8, 50


def _all_arrived(box, workers, sends):
    events = box.expect(workers * sends, timeout=30)
    got = sorted(e.command.values for e in events)
    assert got == sorted((w, i) for w in range(workers) for i in range(sends))
    box.expect_no_more()


def test_eight_spawn_workers_connect_at_once():
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(WORKERS)
    with SimulatedBox(port=0, announce=False) as box, \
            concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=ctx,
                                                   initializer=pool_workers.init,
                                                   initargs=(barrier,)) as pool:
        futures = [pool.submit(pool_workers.send_through_connect, box.address, w, SENDS)
                   for w in range(WORKERS)]
        results = [f.result(timeout=180) for f in futures]
        _all_arrived(box, WORKERS, SENDS)
    assert len({r["pid"] for r in results}) == WORKERS
    assert [(r["IP"], r["UUID"]) for r in results] == [
        ("127.0.0.1", f"KXDV7R2M450W{w}") for w in range(WORKERS)]
    print("seconds to a handle:", sorted(round(r["took"], 3) for r in results))


def test_multiprocessing_pool_of_spawn_workers():
    ctx = multiprocessing.get_context("spawn")
    with SimulatedBox(port=0, announce=False) as box, ctx.Pool(4) as pool:
        tasks = [(box.address, w, SENDS) for w in range(WORKERS)]
        results = pool.starmap_async(pool_workers.send_through_connect, tasks).get(timeout=180)
        _all_arrived(box, WORKERS, SENDS)
    assert 1 <= len({r["pid"] for r in results}) <= 4


# --- connect --------------------------------------------------------------------------

CONNECT = """
    import contextlib, io, sys
    from korvax_kit import connect
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        h = connect("192.168.1.50", "KXDV7R2M450A1", verbose={verbose})
    cfg = sys.modules["KORVAX"].korvaxcfg
    print(repr((out.getvalue().splitlines(), h.IP, h.UUID, h.broadcast_addr,
                getattr(cfg, "KXIP", None), getattr(cfg, "ID", None),
                connect("10.0.0.9", "Z").UUID)))
"""


@pytest.mark.parametrize("verbose,lines", [
    pytest.param(False, [], id="quiet"),
    pytest.param(True, PROGRESS + ["设备IP地址: 192.168.1.50", "设备ID编码: KXDV7R2M450A1"],
                 id="verbose"),
])
def test_connect_announces_the_given_box_to_itself(verbose, lines):
    proc = run_python(CONNECT.format(verbose=verbose))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    got = eval(proc.stdout)
    # A foreign announcement changes korvaxcfg only; the handle is the one asked for.
    assert got[1:4] == ("192.168.1.50", "KXDV7R2M450A1", ("192.168.1.50", 59180))
    assert got[6] == "Z"  # imported once: the second handle prints nothing either way
    if got[4:6] == ("192.168.1.50", "KXDV7R2M450A1"):
        assert got[0] == lines


@pytest.mark.parametrize("args", [pytest.param((None, "A1"), id="ip"),
                                  pytest.param(("127.0.0.1", b"A1"), id="device-id")])
def test_connect_refuses_what_is_not_text(args):
    from korvax_kit import connect
    with pytest.raises(TypeError, match=r"connect\(\) takes the box's IP and device ID as str"):
        connect(*args)


# --- taking turns -------------------------------------------------------------------------

# Imports in a child, reporting the first time it finds the turn taken.
WAITER = """
    import sys
    from korvax_sim import handle, turns
    turns.TURN_WAIT = {wait}
    try_lock = turns._try_lock
    def announcing(fd, said=[]):
        got = try_lock(fd)
        if not got and not said:
            said.append(print("waiting", flush=True))
        return got
    turns._try_lock = announcing
    try:
        handle.import_korvax("W1", quiet=True)
        print("imported", flush=True)
    except TimeoutError as exc:
        print("TimeoutError:", exc, flush=True)
"""


def _waiter(wait, prefix=()):
    return subprocess.Popen([*prefix, sys.executable, "-c", textwrap.dedent(WAITER.format(
        wait=wait))], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        encoding="utf-8")


def test_an_import_waits_for_the_turn_and_goes_on_when_it_comes():
    with port_turn():
        proc = _waiter(120)
        try:
            assert proc.stdout.readline() == "waiting\n"
        except BaseException:
            proc.kill()
            raise
    out, err = proc.communicate(timeout=120)
    assert out == "imported\n", err


def test_a_turn_that_never_comes_ends_in_a_timeout_naming_the_lock():
    with port_turn():
        out, err = _waiter(0.2).communicate(timeout=120)
    assert out.splitlines() == ["waiting", f"TimeoutError: waited 0.2 s for the turn at UDP "
                                f"port 59188: another process importing KORVAX holds "
                                f"{lock_path()}"], err


def _namespace_prefix():
    if shutil.which("unshare") is None or not os.path.exists("/proc/self/ns/net"):
        return None
    for prefix in (["unshare", "-n"], ["unshare", "-rn"]):
        if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return None


def test_another_network_namespace_does_not_wait():
    prefix = _namespace_prefix()
    if prefix is None:
        pytest.skip("no network namespace can be made here")
    # Its own loopback comes up first; the import there must not wait for ours.
    up = [*prefix, "sh", "-c", 'ip link set lo up 2>/dev/null; exec "$@"', "sh"]
    with port_turn():
        out, err = _waiter(30, prefix=up).communicate(timeout=120)
    assert out == "imported\n", err


def test_a_turn_within_a_turn_goes_on():
    with port_turn(), port_turn(timeout=0):
        pass
    with port_turn(timeout=0):  # released at the end of the outer one
        pass


@pytest.mark.parametrize("step", ["_open_lock", "_try_lock"])
def test_no_lock_to_be_had_means_no_turns_not_a_failure(monkeypatch, step):
    # A read-only temporary directory, a file system without locks.
    def refuse(*args):
        raise OSError(errno.ENOLCK, "no locks here")

    monkeypatch.setattr(turns, step, refuse)
    fds = os.listdir("/proc/self/fd") if os.path.isdir("/proc/self/fd") else None
    with port_turn(timeout=0):
        pass
    if fds is not None:
        assert len(os.listdir("/proc/self/fd")) == len(fds)


# --- the port held by another program --------------------------------------------------

HELD = """
    import errno, socket, threading
    from korvax_sim import handle
    handle.BIND_WAIT = {wait}
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("", 59188))
    holder.setblocking(False)
    probed = threading.Event()
    port_free = handle._port_free
    def probing():
        free = port_free()
        if not free:
            probed.set()
        return free
    handle._port_free = probing
    def let_go():
        probed.wait(60)
        try:
            holder.recv(4096)
            got = "our feed reached the holder"
        except BlockingIOError:
            got = "nothing"
        print("holder got", got, flush=True)
        holder.close()
    if {release}:
        threading.Thread(target=let_go).start()
    try:
        handle.import_korvax("H1", quiet=True)
        print("imported", flush=True)
    except OSError as exc:
        print(exc.errno == errno.EADDRINUSE, exc, type(exc.__cause__).__name__, flush=True)
"""


def test_a_port_let_go_is_retried():
    proc = run_python(HELD.format(wait=60, release=True))
    assert proc.stdout.splitlines() == ["holder got nothing", "imported"], proc.stderr


def test_a_port_kept_fails_naming_the_port_and_the_holder():
    proc = run_python(HELD.format(wait=0.3, release=False))
    assert proc.stdout.splitlines() == [
        f"True [Errno {errno.EADDRINUSE}] UDP port 59188 is held "
        "by another program that is listening for the box's announcement; it must let go of "
        "the port before KORVAX can be imported (waited 0.3 s) NoneType"], proc.stderr


# --- our sockets off the box's ports --------------------------------------------------------

def _port_of_socket():
    with bind_off_box_ports() as s:
        return s.getsockname()[1]


def _port_of_a_box():
    # A box on port 0, as the fixtures make them: its receiver, wake-up and
    # announcer sockets all bind ephemeral ports.
    with SimulatedBox("127.0.0.1", 0, announce_to=("127.0.0.1", 9), interval=0.01) as box:
        return box.address[1]


@pytest.mark.parametrize("bound", [_port_of_socket, _port_of_a_box], ids=["socket", "box"])
def test_ephemeral_sockets_stay_off_the_box_ports(monkeypatch, bound):
    # The operating system hands out 59188 and then 59180 first, as it may.
    handed = iter(sorted(BOX_PORTS, reverse=True))
    real = socket.socket

    class Handing(real):
        def bind(self, address):
            port = next(handed, 0) if address[1] == 0 else address[1]
            return super().bind((address[0], port))

    monkeypatch.setattr(socket, "socket", Handing)
    try:
        port = bound()
    except OSError as exc:
        pytest.skip(f"a box port is in use here: {exc}")
    assert port not in BOX_PORTS
    monkeypatch.undo()
    for port in BOX_PORTS:  # the refused ones were closed
        with real(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", port))


# --- a foreign announcer beside the suite ---------------------------------------------------

def test_discovery_tests_skip_on_a_foreign_announcement():
    stop = threading.Event()

    def announce():
        with bind_off_box_ports() as s:
            for _ in range(10_000):  # bounded: ten minutes at most
                if stop.wait(0.05):
                    break
                try:
                    s.sendto(b"hello", ("127.0.0.1", 59188))
                except OSError:
                    pass  # nobody listening yet

    announcer = threading.Thread(target=announce, daemon=True)
    announcer.start()
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
             "tests/test_discovery.py"], capture_output=True, text=True, encoding="utf-8",
            timeout=600, cwd=ROOT)
    finally:
        stop.set()
        announcer.join(10)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # At least the no-box case skips: the stranger speaks during its ten seconds.
    assert "a foreign announcement from ('127.0.0.1'," in proc.stdout, proc.stdout
