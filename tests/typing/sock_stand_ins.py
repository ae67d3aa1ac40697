"""What the stubs accept as a handle's `sock`: any object with sendto(data, address).

mypy --strict checks this file; each `type: ignore` marks an assignment that
must be refused (strict mode reports an ignore that is not needed).
"""

from __future__ import annotations

import socket
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from KORVAX import korvax


class RecordingSocket:
    """The stand-in of docs/api.md, typed."""

    def __init__(self, fail_at: int | None = None) -> None:
        self.sent: list[tuple[bytes, tuple[str, int]]] = []
        self.calls = 0
        self.fail_at = fail_at

    def sendto(self, data: bytes, address: tuple[str, int]) -> int:
        self.calls += 1
        if self.calls == self.fail_at:
            raise OSError("send refused")
        self.sent.append((data, address))
        return len(data)


class NoSendto:
    def send(self, data: bytes) -> int:
        return len(data)


def stand_ins(h: korvax) -> None:
    h.sock.close()  # the default socket reads as itself
    h.sock = RecordingSocket()
    h.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    h.sock = object()  # type: ignore[assignment]
    h.sock = NoSendto()  # type: ignore[assignment]
    del h.sock
