"""Listen for the box's announcement again, whenever a script or a shell wants.

discover() does what ``import KORVAX`` does on its way in, once more: it binds
UDP `port` on all interfaces, prints the same two progress lines, waits up
to `timeout` seconds for one datagram, reads it by the same rules and prints
the same outcome line (network text with its control characters written
out). It returns the box's address and ID, or None, and leaves
``korvaxcfg`` alone. ``quiet=True`` prints nothing.

From the shell: ``python -m korvax_kit discover [--timeout S] [--json]``,
which exits 1 when no box answered.
"""

import argparse
import json
import math
import socket
import sys
from typing import NamedTuple

ANNOUNCE_PORT = 59188
RECEIVE_SIZE = 4096
ID_PREFIX = "KXDV7R2M450"

LINE_INIT = "设备初始化..."
LINE_WAIT = "请您耐心等待5到10秒..."
LINE_IP = "设备IP地址: "
LINE_ID = "设备ID编码: "
LINE_TIMEOUT = "错误: 设备信息获取失败，请检查网络连接或接口."
LINE_READ_ERROR = "设备读取错误."
LINE_UNPARSABLE = "无法解析来自 "
LINE_UNPARSABLE_DATA = " 的数据: "


class Announced(NamedTuple):
    """What a box announced: ``korvax(*found)`` makes a handle on it."""

    ip: str
    id: str


def _as_is(value: object) -> str:
    return value if type(value) is str else format(value, "")


def discover(timeout: float = 10.0, port: int = ANNOUNCE_PORT, *,
             quiet: bool = False) -> Announced | None:
    """The box that announces itself within `timeout` seconds, or None.

    None also when the announcement could not be read, or named no address
    as text ("LAN" not a str); the printed line tells which. Binding `port`
    fails with the socket's OSError, as the import does, before anything is
    printed.
    """
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"discover() takes the timeout in seconds as a number, "
                        f"got {type(timeout).__name__}")
    if not (math.isfinite(timeout) and timeout > 0):
        raise ValueError(f"discover() waits a finite time above 0 s, got {timeout!r}")
    # Imported here: a plain `import korvax_kit` does not load the box's package.
    from korvax_sim.safe import clean

    def say(line: str) -> None:
        if not quiet:
            print(line)

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.bind(("", port))
        say(LINE_INIT)
        say(LINE_WAIT)
        sock.settimeout(timeout)
        try:
            data, address = sock.recvfrom(RECEIVE_SIZE)
            try:
                message = json.loads(data.decode("utf-8"))
                cid = message.get("cid", "N/A")
                lan = message.get("LAN", "N/A")
                device_id = ID_PREFIX + cid  # TypeError for a cid that is no str
                say(clean(LINE_IP + _as_is(lan)))
                say(clean(LINE_ID + _as_is(device_id)))
            except json.JSONDecodeError:
                say(clean(LINE_UNPARSABLE + _as_is(address) + LINE_UNPARSABLE_DATA
                          + data.decode("utf-8", errors="ignore")))
                return None
        except TimeoutError:
            say(LINE_TIMEOUT)
            return None
        except Exception:
            say(LINE_READ_ERROR)
            return None
    # An address that is not text names no host a handle could send to.
    return Announced(lan, device_id) if isinstance(lan, str) else None


def main_discover(argv: list[str]) -> int:
    """``discover [--timeout S] [--json]``: 0 when a box answered, 1 when none did."""
    parser = argparse.ArgumentParser(
        prog="python -m korvax_kit discover",
        description="Listen once for the box's announcement on UDP 59188 and print it.")
    parser.add_argument("--timeout", type=float, default=10.0, metavar="S",
                        help="seconds to wait for the announcement (default: 10)")
    parser.add_argument("--json", action="store_true",
                        help='print only {"ip": ..., "id": ...}, or null when no box answered')
    args = parser.parse_args(argv)
    try:
        found = discover(args.timeout, quiet=args.json)
    except ValueError as exc:
        parser.error(str(exc))
    except OSError as exc:
        print(f"cannot listen on UDP port {ANNOUNCE_PORT}: {exc}", file=sys.stderr)
        return 2
    if args.json:
        print(json.dumps(found._asdict() if found else None, ensure_ascii=False))
    return 0 if found else 1
