"""A receiver in a process of its own that timestamps each datagram as it arrives.

It stands where the simulated box stands: a UDP socket on 127.0.0.1, whose
datagrams are decoded afterwards by korvax_sim's own decoder and applied to
its BoxState. The timestamp is time.monotonic_ns() right after recvfrom
returns, in a loop that polls the socket and does nothing else, so that
neither decoding nor waking up delays the stamps. On Linux
time.monotonic_ns and time.perf_counter_ns are both CLOCK_MONOTONIC, one
clock for every process, so the sender's deadlines and these stamps compare
directly (clock_check() says whether that holds).
"""

import multiprocessing
import os
import socket
import sys
import time

from korvax_sim.grammar import Malformed, decode
from korvax_sim.state import BoxState

LOOPBACK = "127.0.0.1"
END = b"END"  # not a command: marks the end of one phase
QUIT = b"QUIT"


def clock_check():
    """Whether the sender's and the receiver's clocks are one clock."""
    perf = time.get_clock_info("perf_counter").implementation
    mono = time.get_clock_info("monotonic").implementation
    return {"perf_counter": perf, "monotonic": mono,
            "comparable": perf == mono and "CLOCK_MONOTONIC" in mono}


def _serve(conn, cpu):
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    except OSError:
        pass
    sock.bind((LOOPBACK, 0))
    conn.send(sock.getsockname())
    recv, stamp = sock.recvfrom, time.monotonic_ns
    while True:
        got = []
        keep = got.append
        # Busy polling: a receiver that blocks would add its own wake-up
        # time (on a VM, a halted vCPU's) to every stamp.
        sock.setblocking(False)
        while True:
            try:
                data, _ = recv(65536)
            except BlockingIOError:
                continue
            t = stamp()
            if data == END or data == QUIT:
                break
            keep((t, data))
        # END came from another socket: take what might have been overtaken by it.
        sock.settimeout(0.05)
        try:
            while True:
                late, _ = recv(65536)
                keep((stamp(), late))
        except TimeoutError:
            pass
        sock.settimeout(None)
        state = BoxState()
        decoded, malformed = [], 0
        for t, data in got:
            try:
                cmd = decode(data)
            except Malformed:
                malformed += 1
                continue
            state.apply(cmd)
            decoded.append((t, cmd.verb, cmd.values))
        conn.send({"events": decoded, "malformed": malformed,
                   "counts": dict(state.snapshot().counts)})
        if data == QUIT:
            break
    sock.close()


class Receiver:
    """with Receiver() as rx: send to rx.address, then rx.phase() for what arrived."""

    def __init__(self, cpu=None):
        self.cpu = cpu

    def __enter__(self):
        ctx = multiprocessing.get_context("spawn")
        self._conn, child = ctx.Pipe()
        self._proc = ctx.Process(target=_serve, args=(child, self.cpu), daemon=True)
        self._proc.start()
        if not self._conn.poll(30):
            raise RuntimeError("the receiver did not start")
        self.address = tuple(self._conn.recv())
        self._ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        return self

    def phase(self, timeout=60):
        """Close the current phase: [(monotonic ns, verb, values)], malformed, counts."""
        self._ctl.sendto(END, self.address)
        if not self._conn.poll(timeout):
            raise RuntimeError("the receiver did not answer")
        return self._conn.recv()

    def __exit__(self, *exc):
        try:
            self._ctl.sendto(QUIT, self.address)
            if self._conn.poll(10):
                self._conn.recv()
        finally:
            self._ctl.close()
            self._proc.join(10)
            if self._proc.is_alive():
                self._proc.kill()


def describe_platform():
    return {"python": sys.version.split()[0], "platform": sys.platform}
