"""The live view: one page that shows the box's screen, pointer, keys and text.

Served by http.server on 127.0.0.1 unless told otherwise. It only reads: GET
of the page, its two assets and /state (the box's state as JSON, under the
same field names as SimulatedBox.state, plus a "view" member with the recent
trail, marks, events and refused datagrams). Every request must name this
server in its Host header (127.0.0.1 or localhost with its own port), so a
page of another site cannot read it through a DNS name that points here.

The view shares the interpreter with the box's receiver, so it is kept small:
a few connections served at once (more are answered 503 at once), each given
a few seconds to send its request, and a pause after accept() fails for want
of file descriptors instead of a loop that retries at full speed.
"""

from __future__ import annotations

import errno
import ipaddress
import json
import socket
import sys
import threading
import time
from collections.abc import Callable
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import Any

from .grammar import int_text
from .ports import LOOPBACK
from .state import Snapshot, snapshot_json

Source = Callable[[], tuple[Snapshot, dict[str, Any]]]
"""What the view reads: a snapshot and the recent trail, marks, events and refusals."""

CONNECTIONS = 8  # served at once: the page needs one or two
IDLE = 2.0  # seconds a connection may wait between two reads or writes
BACKOFF = 0.1  # seconds to pause after accept() failed for want of resources
# Connections taken per second, and at once after a quiet spell: a page takes
# about ten a second; beyond the budget, the rest wait in the kernel's queue.
ACCEPT_RATE = 40.0
ACCEPT_BURST = 10
# /state answers are built at most once in this many seconds, so that however
# many clients poll, building them takes a bounded share of the interpreter
# from the receiver. Requests meanwhile wait and share the next answer, built
# after they arrived: never an older one.
STATE_GAP = 0.05
# accept() fails with these while the listening socket stays readable: retried
# at once, it would spin.
_STARVED = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})
_BUSY = (b"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\n"
         b"Connection: close\r\n\r\n")

_ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "/view.css": ("view.css", "text/css; charset=utf-8"),
}

_HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
    "Content-Security-Policy": (
        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
        "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
}


def _asset(name: str) -> bytes:
    return resources.files("korvax_sim").joinpath("page", name).read_bytes()


def state_json(seen: tuple[Snapshot, dict[str, Any]]) -> dict[str, Any]:
    """What /state serves of what a Source returned."""
    snap, recent = seen
    data = snapshot_json(snap)
    data["view"] = recent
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


class _Server(ThreadingHTTPServer):
    """A ThreadingHTTPServer with a bound on the connections it serves at once."""

    daemon_threads = True
    block_on_close = False
    request_queue_size = 64

    def __init__(self, address: tuple[str, int], handler: type[BaseHTTPRequestHandler],
                 limit: int) -> None:
        self.limit = limit
        self.open = 0  # connections being served
        self.handled = 0  # connections served to the end
        self.turned_away = 0
        self._count = threading.Lock()
        self._closing = threading.Event()
        self._tokens = float(ACCEPT_BURST)
        self._filled = time.monotonic()
        super().__init__(address, handler)

    def _take_token(self) -> None:
        now = time.monotonic()
        self._tokens = min(float(ACCEPT_BURST), self._tokens + (now - self._filled) * ACCEPT_RATE)
        self._filled = now
        if self._tokens < 1:
            self._closing.wait((1 - self._tokens) / ACCEPT_RATE)
            self._tokens = 1.0
            self._filled = time.monotonic()
        self._tokens -= 1

    def get_request(self) -> tuple[socket.socket, Any]:
        self._take_token()
        try:
            return super().get_request()
        except OSError as exc:
            if exc.errno in _STARVED:
                self._closing.wait(BACKOFF)
            raise  # the caller skips this round

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._count:
            full = self.open >= self.limit
            if full:
                self.turned_away += 1
            else:
                self.open += 1
        if full:
            try:
                request.setblocking(False)
                request.send(_BUSY)
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._done()
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._done()

    def _done(self) -> None:
        with self._count:
            self.open -= 1
            self.handled += 1

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that went away or stalled is not the view's fault, and
        # not worth a traceback between the box's lines.
        if isinstance(sys.exception(), (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def server_close(self) -> None:
        self._closing.set()
        super().server_close()


class ViewServer:
    """The page and /state of one box, on (host, port); port 0 picks a free one.

    `source` is called for each /state: it returns what BoxState.view() does.
    """

    def __init__(self, source: Source, host: str = LOOPBACK, port: int = 0, *,
                 connections: int = CONNECTIONS, idle: float = IDLE) -> None:
        self.source = source
        self.host = host
        self.idle = idle
        self._assets = {path: (_asset(name), kind) for path, (name, kind) in _ASSETS.items()}
        self._server = _Server((host, port), self._handler(), connections)
        name = self._server.server_address
        self.address: tuple[str, int] = (str(name[0]), int(name[1]))
        self._thread: threading.Thread | None = None
        self._state_ready = threading.Condition()
        self._building = False
        self._built_at = -STATE_GAP  # when the last build ended
        self._state_bodies: dict[bool, tuple[float, bytes]] = {}  # build's start, body

    def state_body(self, ints_text: bool = False) -> bytes:
        """The /state answer, as of this call or later; `ints_text`: large
        integers as strings, for the page."""
        arrived = time.monotonic()
        with self._state_ready:
            while True:
                started, body = self._state_bodies.get(ints_text, (-1.0, b""))
                if started >= arrived:
                    return body  # built for a request that came after this one
                if not self._building:
                    wait = self._built_at + STATE_GAP - time.monotonic()
                    if wait <= 0:
                        break
                    self._state_ready.wait(wait)
                else:
                    self._state_ready.wait()
            self._building = True
        started, body = time.monotonic(), b""
        try:
            data = state_json(self.source())
            if ints_text:
                data = ints_as_text(data)
            body = json.dumps(data, ensure_ascii=False).encode()
            return body
        finally:
            with self._state_ready:
                self._building = False
                self._built_at = time.monotonic()
                if body:
                    self._state_bodies[ints_text] = (started, body)
                self._state_ready.notify_all()

    @property
    def url(self) -> str:
        host = LOOPBACK if self.host in ("0.0.0.0", "") else self.address[0]
        return f"http://{host}:{self.address[1]}/"

    @property
    def connections(self) -> int:
        """Connections being served now."""
        return self._server.open

    def start(self) -> None:
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        name="korvax-sim-view", daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._server._closing.set()
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join(5)
            self._thread = None
        self._server.server_close()

    def _handler(self) -> type[BaseHTTPRequestHandler]:
        view = self

        class Handler(BaseHTTPRequestHandler):
            server_version = "korvax-sim-view"
            sys_version = ""
            timeout = view.idle

            def log_message(self, format: str, *args: Any) -> None:
                pass  # the box's own output stays readable

            def _send(self, status: int, body: bytes, kind: str) -> None:
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                for name, value in _HEADERS.items():
                    self.send_header(name, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self) -> None:
                if not _host_ok(self.headers.get("Host"), view.address[1], view.host):
                    self._send(403, b"this server answers to 127.0.0.1 or localhost only\n",
                               "text/plain; charset=utf-8")
                    return
                path, _, query = self.path.partition("?")
                if path == "/state":
                    # The page asks for ?ints=text: its JavaScript cannot hold
                    # VIDPID(2**60 + 1, 3) or a wheel of 10**400 as numbers.
                    body = view.state_body(ints_text=query == "ints=text")
                    self._send(200, body, "application/json")
                elif path in view._assets:
                    self._send(200, *view._assets[path])
                else:
                    self._send(404, b"not found\n", "text/plain; charset=utf-8")

            do_HEAD = do_GET

        return Handler
