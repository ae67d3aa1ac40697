"""The live view: one page that shows the box's screen, pointer, keys and text.

Served by http.server on 127.0.0.1 unless told otherwise. It only reads: GET
of the page, its two assets and /state (the box's state as JSON, under the
same field names as SimulatedBox.state, plus a "view" member with the recent
trail, marks and refused datagrams). Every request must name this server in
its Host header (127.0.0.1 or localhost with its own port), so a page of
another site cannot read it through a DNS name that points here.
"""

from __future__ import annotations

import ipaddress
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import TYPE_CHECKING, Any

from .state import snapshot_json

if TYPE_CHECKING:
    from .box import SimulatedBox

LOOPBACK = "127.0.0.1"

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


def state_json(box: SimulatedBox) -> dict[str, Any]:
    """What /state serves."""
    snap, recent = box._state.view()
    data = snapshot_json(snap)
    data["view"] = recent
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


class ViewServer:
    """The page and /state of one box, on (host, port); port 0 picks a free one."""

    def __init__(self, box: SimulatedBox, host: str = LOOPBACK, port: int = 0) -> None:
        self.box = box
        self.host = host
        self._assets = {path: (_asset(name), kind) for path, (name, kind) in _ASSETS.items()}
        self._server = ThreadingHTTPServer((host, port), self._handler())
        self._server.daemon_threads = True
        name = self._server.server_address
        self.address: tuple[str, int] = (str(name[0]), int(name[1]))
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        host = LOOPBACK if self.host in ("0.0.0.0", "") else self.address[0]
        return f"http://{host}:{self.address[1]}/"

    def start(self) -> None:
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        name="korvax-sim-view", daemon=True)
        self._thread.start()

    def close(self) -> None:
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
                path = self.path.partition("?")[0]
                if path == "/state":
                    body = json.dumps(state_json(view.box), ensure_ascii=False).encode()
                    self._send(200, body, "application/json")
                elif path in view._assets:
                    self._send(200, *view._assets[path])
                else:
                    self._send(404, b"not found\n", "text/plain; charset=utf-8")

            do_HEAD = do_GET

        return Handler
