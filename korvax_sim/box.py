"""The simulated box: takes command datagrams on UDP and announces itself.

SimulatedBox puts the parts together along the data: a Receiver (the socket
and its loop) hands each datagram to one sink, which decodes it, applies it to
the BoxState, adds it to the Journal (what expectations read) and queues it
for the Output (log and record), which never holds up receiving.
"""

from __future__ import annotations

import json
import os
import select
import socket
import threading
import time
from collections.abc import Callable
from types import TracebackType
from typing import IO, TYPE_CHECKING

from .arrival import Event, MalformedDatagram
from .grammar import Malformed, decode
from .journal import ExpectationFailed, Journal
from .keys import key_refusal
from .output import (
    OVERHEAD,
    RECORD_SHOWN,
    LogTarget,
    Output,
    clock,
    event_json,
    header_json,
    malformed_json,
    malformed_line,
)
from .ports import ANNOUNCE_PORT, COMMAND_PORT, LOOPBACK, Address, bind_off_box_ports
from .state import DEFAULT_SCREEN, BoxState, Snapshot

if TYPE_CHECKING:
    from .view import ViewServer

__all__ = ["SimulatedBox", "Receiver", "Event", "MalformedDatagram", "ExpectationFailed",
           "clock", "event_json", "malformed_json", "malformed_line", "LogTarget"]

RCVBUF_WANTED = 8 << 20
# How often an idle receiver looks at the stop flag.
IDLE_POLL = 0.1

Sink = Callable[[bytes, Address], object]


class Receiver:
    """A bound UDP socket and the thread that hands each datagram to `sink`.

    close() takes every datagram sent before it (a wake-up datagram marks the
    end), then stops. `ended(failure)` is called once when the loop stops,
    with the exception that ended it or None.
    """

    def __init__(self, host: str, port: int, sink: Sink,
                 ended: Callable[[BaseException | None], object]) -> None:
        self._sink = sink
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
        recv = sock.recvfrom
        sink = self._sink
        while True:
            try:
                data, source = recv(65536)
            except BlockingIOError:
                if stop.is_set():
                    break  # stopping and nothing left to take
                try:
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
                break  # the wake-up: everything sent before close() is taken
            sink(data, source)


class SimulatedBox:
    """A box on (host, port) that decodes every datagram it gets.

    Use as a context manager; events, malformed, state, expect and wait_for
    can be read from any thread while it runs. check() raises again what
    went wrong in the box's own threads (a dead receiver, a failing output).
    """

    def __init__(self, host: str = LOOPBACK, port: int = COMMAND_PORT, *, announce: bool = True,
                 announce_to: Address = (LOOPBACK, ANNOUNCE_PORT), interval: float = 0.25,
                 cid: str = "SIM1", lan: str | None = None, log: LogTarget = None,
                 record: str | os.PathLike[str] | IO[str] | None = None, keep: bool = True,
                 screen: tuple[int, int] = DEFAULT_SCREEN, view: int | None = None,
                 view_bind: str = LOOPBACK,
                 report: Callable[[str], object] | None = None,
                 strict_keys: bool = False) -> None:
        self.host = host
        self.port = port
        self.announce = announce
        self.announce_to: Address = (announce_to[0], announce_to[1])
        self.interval = interval
        self.cid = cid
        self.lan = host if lan is None else lan
        # keep=False: count only (state), for long runs where the lists would grow without end.
        self.keep = keep
        self.address: Address | None = None
        self.rcvbuf: int | None = None
        self.started: float | None = None
        self.stopped: float | None = None
        self.view_port = view
        self.view_bind = view_bind
        # Key datagrams whose key is not in korvax_sim.keys are refused as malformed.
        self.strict_keys = strict_keys
        self.view: ViewServer | None = None
        self._log_arg = log
        self._record_arg = record
        self._report = report
        self._own_record: IO[str] | None = None
        self._state = BoxState(screen, trail=view is not None)
        self._journal = Journal(keep)
        self._output = Output()
        self._receiver: Receiver | None = None
        self._receiver_failure: BaseException | None = None
        self._checked = 0  # errors already raised by check()
        self._stop = threading.Event()  # for the announcer
        self._threads: list[threading.Thread] = []

    # --- life cycle ---------------------------------------------------------

    def __enter__(self) -> SimulatedBox:
        self.start()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def start(self) -> SimulatedBox:
        if self._receiver is not None:
            raise RuntimeError("box already started")
        receiver: Receiver | None = None
        try:
            record: IO[str] | None
            path: str | None = None
            if isinstance(self._record_arg, (str, os.PathLike)):
                path = os.fspath(self._record_arg)
                record = self._own_record = open(path, "a", encoding="utf-8")
            else:
                record = self._record_arg
            self._output = Output(self._log_arg, record, record_path=path, report=self._report)
            receiver = Receiver(self.host, self.port, self._sink(), self._ended)
            self.address = receiver.address
            self.rcvbuf = receiver.rcvbuf
            if self.view_port is not None:
                from .view import ViewServer
                self.view = ViewServer(self._state.view, self.view_bind, self.view_port)
        except BaseException:
            if receiver is not None:
                receiver.close(0)
            self._close_record()
            raise
        self._receiver = receiver
        self._stop.clear()
        self.started = time.time()
        self._state.started = self.started
        self._output.start(header_json(self.started, self._state.screen))
        self._journal.begin()
        receiver.start()
        self._threads = []
        if self.announce:
            self._threads.append(threading.Thread(target=self._announce,
                                                  name="korvax-sim-announcer", daemon=True))
        for t in self._threads:
            t.start()
        if self.view is not None:
            self.view.start()
        return self

    def close(self, timeout: float = 5.0) -> None:
        """Takes every datagram sent before it, writes out what is queued, then stops."""
        receiver = self._receiver
        if receiver is None:
            return
        if self.view is not None:
            self.view.close()
        self._stop.set()
        receiver.close(timeout)
        for t in self._threads:
            t.join(timeout)
        self._threads = []
        self._receiver = None
        self.stopped = time.time()
        self._output.close(timeout)
        self._close_record()

    def _close_record(self) -> None:
        if self._own_record is not None:
            try:
                self._own_record.close()
            except (OSError, ValueError) as exc:
                # Its last flush failed: the output has said so already if it wrote anything.
                if len(self._output.errors) < 16:
                    self._output.errors.append(exc)
            self._own_record = None

    def check(self) -> None:
        """Raises the first error of the box's threads not raised yet (as pytest-httpserver does).

        A receiver that died, an output that failed: the box goes on (or has
        stopped) without telling the test, which calls this, as the
        korvax_box fixture does at teardown.
        """
        __tracebackhide__ = True
        errors = self.errors
        if len(errors) > self._checked:
            self._checked += 1
            raise errors[self._checked - 1]

    # --- the one place a datagram is taken or refused ----------------------

    def _sink(self) -> Callable[[bytes, Address], None]:
        # Everything it needs bound once: this runs for every datagram.
        apply = self._state.apply
        note_malformed = self._state.note_malformed
        journal = self._journal
        add_event = journal.add_event if self.keep else None
        add_malformed = journal.add_malformed if self.keep else None
        puts = tuple(w.put for w in self._output.writers)
        now = time.time
        strict = self.strict_keys

        def refuse(t: float, data: bytes, source: Address, reason: str) -> None:
            m = MalformedDatagram(t, source, data, reason)
            note_malformed(reason, data, t)
            if add_malformed is not None:
                add_malformed(m)
            for put in puts:
                put(m, min(len(data), RECORD_SHOWN) + OVERHEAD)

        def take(data: bytes, source: Address) -> None:
            t = now()
            try:
                cmd = decode(data)
            except Malformed as exc:
                refuse(t, data, source, exc.reason)
                return
            if strict and cmd.family == "key":
                reason = key_refusal(cmd)
                if reason is not None:
                    refuse(t, data, source, reason)
                    return
            ev = Event(t, source, cmd)
            # Applied first, then published: whatever expect() returns is in state.
            apply(cmd, t)
            if add_event is not None:
                add_event(ev)
            for put in puts:
                put(ev, len(cmd.text) + OVERHEAD)

        return take

    def _ended(self, failure: BaseException | None) -> None:
        self._receiver_failure = failure
        self._journal.end(failure)

    # --- reading ------------------------------------------------------------

    @property
    def state(self) -> Snapshot:
        """What the box holds now; it already includes every event in `events`."""
        return self._state.snapshot()

    @property
    def events(self) -> list[Event]:
        """Every decoded datagram, in order (empty with keep=False)."""
        return self._journal.events

    @property
    def malformed(self) -> list[MalformedDatagram]:
        """Every refused datagram, in order (empty with keep=False).

        The count, kept also with keep=False, is state.malformed_count.
        """
        return self._journal.malformed

    @property
    def errors(self) -> list[BaseException]:
        """What went wrong in the box's threads: the receiver's end, then output errors.

        At most 16 output errors are kept; output_failed counts the lines lost.
        """
        failure = self._receiver_failure
        return ([failure] if failure is not None else []) + list(self._output.errors)

    @property
    def output_dropped(self) -> int:
        """Log and record lines dropped because their output could not keep up."""
        return self._output.dropped

    @property
    def output_failed(self) -> int:
        """Log and record lines lost to a failing output."""
        return self._output.failed

    @property
    def output_lost(self) -> bool:
        """Whether any log or record output was lost (dropped, failed, or its file removed)."""
        return self._output.lost

    @property
    def record_removed(self) -> bool:
        """Whether the record's file was removed or replaced while the box ran."""
        return self._output.removed

    @property
    def elapsed(self) -> float:
        if self.started is None:
            return 0.0
        return (self.stopped or time.time()) - self.started

    def wait_for(self, count: int, timeout: float = 5.0) -> list[Event]:
        """The first `count` events the box ever got; TimeoutError if they are not in by then.

        For "the next events" in a test, use expect().
        """
        __tracebackhide__ = True
        return self._journal.wait_for(count, timeout)

    def expect(self, count: int = 1, timeout: float = 5.0) -> list[Event]:
        """The next `count` events, after those taken by earlier expect calls.

        Raises ExpectationFailed (an AssertionError) if they are not in
        within `timeout` seconds, listing what did arrive meanwhile.
        """
        __tracebackhide__ = True
        return self._journal.expect(count, timeout)

    def expect_text(self, data: bytes, timeout: float = 5.0) -> Event:
        """The next event, which must be exactly the datagram `data`."""
        __tracebackhide__ = True
        return self._journal.expect_text(data, timeout)

    def expect_no_more(self, within: float = 0.05) -> None:
        """Nothing more arrives within `within` seconds, not even a malformed datagram."""
        __tracebackhide__ = True
        self._journal.expect_no_more(within)

    def clear(self) -> None:
        """Moves the expect cursor to now: what came in so far is not expected."""
        self._journal.clear()

    # --- threads ------------------------------------------------------------

    def _announce(self) -> None:
        message = json.dumps({"cid": self.cid, "LAN": self.lan}).encode()
        # A socket of its own that is never read: on some systems an ICMP
        # "port unreachable" for an earlier send surfaces on the next receive
        # of the same socket.
        with bind_off_box_ports("") as s:
            while not self._stop.is_set():
                try:
                    s.sendto(message, self.announce_to)
                except OSError:
                    pass  # nobody listening yet, or the network is down
                self._stop.wait(self.interval)
