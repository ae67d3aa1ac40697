"""Import KORVAX next to a simulated box and aim a handle at it.

Importing the module binds UDP 59188 (one socket per network namespace can)
and waits for a box to announce itself. import_korvax() makes that safe with
many processes at once, as pytest-xdist workers and process pools run:

- it takes turns: one import at a time per network namespace, among all the
  processes that use it, by a lock file (``fcntl.flock``, ``msvcrt.locking``
  on Windows); two namespaces never wait on each other;
- during its turn it announces a box to itself on loopback, so the import
  returns at once instead of waiting for a real announcement;
- a port held by a program that does not take turns is waited for a bounded
  time, then reported: the port, and that another program listens there.

Our own sockets stay off the box's ports (bind_off_box_ports), so none of
them can be the one that holds 59188.
"""

import contextlib
import errno
import importlib
import io
import json
import os
import socket
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from types import ModuleType
from typing import TYPE_CHECKING

from .ports import ANNOUNCE_PORT, ID_PREFIX, LOOPBACK, bind_off_box_ports

if TYPE_CHECKING:
    from KORVAX import korvax

# Often: the import takes the first datagram after its bind, and every import
# waits for it while the others wait for their turn.
FEED_EVERY = 0.005
FEED_LIMIT = 15.0
# Longest wait for our turn: each turn is one import, which returns at once
# with its announcement fed (at most FEED_LIMIT if the feed is lost).
TURN_WAIT = 60.0
# Longest wait for a program that does not take turns to let go of the port:
# a plain `import KORVAX` holds it for up to about 10 s.
BIND_WAIT = 15.0
POLL = 0.02


# --- taking turns ---------------------------------------------------------------

def _namespace() -> str:
    # The port belongs to the network namespace; Linux names it by an inode.
    try:
        return str(os.stat("/proc/self/ns/net").st_ino)
    except OSError:
        return "host"


def lock_path() -> str:
    """The lock file of this network namespace's turns at UDP 59188."""
    return os.path.join(_lock_dir(), f"korvax-{ANNOUNCE_PORT}-{_namespace()}.lock")


def _lock_dir() -> str:
    # /tmp is the one directory every user of a POSIX machine shares; a
    # per-user TMPDIR would hide one user's turn from another.
    if os.name == "posix" and os.path.isdir("/tmp") and os.access("/tmp", os.W_OK | os.X_OK):
        return "/tmp"
    return tempfile.gettempdir()


def _open_lock(path: str) -> int:
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    except PermissionError:
        # Another user's file: flock needs no write access.
        return os.open(path, os.O_RDONLY)
    if sys.platform != "win32":
        with contextlib.suppress(OSError):
            os.fchmod(fd, 0o666)  # others may take turns too (fails harmlessly if not ours)
    return fd


if sys.platform == "win32":
    import msvcrt

    def _try_lock(fd: int) -> bool:
        os.lseek(fd, 0, os.SEEK_SET)
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True

    def _unlock(fd: int) -> None:
        os.lseek(fd, 0, os.SEEK_SET)
        msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
else:
    import fcntl

    def _try_lock(fd: int) -> bool:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def _unlock(fd: int) -> None:
        fcntl.flock(fd, fcntl.LOCK_UN)


# Threads of one process take turns here first: a second lock of the same file
# from the same process would wait for the first, on Windows and Linux alike.
_in_process = threading.Lock()
# A thread that holds the turn already (an import inside a turn) goes on.
_holder = threading.local()


def _take(path: str, deadline: float, timeout: float) -> int | None:
    """The lock file's descriptor, locked; None where no lock file can be had."""
    try:
        fd = _open_lock(path)
    except OSError:
        return None  # a read-only temporary directory: the bind retry still guards
    try:
        while True:
            try:
                if _try_lock(fd):
                    return fd
            except OSError:
                os.close(fd)  # a file system without locks: as above
                return None
            if time.monotonic() >= deadline:
                raise TimeoutError(
                    f"waited {timeout:g} s for the turn at UDP port {ANNOUNCE_PORT}: "
                    f"another process importing KORVAX holds {path}")
            time.sleep(POLL)
    except BaseException:
        os.close(fd)
        raise


@contextlib.contextmanager
def port_turn(timeout: float | None = None) -> Iterator[None]:
    """Hold this network namespace's turn at UDP 59188 for the block.

    Raises TimeoutError naming the lock file if the turn does not come
    within `timeout` seconds (TURN_WAIT unless given).
    """
    if getattr(_holder, "turns", 0):
        _holder.turns += 1
        try:
            yield
        finally:
            _holder.turns -= 1
        return
    timeout = TURN_WAIT if timeout is None else timeout
    deadline = time.monotonic() + timeout
    if not _in_process.acquire(timeout=max(timeout, 0)):
        raise TimeoutError(f"waited {timeout:g} s for another thread of this process "
                           f"importing KORVAX")
    try:
        fd = _take(lock_path(), deadline, timeout)
        _holder.turns = 1
        try:
            yield
        finally:
            _holder.turns = 0
            if fd is not None:
                try:
                    _unlock(fd)
                finally:
                    os.close(fd)
    finally:
        _in_process.release()


# --- the import ---------------------------------------------------------------------

def _in_use(exc: OSError) -> bool:
    codes = {errno.EADDRINUSE, 10048}  # 10048: WSAEADDRINUSE
    return exc.errno in codes or getattr(exc, "winerror", None) in codes


def _port_free() -> bool:
    # The module's own bind, tried first: our feed must not reach a program
    # that holds the port, and a free port is the common case.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("", ANNOUNCE_PORT))
        except OSError as exc:
            if _in_use(exc):
                return False
            raise
    return True


def _feed(sender: socket.socket, message: bytes, stop: threading.Event) -> None:
    # Until the import returns: datagrams sent before it listens are lost.
    deadline = time.monotonic() + FEED_LIMIT
    with sender:
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                sender.sendto(message, (LOOPBACK, ANNOUNCE_PORT))
            except OSError:
                pass  # nobody listening yet
            stop.wait(FEED_EVERY)


def _import_fed(message: bytes, quiet: bool) -> ModuleType:
    stop = threading.Event()
    feeder = threading.Thread(target=_feed, args=(bind_off_box_ports(), message, stop),
                              name="korvax-announce-feed", daemon=True)
    out = io.StringIO() if quiet else None
    feeder.start()
    try:
        with contextlib.redirect_stdout(out) if out is not None else contextlib.nullcontext():
            return importlib.import_module("KORVAX")
    finally:
        stop.set()
        feeder.join(5)


def _import_when_free(message: bytes, quiet: bool) -> ModuleType:
    deadline = time.monotonic() + BIND_WAIT
    last: OSError | None = None
    while True:
        if "KORVAX" in sys.modules:  # another thread's import finished meanwhile
            return sys.modules["KORVAX"]
        if _port_free():
            try:
                return _import_fed(message, quiet)
            except OSError as exc:
                if not _in_use(exc):
                    raise
                last = exc  # taken between the probe and the import
        if time.monotonic() >= deadline:
            raise OSError(errno.EADDRINUSE,
                          f"UDP port {ANNOUNCE_PORT} is held by another program that is "
                          f"listening for the box's announcement; it must let go of the port "
                          f"before KORVAX can be imported (waited {BIND_WAIT:g} s)") from last
        time.sleep(POLL * 5)


def import_korvax(cid: str = "SIM1", *, lan: str = LOOPBACK, quiet: bool = False) -> ModuleType:
    """The KORVAX module, imported with a box `cid` at `lan` announced meanwhile.

    Imports in other processes using this function on the machine (in the
    same network namespace) wait their turn; `quiet` keeps the discovery's
    lines off sys.stdout (of every thread, for the length of the import).
    """
    if "KORVAX" in sys.modules:
        return sys.modules["KORVAX"]
    message = json.dumps({"cid": cid, "LAN": lan}).encode()
    with port_turn():
        return _import_when_free(message, quiet)


def handle_for(address: tuple[str, int], cid: str = "SIM1") -> "korvax":
    """A KORVAX handle whose commands go to `address` (a box's address)."""
    kx = import_korvax(cid)
    h: korvax = kx.korvax(LOOPBACK, ID_PREFIX + cid)
    h.broadcast_addr = (address[0], address[1])
    return h
