"""What the benchmark scripts share: paths, peers, the measured calls, sinks."""

import importlib
import operator
import socket
import sys
import time
import types
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
RESULTS = BENCH / "results"
# One build folder per interpreter version: the 3.12 and 3.13 builds stay apart.
CYTHON_DIR = BENCH / "build" / f"cython-{sys.version_info[0]}.{sys.version_info[1]}"
CYTHON_NAME = "korvax_plain_cy"  # plain.py compiled, under a name of its own
sys.path[:0] = [str(BENCH / "peers"), str(CYTHON_DIR)]

import korvax_load  # noqa: E402

LOOPBACK = "127.0.0.1"
DEVICE_ID = "KXBENCH0000B1"

# name, method, positional args, keyword args, datagrams per call; the name
# is also the call's source text in the timed loops.
COMMANDS = [
    ("S_Mouse(10, -5)", "S_Mouse", (10, -5), {}, 1),
    ("S_Mouse(x=10, y=-5)", "S_Mouse", (), {"x": 10, "y": -5}, 1),
    ("S_Mouse(10.5, -5.5)", "S_Mouse", (10.5, -5.5), {}, 1),
    ("BR_Mouse(1, 2, 3, 4, 5, 6)", "BR_Mouse", (1, 2, 3, 4, 5, 6), {}, 1),
    ("B_Mouse(100, 200, 1920, 1080)", "B_Mouse", (100, 200, 1920, 1080), {}, 1),
    ("LeftClick()", "LeftClick", (), {}, 1),
    ("LeftClick2()", "LeftClick2", (), {}, 2),
    ('KeyCode("hello world")', "KeyCode", ("hello world",), {}, 1),
    ("VIDPID(0x1234, 0x5678)", "VIDPID", (0x1234, 0x5678), {}, 1),
]

PEERS = ["KORVAX", "plain", "cython", "floor"]
SINKS = ["null", "real"]


def null_sink():
    # A C builtin taking two arguments and doing no I/O: what is left is the
    # cost of building the datagram and reaching sock.sendto.
    return types.SimpleNamespace(sendto=operator.is_)


def receiver():
    """A bound UDP socket on 127.0.0.1 that is never read.

    Its buffer fills and the kernel then drops what arrives; nothing is
    refused, so no ICMP comes back to the senders."""
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUFFORCE, 8 << 20)
    except (OSError, AttributeError):
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rx.bind((LOOPBACK, 0))
    return rx


def load_peers(names=("KORVAX", "plain", "cython")):
    """The handle classes by peer name (the floor has none)."""
    loaders = {"KORVAX": lambda: korvax_load.import_korvax().korvax,
               "plain": lambda: importlib.import_module("plain").korvax,
               "naive": lambda: importlib.import_module("naive").korvax,
               "cython": lambda: importlib.import_module(CYTHON_NAME).korvax}
    classes = {}
    for name in names:
        try:
            classes[name] = loaders[name]()
        except ImportError:
            if name != "cython":
                raise
            raise SystemExit(f"the Cython peer is not built: run "
                             f"{sys.executable} bench/build_cython.py") from None
    return classes


class SpecSink:
    """A plain object whose instance attribute `sendto` is a C builtin."""


def spec_sink():
    # The same builtin as the null sink, but reached through an instance of a
    # Python class: the caller's sink.sendto(b, a) specialises to
    # LOAD_ATTR_INSTANCE_VALUE and CALL_BUILTIN_FAST.
    sink = SpecSink()
    sink.sendto = operator.is_
    return sink


class Recorder:
    """A sock stand-in that keeps every datagram."""

    def __init__(self):
        self.sent = []

    def sendto(self, data, address):
        self.sent.append((bytes(data), address))


def record(handle, method, args, kwargs):
    rec = Recorder()
    saved = handle.sock
    handle.sock = rec
    try:
        getattr(handle, method)(*args, **kwargs)
    finally:
        handle.sock = saved
    return rec.sent


# Calls beyond the measured ones for the byte-for-byte check, every method
# once at least, with awkward values where rendering could differ.
CHECK_CALLS = [(m, a, k) for _, m, a, k, _ in COMMANDS] + [
    ("S_Mouse", (-2**70, True), {}),
    ("S_Mouse", (-0.9, 0.9), {}),
    ("SR_Mouse", (1, -2, 3, -4), {}),
    ("BR_Mouse", (-1.5, 2.5, 3, 4, 5, 6), {}),
    ("LeftDown", (), {}), ("LeftUp", (), {}), ("RightClick", (), {}),
    ("RightUp", (), {}), ("Middleclick", (), {}), ("Middledown", (), {}),
    ("Middleup", (), {}),
    ("Wheel", (-120,), {}), ("Wheel", (3.7,), {}),
    ("KeyPress", (65,), {}), ("KeyDown", ("a",), {}), ("KeyUp", (4.5,), {}),
    ("KeyCode", ("你好, world",), {}), ("KeyCode", (None,), {}), ("KeyCode", ("",), {}),
    ("KeyRel", (), {}),
    ("VIDPID", (0x1234, 0x5678), {}), ("VIDPID", ("ab", 1.5), {}),
    ("VIDPID", (), {"vid": 1, "pid": 2}),
    ("HUIFUSYS", (1, 2), {}), ("CHONGQI", (), {}),
]


def self_check(classes):
    """Every peer sends the same bytes as KORVAX for every call in CHECK_CALLS;
    returns the datagrams of the measured commands (the floor's bytes)."""
    handles = {name: cls(LOOPBACK, DEVICE_ID) for name, cls in classes.items()}
    try:
        for name, h in handles.items():
            expected = (LOOPBACK, DEVICE_ID, (LOOPBACK, 59180))
            assert (h.IP, h.UUID, h.broadcast_addr) == expected, name
            assert h.sock.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST), name
        for method, args, kwargs in CHECK_CALLS:
            want = record(handles["KORVAX"], method, args, kwargs)
            assert want, (method, args)
            for name, h in handles.items():
                got = record(h, method, args, kwargs)
                if got != want:
                    raise SystemExit(f"{name} differs from KORVAX for {method}{args}{kwargs}: "
                                     f"{got!r} != {want!r}")
        datagrams = {}
        for label, method, args, kwargs, sends in COMMANDS:
            sent = record(handles["KORVAX"], method, args, kwargs)
            assert len(sent) == sends and len({d for d, _ in sent}) == 1, (label, sent)
            datagrams[label] = sent[0][0]
        return datagrams
    finally:
        for h in handles.values():
            h.sock.close()


def datagram(label):
    """The bytes a measured command sends, rebuilt from the plain peer."""
    _, method, args, kwargs, _ = next(c for c in COMMANDS if c[0] == label)
    h = importlib.import_module("plain").korvax(LOOPBACK, DEVICE_ID)
    try:
        return record(h, method, args, kwargs)[0][0]
    finally:
        h.sock.close()


# Calls unrolled per loop iteration, so the loop's own cost is spread thin.
UNROLL = 8


def make_timed(statement, unroll=UNROLL):
    """A timing function running `statement` `unroll` times per iteration."""
    body = "\n".join("        " + statement for _ in range(unroll))
    source = (
        "def timed(loops, h, b, a, perf_counter=perf_counter):\n"
        "    it = range(loops)\n"
        "    t0 = perf_counter()\n"
        "    for _ in it:\n"
        f"{body}\n"
        "    return perf_counter() - t0\n")
    namespace = {"perf_counter": time.perf_counter}
    exec(compile(source, f"<timed {statement}>", "exec"), namespace)
    return namespace["timed"]


def statement(peer, label, sends):
    if peer == "floor":
        # The same number of datagrams as the command: LeftClick2 sends two.
        return "; ".join(["h.sendto(b, a)"] * sends)
    return f"h.{label}"
