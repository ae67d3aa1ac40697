"""Turns at UDP 59188: one import of KORVAX at a time per network namespace.

Importing KORVAX binds the port (one socket per network namespace can), so
the processes that import it through korvax_sim.handle take turns by a lock
file of the namespace (``fcntl.flock``, ``msvcrt.locking`` on Windows),
threads of one process by a lock first; two namespaces never wait on each
other, and a thread that holds the turn (an import inside a turn) goes on.
"""

import contextlib
import os
import sys
import tempfile
import threading
import time
from collections.abc import Iterator

from .ports import ANNOUNCE_PORT

# Longest wait for our turn: each turn is one import, which returns at once
# with its announcement fed (at most the feed's limit if the feed is lost).
TURN_WAIT = 60.0
POLL = 0.02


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
