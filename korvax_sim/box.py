"""The simulated box: takes command datagrams on UDP and announces itself.

SimulatedBox puts the parts together along the data: a Receiver (receiver.py:
the socket and its loop) hands each datagram to one sink, which decodes it, applies it to
the BoxState, adds it to the Journal (what expectations read) and queues it
for the Output (log and record), which never holds up receiving.
"""

from __future__ import annotations

import json
import os
import socket
import sys
import threading
import time
from collections.abc import Callable
from types import TracebackType
from typing import IO, TYPE_CHECKING

from .arrival import Event, MalformedDatagram
from .clock import clock
from .grammar import VERBS, Command, Malformed, decode
from .journal import ExpectationFailed, Journal
from .keys import key_refusal
from .output import (
    ERRORS_KEPT,
    EVENT,
    OVERHEAD,
    REFUSAL,
    LogTarget,
    Output,
    malformed_line,
    refusal_item,
)
from .ports import ANNOUNCE_PORT, COMMAND_PORT, LOOPBACK, Address, bind_off_box_ports
from .receiver import Receiver
from .record import RECORD_SHOWN, event_json, header_json, malformed_json
from .state import DEFAULT_SCREEN, BoxState, Snapshot

if TYPE_CHECKING:
    from .view import ViewServer

# Unknown keys a strict box looks for near names for, at most, a second; and
# the refusals of the latest kept, so a key sent again costs nothing.
SUGGESTIONS = 20
SUGGESTED_KEPT = 64
# The key commands that name a key.
KEYED = frozenset(v.verb for v in VERBS.values() if v.shape == "key")

__all__ = ["SimulatedBox", "Receiver", "Event", "MalformedDatagram", "ExpectationFailed",
           "clock", "event_json", "malformed_json", "malformed_line", "LogTarget"]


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
        self._announcer: socket.socket | None = None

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
            if self.announce:
                # Its own socket, never read: on some systems an ICMP "port
                # unreachable" for an earlier send surfaces on the next
                # receive of the same socket.
                self._announcer = bind_off_box_ports("")
            receiver = Receiver(self.host, self.port, self._sink(), self._ended,
                                self._state.note_drops)
            self._state.kernel_drops = receiver.kernel_drops
            output = self._output
            self._state.output_dropped = lambda: output.dropped
            self.address = receiver.address
            self.rcvbuf = receiver.rcvbuf
            if self.view_port is not None:
                from .view import ViewServer
                self.view = ViewServer(self._state.view, self.view_bind, self.view_port)
        except BaseException:
            if receiver is not None:
                receiver.close(0)
            if self._announcer is not None:
                self._announcer.close()
                self._announcer = None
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
                if len(self._output.errors) < ERRORS_KEPT:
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

        getsizeof = sys.getsizeof
        # A box told to take commands where it announces (--port 59188) gets
        # its own announcements: those are not refusals.
        own = (self._message(), self._announcer.getsockname()[1]) \
            if self._announcer is not None else None

        # The nearest names of an unknown key cost a search (about 0.4 ms): at
        # most SUGGESTIONS a second are searched, the latest few kept for repeats.
        suggested: dict[object, str] = {}
        window = [0, 0]  # the second, searches in it

        def strict_refusal(cmd: Command, t: float) -> str | None:
            if cmd.verb not in KEYED:
                return None  # typed text, or the release of all keys
            key = cmd.values[0]
            reason = suggested.get(key)
            if reason is not None:
                return reason
            if window[0] != int(t):
                window[0], window[1] = int(t), 0
            suggest = window[1] < SUGGESTIONS
            reason = key_refusal(cmd, suggest=suggest)
            if reason is not None and suggest:
                window[1] += 1
                if len(suggested) >= SUGGESTED_KEPT:
                    del suggested[next(iter(suggested))]
                suggested[key] = reason
            return reason

        def refuse(t: float, data: bytes, source: Address, reason: str) -> None:
            if own is not None and source[1] == own[1] and data == own[0]:
                return
            m = MalformedDatagram(t, source, data, reason)
            note_malformed(reason, data, t)
            if add_malformed is not None:
                add_malformed(m)
            if puts:
                # The queue keeps no more of it than a line shows.
                item = refusal_item(m, RECORD_SHOWN)
                size = getsizeof(item[0].data) + OVERHEAD
                for put in puts:
                    put(REFUSAL, item, size)

        def take(data: bytes, source: Address) -> None:
            t = now()
            try:
                cmd = decode(data)
            except Malformed as exc:
                refuse(t, data, source, exc.reason)
                return
            if strict and cmd.family == "key":
                reason = strict_refusal(cmd, t)
                if reason is not None:
                    refuse(t, data, source, reason)
                    return
            ev = Event(t, source, cmd)
            # Applied first, then published: whatever expect() returns is in state.
            apply(cmd, t)
            if add_event is not None:
                add_event(ev)
            if puts:
                # Counted as held: a text of wide characters takes up to four
                # bytes each, and a key or typed text is kept a second time as the value.
                size = getsizeof(cmd.text) + OVERHEAD
                if cmd.family == "key" and cmd.values and type(cmd.values[0]) is str:
                    size += getsizeof(cmd.values[0])
                for put in puts:
                    put(EVENT, ev, size)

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

        At most ERRORS_KEPT (16) output errors are kept; output_failed counts the lines lost.
        """
        failure = self._receiver_failure
        return ([failure] if failure is not None else []) + list(self._output.errors)

    @property
    def output_dropped(self) -> int:
        """Log and record lines dropped because their output could not keep up."""
        return self._output.dropped

    @property
    def kernel_drops(self) -> int | None:
        """Datagrams the kernel dropped for a full receive buffer (None: not countable here)."""
        return self._state.kernel_drops

    @property
    def log_dropped(self) -> int:
        return self._output.log.dropped if self._output.log is not None else 0

    @property
    def record_dropped(self) -> int:
        return self._output.record.dropped if self._output.record is not None else 0

    @property
    def lost(self) -> bool:
        """Whether anything sent to the box or by it went missing: the kernel's drops or output."""
        return bool(self.kernel_drops) or self._output.lost

    @property
    def output_stuck(self) -> bool:
        """Whether an output's writer is still caught in a write after close()."""
        return any(w.stuck for w in self._output.writers)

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

    # What a test reads; the Journal says what each does.

    def wait_for(self, count: int, timeout: float = 5.0) -> list[Event]:
        __tracebackhide__ = True
        return self._journal.wait_for(count, timeout)

    def expect(self, count: int = 1, timeout: float = 5.0) -> list[Event]:
        __tracebackhide__ = True
        return self._journal.expect(count, timeout)

    def expect_text(self, data: bytes, timeout: float = 5.0) -> Event:
        __tracebackhide__ = True
        return self._journal.expect_text(data, timeout)

    def expect_no_more(self, within: float = 0.05) -> None:
        __tracebackhide__ = True
        self._journal.expect_no_more(within)

    def clear(self) -> None:
        self._journal.clear()

    wait_for.__doc__ = Journal.wait_for.__doc__
    expect.__doc__ = Journal.expect.__doc__
    expect_text.__doc__ = Journal.expect_text.__doc__
    expect_no_more.__doc__ = Journal.expect_no_more.__doc__
    clear.__doc__ = Journal.clear.__doc__

    # --- threads ------------------------------------------------------------

    def _message(self) -> bytes:
        return json.dumps({"cid": self.cid, "LAN": self.lan}).encode()

    def _announce(self) -> None:
        message = self._message()
        assert self._announcer is not None
        with self._announcer as s:
            while not self._stop.is_set():
                try:
                    s.sendto(message, self.announce_to)
                except OSError:
                    pass  # nobody listening yet, or the network is down
                self._stop.wait(self.interval)
        self._announcer = None
