"""The box's socket and the thread that takes every datagram from it.

On Linux the kernel counts the datagrams it dropped for a full receive
buffer (SO_RXQ_OVFL) and hands the count along with the next datagram taken;
elsewhere that loss cannot be counted, and `kernel_drops` stays None.
"""

from __future__ import annotations

import select
import socket
import sys
import threading
from collections.abc import Callable

from .ports import LOOPBACK, Address, bind_off_box_ports

RCVBUF_WANTED = 8 << 20
# How often an idle receiver looks at the stop flag, and how long a stopping
# one waits for stragglers once its socket is empty.
IDLE_POLL = 0.1
LINGER = 0.02
# The option's number where the socket module does not name it (Linux's value).
SO_RXQ_OVFL: int | None = getattr(socket, "SO_RXQ_OVFL",
                                  40 if sys.platform.startswith("linux") else None)
DATAGRAM = 65536

Sink = Callable[[bytes, Address], object]
__all__ = ["Receiver", "Sink", "SO_RXQ_OVFL"]


class Receiver:
    """A bound UDP socket and the thread that hands each datagram to `sink`.

    close() takes every datagram sent before it (a wake-up datagram marks the
    end), then stops. `ended(failure)` is called once when the loop stops,
    with the exception that ended it or None. `kernel_drops`: the datagrams
    the kernel dropped for a full buffer so far, None where it cannot tell.
    """

    def __init__(self, host: str, port: int, sink: Sink,
                 ended: Callable[[BaseException | None], object],
                 drops: Callable[[int], object] | None = None) -> None:
        self._sink = sink
        self._drops = drops
        self._ended = ended
        self._stop = threading.Event()
        if port == 0:
            sock = bind_off_box_ports(host)
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF_WANTED)
            except OSError:
                pass  # keep the default buffer
            self.kernel_drops: int | None = None
            if SO_RXQ_OVFL is not None and hasattr(sock, "recvmsg"):
                try:
                    sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
                    self.kernel_drops = 0
                except OSError:
                    pass  # an older kernel: the drops are not counted
            if port != 0:
                sock.bind((host, port))
            sock.setblocking(False)
            self.rcvbuf: int = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
            name = sock.getsockname()
        except BaseException:
            sock.close()
            raise
        self.address: Address = (name[0], name[1])
        self._sock = sock
        self._thread = threading.Thread(target=self._run, name="korvax-sim-receiver",
                                        daemon=True)

    def start(self) -> None:
        self._thread.start()

    @property
    def alive(self) -> bool:
        return self._thread.is_alive()

    def close(self, timeout: float) -> None:
        self._stop.set()
        self._wake()
        # The receiver stops at the wake-up, having taken everything sent
        # before it, or at its first idle poll: however busy the machine, it
        # gets `timeout` for that.
        if self._thread.ident is not None:
            self._thread.join(timeout)
        # A sender that never pauses, with the wake-up dropped for a full
        # buffer: closing the socket under the receiver ends its loop.
        self._sock.close()
        if self._thread.ident is not None:
            self._thread.join(timeout)

    def _wake(self) -> None:
        # Lets the receiver see the stop flag now rather than at its next poll.
        host, port = self.address
        if host in ("0.0.0.0", ""):
            host = LOOPBACK
        try:
            with bind_off_box_ports("") as s:
                s.sendto(b"", (host, port))
        except OSError:
            pass  # the poll time-out still ends the loop

    def _run(self) -> None:
        failure: BaseException | None = None
        try:
            self._loop()
        except BaseException as exc:
            failure = exc
        finally:
            self._ended(failure)

    def _loop(self) -> None:
        sock = self._sock
        stop = self._stop
        sink = self._sink
        counted = self.kernel_drops is not None
        if counted:
            recvmsg = sock.recvmsg
            space = socket.CMSG_SPACE(4)
        else:
            recvfrom = sock.recvfrom
        while True:
            try:
                if counted:
                    data, ancillary, _, source = recvmsg(DATAGRAM, space)
                    if ancillary:  # only once the kernel has dropped some
                        self._note_drops(ancillary)
                else:
                    data, source = recvfrom(DATAGRAM)
            except BlockingIOError:
                try:
                    if stop.is_set():
                        # Stopping, nothing left: but what was sent just before
                        # close() may still be on its way (loopback hands
                        # datagrams over per CPU, so the wake-up can overtake
                        # them). A moment of quiet ends it.
                        if not select.select((sock,), (), (), LINGER)[0]:
                            break
                        continue
                    select.select((sock,), (), (), IDLE_POLL)
                except (OSError, ValueError):
                    if stop.is_set():
                        break  # closed under us by close()
                    raise
                continue
            except ConnectionResetError:
                continue  # an ICMP error for a packet this socket never sent
            except OSError:
                if stop.is_set():
                    break
                raise
            if not data and stop.is_set():
                continue  # the wake-up: what is still queued is taken, then the loop ends
            sink(data, source)

    def _note_drops(self, ancillary: list[tuple[int, int, bytes]]) -> None:
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(value) >= 4:
                # The socket's count since it was made (32 bits, native order).
                self.kernel_drops = count = int.from_bytes(value[:4], sys.byteorder)
                if self._drops is not None:
                    self._drops(count)
