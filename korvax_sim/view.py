"""The live view: one page that shows the box's screen, pointer, keys and text.

Served on 127.0.0.1 unless told otherwise. It only reads: GET of the page, its
two assets and /state (the box's state as JSON, under the same field names as
SimulatedBox.state, plus a "view" member with the recent trail, marks, events
and refused datagrams). Every request must name this server in its Host
header (127.0.0.1 or localhost with its own port), so a page of another site
cannot read it through a DNS name that points here; a request that a browser
marks as sent by another origin (Origin, Sec-Fetch-Site) is refused too.

The view shares the interpreter with the box's receiver, so it is one thread
that waits on all its sockets at once: a client slow to send or to read holds
no thread and stalls nobody. What each connection may cost is bounded:

- a whole request (line and headers, HEAD_BYTES at most, HEADERS lines at
  most) within REQUEST_TIME of the connection's start or of its last answer,
  else it is closed;
- an answer that makes no progress for IDLE is dropped with its connection;
- CONNECTIONS open at once; one more closes the oldest that has not sent a
  whole request yet (503 when all of them have);
- ACCEPT_RATE connections a second, each further request on a kept-alive
  one counted as one more; beyond, they wait in the system's queue. A
  connection whose request is refused (another host or site, a bad head) is
  given back at once: refusals are cheap, so another site's requests cannot
  use up the page's share. /state is built at most once each STATE_GAP;
- the thread's CPU time at most CPU_SHARE of one core, however the clients
  behave: beyond it the view pauses and they wait in the system's queues.
"""

from __future__ import annotations

import errno
import ipaddress
import json
import selectors
import socket
import threading
import time
import traceback
from collections import deque
from collections.abc import Callable
from importlib import resources
from typing import Any

from .grammar import int_text
from .ports import LOOPBACK
from .state import KEYS_HELD, TEXT_TAIL, Snapshot, snapshot_json
from .summary import short_name

Source = Callable[[], tuple[Snapshot, dict[str, Any]]]
"""What the view reads: a snapshot and the recent trail, marks, events and refusals."""

CONNECTIONS = 32  # open at once: the page needs one or two
REQUEST_TIME = 2.0  # seconds a connection has to send one whole request
IDLE = 2.0  # seconds an answer may make no progress
HEAD_BYTES = 16384  # a request's line and headers, in all (a browser sends about 1 KB)
HEADERS = 40  # header lines in one request (a browser sends about 15)
BACKOFF = 0.1  # seconds to pause accepting after accept() failed for want of resources
# Connections (and requests after a connection's first) per second, and at
# once after a quiet spell: a page takes about ten a second.
ACCEPT_RATE = 40.0
ACCEPT_BURST = 10
# /state answers are built at most once in this many seconds, so that however
# many clients poll, building them takes a bounded share of the interpreter
# from the receiver. Requests meanwhile wait and share the next answer, built
# after they arrived: never an older one.
STATE_GAP = 0.05
# Of one core, averaged: beyond it the view sleeps, whatever its clients do
# (refusals are not counted otherwise).
CPU_SHARE = 0.1
CPU_CREDIT = 0.05  # seconds of CPU the view may spend at once after a quiet spell
ACCEPTS = 16  # connections taken per turn of the loop
KEYS_SHOWN = KEYS_HELD  # keys /state lists by name; view.keys_held counts them all
TEXT_SHOWN = TEXT_TAIL  # characters of the typed text /state gives; text_length counts all
# accept() fails with these while the listening socket stays readable: retried
# at once, it would spin.
_STARVED = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})

_ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "/view.css": ("view.css", "text/css; charset=utf-8"),
}

_HEADERS = (
    b"Cache-Control: no-store\r\n"
    b"X-Content-Type-Options: nosniff\r\n"
    b"Referrer-Policy: no-referrer\r\n"
    b"X-Frame-Options: DENY\r\n"
    b"Cross-Origin-Resource-Policy: same-origin\r\n"
    b"Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    b"connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    b"frame-ancestors 'none'\r\n"
)

_REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
            408: "Request Timeout", 431: "Request Header Fields Too Large",
            501: "Not Implemented", 503: "Service Unavailable"}
_TEXT = "text/plain; charset=utf-8"
# A browser's own fetches and a typed address; everything else names another site.
_OWN_SITE = frozenset({"same-origin", "none"})


def _asset(name: str) -> bytes:
    return resources.files("korvax_sim").joinpath("page", name).read_bytes()


def state_json(seen: tuple[Snapshot, dict[str, Any]]) -> dict[str, Any]:
    """What /state serves of what a Source returned: bounded, whatever the box took.

    The keys are listed up to KEYS_SHOWN, each name shortened (view.keys_held
    counts them all); the text is its last TEXT_SHOWN characters (text_length
    counts all).
    """
    snap, recent = seen
    data = snapshot_json(snap)
    keys = data["keys"]
    data["keys"] = [short_name(k) if isinstance(k, str) else k for k in keys[:KEYS_SHOWN]]
    data["text"] = data["text"][-TEXT_SHOWN:]
    data["view"] = {**recent, "keys_held": len(keys)}
    return data


# JavaScript reads every JSON number as a double: beyond this, as text.
_EXACT = 2**53 - 1


def ints_as_text(data: Any) -> Any:
    """data with every int beyond a double's exact range written as a decimal string."""
    if type(data) is int:
        return data if -_EXACT <= data <= _EXACT else int_text(data)
    if isinstance(data, dict):
        return {k: ints_as_text(v) for k, v in data.items()}
    if isinstance(data, (list, tuple)):
        return [ints_as_text(v) for v in data]
    return data


def _host_ok(host: str | None, port: int, bound: str) -> bool:
    """Whether a Host header names this server (an address or localhost, its own port)."""
    if host is None:
        return False
    name, sep, given = host.rpartition(":")
    if not sep or given != str(port):
        return False
    if name in (LOOPBACK, "localhost"):
        return True
    if bound in (LOOPBACK, "localhost"):
        return False
    # Served elsewhere on purpose (--view-bind): any address literal, never a
    # DNS name, since a name is what rebinding turns into this address.
    try:
        ipaddress.ip_address(name.strip("[]"))
    except ValueError:
        return False
    return True


def _other_site(host: str, headers: dict[str, str]) -> bool:
    """Whether a browser says the request comes from a page of another origin."""
    origin = headers.get("origin")
    if origin is not None and origin != "http://" + host:
        return True
    site = headers.get("sec-fetch-site")
    return site is not None and site not in _OWN_SITE


class _Refused(Exception):
    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status
        self.text = text


class _Request:
    __slots__ = ("method", "path", "query", "headers", "keep", "arrived")

    def __init__(self, method: str, target: str, headers: dict[str, str], keep: bool,
                 arrived: float) -> None:
        self.method = method
        self.path, _, self.query = target.partition("?")
        self.headers = headers
        self.keep = keep
        self.arrived = arrived


def _parse(head: bytes, arrived: float) -> _Request:
    """A request's line and headers, checked; raises _Refused."""
    lines = head.split(b"\r\n")
    if len(lines) - 1 > HEADERS:
        raise _Refused(431, "too many header lines\n")
    parts = lines[0].split(b" ")
    if len(parts) != 3 or parts[2] not in (b"HTTP/1.0", b"HTTP/1.1"):
        raise _Refused(400, "not an HTTP/1.x request line\n")
    headers: dict[str, str] = {}
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep or not name or name != name.strip():
            raise _Refused(400, "a header line without a name\n")
        key = name.decode("latin-1").lower()
        if key in headers and key in ("host", "origin", "sec-fetch-site"):
            raise _Refused(400, f"two {key} headers\n")
        headers[key] = value.strip().decode("latin-1")
    method = parts[0].decode("latin-1")
    if method not in ("GET", "HEAD"):
        raise _Refused(501, "this server only reads: GET and HEAD\n")
    if "transfer-encoding" in headers or headers.get("content-length", "0") != "0":
        raise _Refused(400, "a request with a body\n")
    connection = headers.get("connection", "").lower()
    keep = "close" not in connection if parts[2] == b"HTTP/1.1" else "keep-alive" in connection
    return _Request(method, parts[1].decode("latin-1"), headers, keep, arrived)


def _answer(status: int, kind: str, length: int, keep: bool) -> bytes:
    return (f"HTTP/1.1 {status} {_REASONS[status]}\r\nServer: korvax-sim-view\r\n"
            f"Content-Type: {kind}\r\nContent-Length: {length}\r\n"
            f"Connection: {'keep-alive' if keep else 'close'}\r\n").encode() + _HEADERS + b"\r\n"


_BUSY = _answer(503, _TEXT, 0, False).replace(b"\r\n\r\n", b"\r\nRetry-After: 1\r\n\r\n", 1)


class _Conn:
    """One client: what it sent so far, or what is left to send it."""

    __slots__ = ("sock", "inbuf", "scanned", "out", "deadline", "reading", "keep", "started",
                 "events", "paid")

    def __init__(self, sock: socket.socket, now: float, deadline: float) -> None:
        self.sock = sock
        self.inbuf = bytearray()
        self.scanned = 0  # bytes of inbuf searched for the end of the head
        self.out: deque[memoryview] = deque()
        self.started = now
        self.deadline = deadline
        self.reading = True  # else: waiting for its answer, or being sent it
        self.keep = False
        self.events = 0  # what the selector waits for on it
        self.paid = False  # its next request was paid for when it was accepted


class ViewServer:
    """The page and /state of one box, on (host, port); port 0 picks a free one.

    `source` is called for each /state: it returns what BoxState.view() does.
    """

    def __init__(self, source: Source, host: str = LOOPBACK, port: int = 0, *,
                 connections: int = CONNECTIONS, idle: float = IDLE,
                 request_time: float = REQUEST_TIME) -> None:
        self.source = source
        self.host = host
        self.idle = idle
        self.request_time = request_time
        self.limit = connections
        self._assets = {path: (_asset(name), kind) for path, (name, kind) in _ASSETS.items()}
        self._listener = socket.create_server((host, port), family=socket.AF_INET, backlog=64)
        self._listener.setblocking(False)
        name = self._listener.getsockname()
        self.address: tuple[str, int] = (str(name[0]), int(name[1]))
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._listener, selectors.EVENT_READ, None)
        self._sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        self._accepting = True  # the listener is in the selector
        self._starved_until = 0.0  # accept() failed for want of resources: pause until then
        self._conns: dict[socket.socket, _Conn] = {}
        self._queue: deque[tuple[_Conn, _Request]] = deque()  # requests waiting for their turn
        self._tokens = float(ACCEPT_BURST)
        self._filled = time.monotonic()
        self._built_at = -STATE_GAP  # when the last /state was built
        self._state: dict[str, Any] | None = None
        self._bodies: dict[bool, bytes] = {}
        self._credit = CPU_CREDIT
        self._closing = threading.Event()
        self._thread: threading.Thread | None = None
        # Counters, for tests and benchmarks.
        self.handled = 0  # connections closed
        self.served = 0  # answers with content
        self.refused = 0  # requests refused, and connections closed before a whole request
        self.turned_away = 0  # connections closed to make room, or answered 503

    @property
    def url(self) -> str:
        host = LOOPBACK if self.host in ("0.0.0.0", "") else self.address[0]
        return f"http://{host}:{self.address[1]}/"

    @property
    def connections(self) -> int:
        """Connections open now."""
        return len(self._conns)

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="korvax-sim-view", daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._closing.set()
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None
        for conn in list(self._conns.values()):
            self._drop(conn)
        self._sel.close()
        for s in (self._listener, self._wake_r, self._wake_w):
            s.close()

    # --- the loop ------------------------------------------------------------------

    def _run(self) -> None:
        cpu, wall = time.thread_time(), time.monotonic()
        while not self._closing.is_set():
            try:
                self._turn()
            except Exception:  # a fault of the view, not of a client: shown, and the view goes on
                traceback.print_exc()
                self._closing.wait(BACKOFF)
            # The CPU bound: credit grows with the time that passes, and what the
            # loop used is taken from it; in debt, the loop sleeps it off.
            now_cpu, now = time.thread_time(), time.monotonic()
            self._credit = min(CPU_CREDIT, self._credit + (now - wall) * CPU_SHARE
                               - (now_cpu - cpu))
            if self._credit < 0:
                self._closing.wait(-self._credit / CPU_SHARE)
            cpu, wall = now_cpu, now

    def _turn(self) -> None:
        now = time.monotonic()
        self._refill(now)
        accept = now >= self._starved_until and self._tokens >= 1
        if accept != self._accepting:
            if accept:
                self._sel.register(self._listener, selectors.EVENT_READ, None)
            else:
                self._sel.unregister(self._listener)
            self._accepting = accept
        for key, mask in self._sel.select(self._timeout(now)):
            if key.data is None:
                self._accept()
            elif key.data == "wake":
                try:
                    self._wake_r.recv(64)
                except OSError:
                    pass
            else:
                conn: _Conn = key.data
                if conn.sock not in self._conns:
                    continue  # dropped earlier in this turn
                if mask & selectors.EVENT_READ and conn.reading:
                    self._read(conn)
                if mask & selectors.EVENT_WRITE and conn.sock in self._conns:
                    self._write(conn)
        now = time.monotonic()
        self._serve_queue(now)
        for conn in [c for c in self._conns.values() if c.deadline <= now]:
            if conn.reading:
                self.refused += 1
            self._drop(conn)

    def _timeout(self, now: float) -> float:
        times = [c.deadline for c in self._conns.values()]
        if not self._accepting:
            times.append(max(self._starved_until, now + self._token_wait()))
        if self._queue:
            times.append(now + self._wait_for_turn(now, *self._queue[0]))
        return max(0.0, min(times) - now) if times else 3600.0

    def _accept(self) -> None:
        for _ in range(ACCEPTS):
            self._refill(time.monotonic())
            if self._tokens < 1:
                return  # the rest wait in the system's queue
            try:
                sock, _ = self._listener.accept()
            except BlockingIOError:
                return
            except OSError as exc:
                if exc.errno in _STARVED:
                    self._starved_until = time.monotonic() + BACKOFF
                return
            self._tokens -= 1
            sock.setblocking(False)
            if len(self._conns) >= self.limit and not self._make_room():
                self.turned_away += 1
                try:
                    sock.send(_BUSY)
                except OSError:
                    pass
                sock.close()
                continue
            now = time.monotonic()
            conn = _Conn(sock, now, now + self.request_time)
            conn.paid = True
            self._conns[sock] = conn
            self._watch(conn, selectors.EVENT_READ)

    def _make_room(self) -> bool:
        """Closes the oldest connection that has not sent a whole request; False if none."""
        waiting = [c for c in self._conns.values() if c.reading]
        if not waiting:
            return False
        self.turned_away += 1
        self._drop(min(waiting, key=lambda c: c.started))
        return True

    def _drop(self, conn: _Conn) -> None:
        if self._conns.pop(conn.sock, None) is None:
            return
        self.handled += 1
        self._watch(conn, 0)
        conn.sock.close()

    def _watch(self, conn: _Conn, events: int) -> None:
        """Has the selector wait for `events` on the connection (0: nothing)."""
        if events == conn.events:
            return
        if not conn.events:
            self._sel.register(conn.sock, events, conn)
        elif not events:
            self._sel.unregister(conn.sock)
        else:
            self._sel.modify(conn.sock, events, conn)
        conn.events = events

    # --- one connection ------------------------------------------------------------

    def _read(self, conn: _Conn) -> None:
        try:
            data = conn.sock.recv(HEAD_BYTES + 4 - len(conn.inbuf))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            if conn.inbuf:
                self.refused += 1
            self._drop(conn)
            return
        conn.inbuf += data
        self._take_request(conn)

    def _take_request(self, conn: _Conn) -> None:
        """The next request of what the connection sent, if it is whole."""
        buf = conn.inbuf
        end = buf.find(b"\r\n\r\n", max(0, conn.scanned - 3))
        if end < 0:
            conn.scanned = len(buf)
            if len(buf) > HEAD_BYTES:
                self._refuse(conn, _Refused(431, "the request's head is too large\n"))
            return
        if end + 4 > HEAD_BYTES:
            self._refuse(conn, _Refused(431, "the request's head is too large\n"))
            return
        head = bytes(buf[:end])
        del buf[:end + 4]
        conn.scanned = 0
        conn.reading = False
        self._watch(conn, 0)  # what it sends next waits until it has its answer
        try:
            request = _parse(head, time.monotonic())
            host = request.headers.get("host")
            if not _host_ok(host, self.address[1], self.host):
                raise _Refused(403, "this server answers to 127.0.0.1 or localhost only\n")
            assert host is not None
            if _other_site(host, request.headers):
                raise _Refused(403, "this server answers its own page only\n")
        except _Refused as refusal:
            self._refuse(conn, refusal)
            return
        conn.keep = request.keep
        conn.deadline = request.arrived + self.request_time  # for its turn to come
        self._queue.append((conn, request))
        self._serve_queue(request.arrived)

    def _refuse(self, conn: _Conn, refusal: _Refused) -> None:
        # Answered at once and closed: a refusal costs little, and what its
        # connection took of the budget is given back.
        self.refused += 1
        if conn.paid:
            conn.paid = False
            self._tokens = min(float(ACCEPT_BURST), self._tokens + 1)
        body = refusal.text.encode()
        conn.reading = False
        conn.keep = False
        conn.inbuf.clear()
        self._send(conn, _answer(refusal.status, _TEXT, len(body), False), body)

    def _wait_for_turn(self, now: float, conn: _Conn, request: _Request) -> float:
        """Seconds until the request can be answered: paid for, and a /state new enough."""
        self._refill(now)
        wait = 0.0 if conn.paid else self._token_wait()
        if request.path == "/state" and self._built_at < request.arrived:
            wait = max(wait, self._built_at + STATE_GAP - now)
        return max(0.0, wait)

    def _token_wait(self) -> float:
        return 0.0 if self._tokens >= 1 else (1 - self._tokens) / ACCEPT_RATE

    def _refill(self, now: float) -> None:
        self._tokens = min(float(ACCEPT_BURST),
                           self._tokens + (now - self._filled) * ACCEPT_RATE)
        self._filled = now

    def _serve_queue(self, now: float) -> None:
        while self._queue:
            conn, request = self._queue[0]
            if conn.sock not in self._conns:
                self._queue.popleft()
                continue
            if self._wait_for_turn(now, conn, request) > 0:
                return
            self._queue.popleft()
            if conn.paid:
                conn.paid = False
            else:
                self._tokens -= 1
            self.served += 1
            self._respond(conn, request, now)
            now = time.monotonic()

    def _respond(self, conn: _Conn, request: _Request, now: float) -> None:
        if request.path == "/state":
            # The page asks for ?ints=text: its JavaScript cannot hold
            # VIDPID(2**60 + 1, 3) or a wheel of 10**400 as numbers.
            body = self._state_body(request.query == "ints=text", request.arrived, now)
            status, kind = 200, "application/json"
        elif request.path in self._assets:
            status = 200
            body, kind = self._assets[request.path]
        else:
            status, body, kind = 404, b"not found\n", _TEXT
        head = _answer(status, kind, len(body), conn.keep)
        self._send(conn, head, b"" if request.method == "HEAD" else body)

    def _state_body(self, ints_text: bool, arrived: float, now: float) -> bytes:
        if self._state is None or self._built_at < arrived:
            self._state = state_json(self.source())
            self._bodies = {}
            self._built_at = now
        body = self._bodies.get(ints_text)
        if body is None:
            data = ints_as_text(self._state) if ints_text else self._state
            body = self._bodies[ints_text] = json.dumps(data, ensure_ascii=False).encode(
                "utf-8", "backslashreplace")
        return body

    def _send(self, conn: _Conn, head: bytes, body: bytes) -> None:
        conn.out.append(memoryview(head))
        if body:
            conn.out.append(memoryview(body))
        conn.deadline = time.monotonic() + self.idle
        self._write(conn)
        if conn.sock in self._conns and conn.out:
            self._watch(conn, selectors.EVENT_WRITE)

    def _write(self, conn: _Conn) -> None:
        while conn.out:
            piece = conn.out[0]
            try:
                sent = conn.sock.send(piece)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                self._drop(conn)
                return
            conn.deadline = time.monotonic() + self.idle
            if sent < len(piece):
                conn.out[0] = piece[sent:]
                return
            conn.out.popleft()
        if not conn.keep:
            self._drop(conn)
            return
        # The next request on this connection gets the same time as a first one.
        conn.reading = True
        conn.started = now = time.monotonic()
        conn.deadline = now + self.request_time
        self._watch(conn, selectors.EVENT_READ)
        if conn.inbuf:
            self._take_request(conn)
