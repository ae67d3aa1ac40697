"""The simulated box: takes command datagrams on UDP and announces itself."""

import json
import os
import select
import socket
import threading
import time
from dataclasses import dataclass
from typing import NamedTuple

from .grammar import Malformed, decode, int_text, meaning
from .safe import show_bytes
from .state import BoxState

COMMAND_PORT = 59180
ANNOUNCE_PORT = 59188
LOOPBACK = "127.0.0.1"
RCVBUF_WANTED = 8 << 20
# How often an idle receiver looks at the stop flag.
IDLE_POLL = 0.1
# Under steady load the record file is still flushed this often.
FLUSH_EVERY = 256


class Event(NamedTuple):
    """One decoded datagram (a tuple: made once per datagram, so kept cheap)."""
    time: float
    source: tuple
    command: object


@dataclass(frozen=True, slots=True)
class MalformedDatagram:
    time: float
    source: tuple
    data: bytes
    reason: str


_second = (None, "")  # the last whole second formatted; one tuple, so threads see a matching pair


def clock(t):
    """HH:MM:SS.ffffff of a time.time() value, local time."""
    global _second
    whole = int(t)
    known, text = _second
    if known != whole:
        text = time.strftime("%H:%M:%S", time.localtime(whole))
        _second = (whole, text)
    return f"{text}.{int((t - whole) * 1e6):06d}"


def _json_values(values):
    # Built by hand: json.dumps refuses ints beyond the interpreter's digit limit.
    return "[" + ",".join(int_text(v) if isinstance(v, int) else json.dumps(v, ensure_ascii=False)
                          for v in values) + "]"


def event_json(ev):
    c = ev.command
    source = json.dumps(list(ev.source))
    values = _json_values(c.values)
    text = json.dumps(c.text, ensure_ascii=False)
    return (f'{{"time": {ev.time!r}, "source": {source}, "family": "{c.family}", '
            f'"verb": "{c.verb}", "values": {values}, "text": {text}}}')


def malformed_json(m):
    return json.dumps({"time": m.time, "source": list(m.source),
                       "malformed": show_bytes(m.data, 1 << 16), "reason": m.reason},
                      ensure_ascii=False)


def malformed_line(m):
    return (f"{clock(m.time)} malformed from {m.source[0]}:{m.source[1]} ({m.reason}): "
            f"{show_bytes(m.data)}")


def _writer(log):
    """One-line-at-a-time output from a callable or a text file."""
    if log is None or callable(log):
        return log

    def write(line):
        log.write(line + "\n")
        log.flush()
    return write


class SimulatedBox:
    """A box on (host, port) that decodes every datagram it gets.

    Use as a context manager; events, malformed, state and wait_for can be
    read from any thread while it runs.
    """

    def __init__(self, host=LOOPBACK, port=COMMAND_PORT, *, announce=True,
                 announce_to=(LOOPBACK, ANNOUNCE_PORT), interval=0.25, cid="SIM1",
                 lan=None, log=None, record=None, keep=True):
        self.host = host
        self.port = port
        self.announce = announce
        self.announce_to = tuple(announce_to)
        self.interval = interval
        self.cid = cid
        self.lan = host if lan is None else lan
        # keep=False: count only (state), for long runs where the lists would grow without end.
        self.keep = keep
        self.events = []
        self.malformed = []
        self.errors = []  # exceptions from log/record output; the box goes on
        self.address = None
        self.rcvbuf = None
        self.started = None
        self.stopped = None
        self._log = _writer(log)
        self._record_arg = record
        self._record = None
        self._own_record = False
        self._state = BoxState()
        self._stop = threading.Event()
        self._sock = None
        self._threads = []

    # --- life cycle ---------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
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
            self.address = sock.getsockname()[:2]
            if isinstance(self._record_arg, (str, os.PathLike)):
                self._record = open(self._record_arg, "a", encoding="utf-8")
                self._own_record = True
            else:
                self._record = self._record_arg
        except BaseException:
            sock.close()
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
        return self

    def close(self, timeout=5.0):
        if self._sock is None:
            return
        self._stop.set()
        self._wake()
        for t in self._threads:
            t.join(min(1.0, timeout))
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

    def _wake(self):
        # Lets the receiver see the stop flag now rather than at its next poll.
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
    def state(self):
        return self._state.snapshot()

    @property
    def elapsed(self):
        if self.started is None:
            return 0.0
        return (self.stopped or time.time()) - self.started

    def wait_for(self, count, timeout=5.0):
        """The first `count` events; TimeoutError if they are not in by then."""
        if not self.keep:
            raise RuntimeError("this box keeps no events (keep=False)")
        deadline = time.monotonic() + timeout
        while len(self.events) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{len(self.events)} of {count} events after {timeout} s")
            time.sleep(min(0.002, left))
        return self.events[:count]

    # --- threads ------------------------------------------------------------

    def _announce(self):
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

    def _receive(self):
        sock = self._sock
        stop = self._stop
        recv = sock.recvfrom
        keep = self.events.append if self.keep else None
        apply = self._state.apply
        log = self._log
        record = self._record
        now = time.time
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
            if keep is not None:
                keep(ev)
            apply(ev.command)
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

    def _take_malformed(self, t, source, data, reason):
        m = MalformedDatagram(t, source, data, reason)
        if self.keep:
            self.malformed.append(m)
        self._state.note_malformed()
        try:
            if self._log is not None:
                self._log(malformed_line(m))
            if self._record is not None:
                self._record.write(malformed_json(m) + "\n")
                self._record.flush()
        except Exception as exc:
            self.errors.append(exc)

    def _flush(self):
        if self._record is not None:
            try:
                self._record.flush()
            except Exception as exc:
                self.errors.append(exc)
