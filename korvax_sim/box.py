"""The simulated box: takes command datagrams on UDP and announces itself."""

from __future__ import annotations

import json
import os
import select
import socket
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, NamedTuple

from .grammar import Command, Malformed, decode, int_text, meaning
from .keys import key_refusal
from .safe import show_bytes
from .state import DEFAULT_SCREEN, BoxState, Snapshot

if TYPE_CHECKING:
    from .view import ViewServer

COMMAND_PORT = 59180
ANNOUNCE_PORT = 59188
LOOPBACK = "127.0.0.1"
RCVBUF_WANTED = 8 << 20
# How often an idle receiver looks at the stop flag.
IDLE_POLL = 0.1
# Under steady load the record file is still flushed this often.
FLUSH_EVERY = 256
# How often a waiting expect() looks for new events.
WAIT_POLL = 0.002
# At most this many arrivals are listed in a failed expectation's message.
SHOWN = 20

Address = tuple[str, int]
LogTarget = Callable[[str], object] | IO[str] | None


class Event(NamedTuple):
    """One decoded datagram (a tuple: made once per datagram, so kept cheap)."""
    time: float
    source: Address
    command: Command


@dataclass(frozen=True, slots=True)
class MalformedDatagram:
    """A datagram the box refused, with the reason."""
    time: float
    source: Address
    data: bytes
    reason: str


class ExpectationFailed(AssertionError):
    """An expect...() call that did not get what it waited for.

    The message lists what did arrive in the window: decoded events and
    malformed datagrams with their reasons. ``events`` and ``malformed``
    hold the same as objects.
    """

    def __init__(self, message: str, events: list[Event],
                 malformed: list[MalformedDatagram]) -> None:
        super().__init__(message)
        self.events = events
        self.malformed = malformed


_second: tuple[int | None, str] = (None, "")  # one tuple, so threads see a matching pair


def clock(t: float) -> str:
    """HH:MM:SS.ffffff of a time.time() value, local time."""
    global _second
    whole = int(t)
    known, text = _second
    if known != whole:
        text = time.strftime("%H:%M:%S", time.localtime(whole))
        _second = (whole, text)
    return f"{text}.{int((t - whole) * 1e6):06d}"


def _json_values(values: tuple[Any, ...]) -> str:
    # Built by hand: json.dumps refuses ints beyond the interpreter's digit limit.
    return "[" + ",".join(int_text(v) if isinstance(v, int) else json.dumps(v, ensure_ascii=False)
                          for v in values) + "]"


def event_json(ev: Event) -> str:
    c = ev.command
    source = json.dumps(list(ev.source))
    values = _json_values(c.values)
    text = json.dumps(c.text, ensure_ascii=False)
    return (f'{{"time": {ev.time!r}, "source": {source}, "family": "{c.family}", '
            f'"verb": "{c.verb}", "values": {values}, "text": {text}}}')


def malformed_json(m: MalformedDatagram) -> str:
    return json.dumps({"time": m.time, "source": list(m.source),
                       "malformed": show_bytes(m.data, 1 << 16), "reason": m.reason},
                      ensure_ascii=False)


def malformed_line(m: MalformedDatagram) -> str:
    return (f"{clock(m.time)} malformed from {m.source[0]}:{m.source[1]} ({m.reason}): "
            f"{show_bytes(m.data)}")


def _writer(log: LogTarget) -> Callable[[str], object] | None:
    """One-line-at-a-time output from a callable or a text file."""
    if log is None or callable(log):
        return log
    out = log

    def write(line: str) -> None:
        out.write(line + "\n")
        out.flush()
    return write


def _arrivals(events: list[Event], malformed: list[MalformedDatagram]) -> str:
    """What came in, oldest first, one line each."""
    rows: list[tuple[float, str]] = [
        (e.time, f"  {clock(e.time)} {show_bytes(e.command.text.encode())}  "
                 f"({meaning(e.command)})") for e in events]
    rows += [(m.time, f"  {clock(m.time)} malformed {show_bytes(m.data)}  ({m.reason})")
             for m in malformed]
    if not rows:
        return "nothing arrived"
    rows.sort(key=lambda r: r[0])
    more = len(rows) - SHOWN
    lines = [r[1] for r in rows[:SHOWN]]
    if more > 0:
        lines.append(f"  ... and {more} more")
    return "arrived:\n" + "\n".join(lines)


class SimulatedBox:
    """A box on (host, port) that decodes every datagram it gets.

    Use as a context manager; events, malformed, state, expect and wait_for
    can be read from any thread while it runs.
    """

    def __init__(self, host: str = LOOPBACK, port: int = COMMAND_PORT, *, announce: bool = True,
                 announce_to: Address = (LOOPBACK, ANNOUNCE_PORT), interval: float = 0.25,
                 cid: str = "SIM1", lan: str | None = None, log: LogTarget = None,
                 record: str | os.PathLike[str] | IO[str] | None = None, keep: bool = True,
                 screen: tuple[int, int] = DEFAULT_SCREEN, view: int | None = None,
                 view_bind: str = LOOPBACK, strict_keys: bool = False) -> None:
        self.host = host
        self.port = port
        self.announce = announce
        self.announce_to: Address = (announce_to[0], announce_to[1])
        self.interval = interval
        self.cid = cid
        self.lan = host if lan is None else lan
        # keep=False: count only (state), for long runs where the lists would grow without end.
        self.keep = keep
        self.events: list[Event] = []
        self.malformed: list[MalformedDatagram] = []
        self.errors: list[Exception] = []  # exceptions from log/record output; the box goes on
        self.address: Address | None = None
        self.rcvbuf: int | None = None
        self.started: float | None = None
        self.stopped: float | None = None
        self.view_port = view
        self.view_bind = view_bind
        self.view: ViewServer | None = None
        # Key datagrams whose key is not in korvax_sim.keys are refused as malformed.
        self.strict_keys = strict_keys
        self._log = _writer(log)
        self._record_arg = record
        self._record: IO[str] | None = None
        self._own_record = False
        self._state = BoxState(screen, trail=view is not None)
        self._stop = threading.Event()
        self._sock: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        # Where expect() goes on from: events and malformed datagrams already taken.
        self._cursor = 0
        self._malformed_cursor = 0

    # --- life cycle ---------------------------------------------------------

    def __enter__(self) -> SimulatedBox:
        self.start()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def start(self) -> SimulatedBox:
        if self._sock is not None:
            raise RuntimeError("box already started")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF_WANTED)
            except OSError:
                pass  # keep the default buffer
            sock.bind((self.host, self.port))
            sock.setblocking(False)
            self.rcvbuf = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
            name = sock.getsockname()
            self.address = (name[0], name[1])
            if isinstance(self._record_arg, (str, os.PathLike)):
                self._record = open(self._record_arg, "a", encoding="utf-8")
                self._own_record = True
            else:
                self._record = self._record_arg
            if self.view_port is not None:
                from .view import ViewServer
                self.view = ViewServer(self, self.view_bind, self.view_port)
        except BaseException:
            sock.close()
            if self._own_record and self._record is not None:
                self._record.close()
                self._record = None
            raise
        self._sock = sock
        self._stop.clear()
        self.started = time.time()
        self._threads = [threading.Thread(target=self._receive, name="korvax-sim-receiver",
                                          daemon=True)]
        if self.announce:
            self._threads.append(threading.Thread(target=self._announce,
                                                  name="korvax-sim-announcer", daemon=True))
        for t in self._threads:
            t.start()
        if self.view is not None:
            self.view.start()
        return self

    def close(self, timeout: float = 5.0) -> None:
        if self._sock is None:
            return
        if self.view is not None:
            self.view.close()
        self._stop.set()
        self._wake()
        # The receiver stops at the wake-up, having taken everything sent
        # before it, or at its first idle poll: however busy the machine, it
        # gets `timeout` for that.
        for t in self._threads:
            t.join(timeout)
        # A sender that never pauses, with the wake-up dropped for a full
        # buffer: closing the socket under the receiver ends its loop.
        self._sock.close()
        for t in self._threads:
            t.join(timeout)
        self._threads = []
        self._sock = None
        self.stopped = time.time()
        if self._record is not None:
            try:
                self._record.flush()
            except (OSError, ValueError):
                pass
            if self._own_record:
                self._record.close()
            self._record = None

    def _wake(self) -> None:
        # Lets the receiver see the stop flag now rather than at its next poll.
        assert self.address is not None
        host, port = self.address
        if host in ("0.0.0.0", ""):
            host = LOOPBACK
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"", (host, port))
        except OSError:
            pass  # the poll time-out still ends the loop

    # --- reading ------------------------------------------------------------

    @property
    def state(self) -> Snapshot:
        """What the box holds now; it already includes every event in `events`."""
        return self._state.snapshot()

    @property
    def elapsed(self) -> float:
        if self.started is None:
            return 0.0
        return (self.stopped or time.time()) - self.started

    def _need_events(self) -> None:
        if not self.keep:
            raise RuntimeError("this box keeps no events (keep=False)")

    def wait_for(self, count: int, timeout: float = 5.0) -> list[Event]:
        """The first `count` events the box ever got; TimeoutError if they are not in by then.

        For "the next events" in a test, use expect().
        """
        self._need_events()
        deadline = time.monotonic() + timeout
        while len(self.events) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{len(self.events)} of {count} events after {timeout} s")
            time.sleep(min(WAIT_POLL, left))
        return self.events[:count]

    def expect(self, count: int = 1, timeout: float = 5.0) -> list[Event]:
        """The next `count` events, after those taken by earlier expect calls.

        Raises ExpectationFailed (an AssertionError) if they are not in
        within `timeout` seconds, listing what did arrive meanwhile.
        """
        self._need_events()
        if type(count) is not int or count < 1:
            raise ValueError(f"count must be an int of at least 1, got {count!r}")
        want = self._cursor + count
        deadline = time.monotonic() + timeout
        while len(self.events) < want:
            left = deadline - time.monotonic()
            if left <= 0:
                got, bad = self._since()
                raise ExpectationFailed(
                    f"expected {count} event{'s' if count > 1 else ''} within {timeout} s, "
                    f"got {len(got)}; {_arrivals(got, bad)}", got, bad)
            time.sleep(min(WAIT_POLL, left))
        taken = self.events[self._cursor:want]
        self._cursor = want
        self._malformed_cursor = len(self.malformed)
        return taken

    def expect_text(self, data: bytes, timeout: float = 5.0) -> Event:
        """The next event, which must be exactly the datagram `data`."""
        if type(data) is not bytes:
            raise TypeError(f"expect_text takes bytes, got {type(data).__name__}")
        bad_before = self._malformed_cursor
        [ev] = self.expect(1, timeout)
        got = ev.command.text.encode()
        if got != data:
            bad = self.malformed[bad_before:]
            raise ExpectationFailed(
                f"expected {show_bytes(data)}, got {show_bytes(got)}; "
                f"{_arrivals([ev], bad)}", [ev], bad)
        return ev

    def expect_no_more(self, within: float = 0.05) -> None:
        """Nothing more arrives within `within` seconds, not even a malformed datagram."""
        self._need_events()
        deadline = time.monotonic() + within
        while (left := deadline - time.monotonic()) > 0:
            if len(self.events) > self._cursor or len(self.malformed) > self._malformed_cursor:
                break
            time.sleep(min(WAIT_POLL, left))
        got, bad = self._since()
        if got or bad:
            raise ExpectationFailed(
                f"expected nothing more within {within} s; {_arrivals(got, bad)}", got, bad)

    def clear(self) -> None:
        """Moves the expect cursor to now: what came in so far is not expected."""
        self._need_events()
        self._cursor = len(self.events)
        self._malformed_cursor = len(self.malformed)

    def _since(self) -> tuple[list[Event], list[MalformedDatagram]]:
        return self.events[self._cursor:], self.malformed[self._malformed_cursor:]

    # --- threads ------------------------------------------------------------

    def _announce(self) -> None:
        message = json.dumps({"cid": self.cid, "LAN": self.lan}).encode()
        # A socket of its own that is never read: on some systems an ICMP
        # "port unreachable" for an earlier send surfaces on the next receive
        # of the same socket.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not self._stop.is_set():
                try:
                    s.sendto(message, self.announce_to)
                except OSError:
                    pass  # nobody listening yet, or the network is down
                self._stop.wait(self.interval)

    def _receive(self) -> None:
        sock = self._sock
        assert sock is not None
        stop = self._stop
        recv = sock.recvfrom
        keep = self.events.append if self.keep else None
        apply = self._state.apply
        log = self._log
        record = self._record
        now = time.time
        strict = self.strict_keys
        pending = 0
        while True:
            try:
                data, source = recv(65536)
            except BlockingIOError:
                if stop.is_set():
                    break  # stopping and nothing left to take
                if pending:
                    self._flush()
                    pending = 0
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
            try:
                ev = Event(now(), source, decode(data))
            except Malformed as exc:
                self._take_malformed(now(), source, data, exc.reason)
                continue
            if strict and ev.command.family == "key":
                refused = key_refusal(ev.command)
                if refused is not None:
                    self._take_malformed(ev.time, source, data, refused)
                    continue
            # Applied first, then published: whatever expect() returns is in state.
            apply(ev.command)
            if keep is not None:
                keep(ev)
            if log is not None or record is not None:
                try:
                    if log is not None:
                        log(f"{clock(ev.time)} {meaning(ev.command)}")
                    if record is not None:
                        record.write(event_json(ev) + "\n")
                        pending += 1
                        if pending >= FLUSH_EVERY:
                            self._flush()
                            pending = 0
                except Exception as exc:
                    self.errors.append(exc)
        self._flush()

    def _take_malformed(self, t: float, source: Address, data: bytes, reason: str) -> None:
        m = MalformedDatagram(t, source, data, reason)
        self._state.note_malformed(reason, data)
        if self.keep:
            self.malformed.append(m)
        try:
            if self._log is not None:
                self._log(malformed_line(m))
            if self._record is not None:
                self._record.write(malformed_json(m) + "\n")
                self._record.flush()
        except Exception as exc:
            self.errors.append(exc)

    def _flush(self) -> None:
        if self._record is not None:
            try:
                self._record.flush()
            except Exception as exc:
                self.errors.append(exc)
