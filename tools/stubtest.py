"""Run mypy's stubtest on KORVAX against KORVAX-stubs.

Importing KORVAX waits up to 10 s for a box's announcement on UDP port 59188;
a thread feeds one from loopback so the import returns at once, then stubtest
checks the stubs against the imported module. Arguments go to stubtest.
Hold /tmp/korvax-59188.lock around it: the port is shared.
"""

import contextlib
import io
import json
import os
import socket
import sys
import threading
import time

ANNOUNCEMENT = json.dumps({"cid": "STUB", "LAN": "127.0.0.1"}).encode()


def announce(stop: threading.Event) -> None:
    # Repeated until the import returns: a datagram sent before the module has
    # bound the port is lost. Bounded whatever happens.
    deadline = time.monotonic() + 15
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                sender.sendto(ANNOUNCEMENT, ("127.0.0.1", 59188))
            except OSError:
                pass  # ICMP "port unreachable" from an earlier send
            stop.wait(0.05)


def main() -> int:
    stop = threading.Event()
    feeder = threading.Thread(target=announce, args=(stop,), daemon=True)
    feeder.start()
    try:
        with contextlib.redirect_stdout(io.StringIO()) as printed:
            import KORVAX
    finally:
        stop.set()
        feeder.join()
    if not hasattr(KORVAX.korvaxcfg, "UUID"):
        print("the fed announcement did not arrive:\n" + printed.getvalue(), file=sys.stderr)
        return 1

    from mypy import stubtest

    allowlist = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubtest-allowlist.txt")
    return stubtest.test_stubs(
        stubtest.parse_options(["KORVAX", "--allowlist", allowlist, *sys.argv[1:]]))


if __name__ == "__main__":
    sys.exit(main())
