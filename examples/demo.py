"""Drive every command of a KORVAX handle and show what reaches the wire.

A small receiver on 127.0.0.1:59180 stands in for the box: it prints each
datagram as it arrives. Nothing leaves this machine.
"""

import socket
import sys
import threading
import time

import KORVAX
from KORVAX import korvax

BOX = ("127.0.0.1", 59180)


def receive(sock: socket.socket, seen: list[bytes], stop: threading.Event) -> None:
    sock.settimeout(0.1)
    while not stop.is_set():
        try:
            data, sender = sock.recvfrom(65535)
        except TimeoutError:
            continue
        seen.append(data)
        print(f"  box <- {sender[0]}:{sender[1]}  {data.decode('utf-8', 'backslashreplace')}")


def main() -> int:
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        receiver.bind(BOX)
    except OSError as exc:
        print(f"cannot listen on {BOX[0]}:{BOX[1]} ({exc}); is something else using it?")
        return 1
    seen: list[bytes] = []
    stop = threading.Event()
    thread = threading.Thread(target=receive, args=(receiver, seen, stop), daemon=True)
    thread.start()

    print(f"KORVAX loaded from {KORVAX.__file__}")
    box = korvax(BOX[0], "KXDV7R2M450DEMO")
    print(f"handle for {box.UUID}, commands go to {box.broadcast_addr}")

    # (what it does, the calls, how many datagrams they send)
    steps = [
        ("move the pointer", lambda: box.S_Mouse(10, -5), 1),
        ("move relative", lambda: box.SR_Mouse(1, 2, 3, 4), 1),
        ("move absolute", lambda: box.B_Mouse(960, 540, 1920, 1080), 1),
        ("move between", lambda: box.BR_Mouse(1, 2, 3, 4, 5, 6), 1),
        ("left click", box.LeftClick, 1),
        ("double click", box.LeftClick2, 2),
        ("left down, up", lambda: (box.LeftDown(), box.LeftUp()), 2),
        ("right click, up", lambda: (box.RightClick(), box.RightUp()), 2),
        ("middle click, down, up", lambda: (box.Middleclick(), box.Middledown(), box.Middleup()), 3),
        ("scroll", lambda: box.Wheel(-3), 1),
        ("key press, down, up", lambda: (box.KeyPress(4), box.KeyDown(65), box.KeyUp(65)), 3),
        ("type text", lambda: box.KeyCode("你好, world"), 1),
        ("release keys", box.KeyRel, 1),
        ("set VID/PID", lambda: box.VIDPID(0x1234, 0x5678), 1),
        ("factory defaults", lambda: box.HUIFUSYS(0x1234, 0x5678), 1),
        ("reboot", box.CHONGQI, 1),
    ]
    expected = 0
    for title, calls, count in steps:
        print(title)
        calls()
        expected += count
        deadline = time.monotonic() + 1.0
        while len(seen) < expected and time.monotonic() < deadline:
            time.sleep(0.002)

    stop.set()
    thread.join()
    receiver.close()
    print(f"{len(seen)} of {expected} datagrams received")
    return 0 if len(seen) == expected else 1


if __name__ == "__main__":
    sys.exit(main())
