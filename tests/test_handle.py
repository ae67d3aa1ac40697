"""The constructor: attributes, socket, and failures part way through."""

import socket

import pytest

import values

ATTRS = ["IP", "UUID", "sock", "broadcast_addr"]


@pytest.mark.parametrize("args,kwargs,ip", [
    (("127.0.0.1", "X"), None, "127.0.0.1"),
    ((), {"ID": ["any", "object"], "IP": "127.0.0.1"}, "127.0.0.1"),
    ((values.Name("127.0.0.1"), None), None, "127.0.0.1"),
    ((5, 6), None, 5),
], ids=["positional", "keywords", "str-subclass", "not-an-address"])
def test_new_handle(kx, args, kwargs, ip):
    facts = kx.call("handle_facts", args, kwargs)
    assert facts == {
        "keys": ATTRS,          # set in this order, and nothing else
        "IP_is_arg": True,      # the arguments themselves, unconverted
        "UUID_is_arg": True,
        "has_ID": False,
        "broadcast_addr": (ip, 59180),
        "addr_host_is_arg": True,
        "sock_type": "socket.socket",
        "family": int(socket.AF_INET),
        "type": int(socket.SOCK_DGRAM),
        "broadcast": 1,
        "timeout": None,
        "local": ("0.0.0.0", 0),  # never bound, nothing sent yet
        "closed": False,
    }


def test_init_again_makes_a_new_socket(kx):
    assert kx.call("reinit") == {
        "ret": None, "new_sock": True, "keys": ATTRS,
        "IP": "127.0.0.2", "UUID": "Y", "broadcast_addr": ("127.0.0.2", 59180),
        "broadcast": 1,
    }


# Each scenario replaces or removes KORVAX's ``socket`` global, so it runs in a
# fresh interpreter. It builds the handle in two steps to keep the object the
# failing __init__ worked on.
_SCENARIO = """
import builtins, socket as real, types
KORVAX = child.import_korvax()
log = []

class Logged:
    def __init__(self, name, target):
        self._name, self._target = name, target
    def __getattr__(self, attr):
        log.append(f"{{self._name}}.{{attr}}")
        return getattr(self._target, attr)

class FakeSock:
    def setsockopt(self, *args):
        log.append(("setsockopt", args))

class Handle:
    def __setattr__(self, name, value):
        log.append("set " + name)
        object.__setattr__(self, name, value)
    def __getattribute__(self, name):
        log.append("get " + name)
        return object.__getattribute__(self, name)

def make_sock(*args):
    log.append(("socket", args))
    return FakeSock()

{setup}
obj = KORVAX.korvax.__new__(KORVAX.korvax)
if {spy_handle}:
    obj = Handle()
try:
    out = KORVAX.korvax.__init__(obj, "127.0.0.1", "X")
    exc, entries = None, []
except Exception as e:
    exc = (type(e).__name__, str(e))
    entries, tb = [], e.__traceback__
    while tb:
        entries.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
attrs = sorted(object.__getattribute__(obj, "__dict__"))
report((exc, [n for n in entries if n.startswith("KORVAX")], attrs, log))
"""

INIT = ["KORVAX.korvax.__init__"]

SCENARIOS = [
    ("no-AF_INET",
     "KORVAX.socket = types.SimpleNamespace(socket=real.socket)", False,
     ("AttributeError", "'types.SimpleNamespace' object has no attribute 'AF_INET'"), INIT,
     ["IP", "UUID"]),
    ("no-SOL_SOCKET",
     "KORVAX.socket = types.SimpleNamespace(socket=real.socket, AF_INET=real.AF_INET,"
     " SOCK_DGRAM=real.SOCK_DGRAM)", False,
     ("AttributeError", "'types.SimpleNamespace' object has no attribute 'SOL_SOCKET'"), INIT,
     ["IP", "UUID", "sock"]),
    ("setsockopt-fails",
     "class Refusing:\n    def setsockopt(self, *args):\n"
     "        raise OSError(22, 'Invalid argument')\n"
     "KORVAX.socket = types.SimpleNamespace(socket=lambda *args: Refusing(), AF_INET=2,"
     " SOCK_DGRAM=2, SOL_SOCKET=1, SO_BROADCAST=6)", False,
     ("OSError", "[Errno 22] Invalid argument"), INIT, ["IP", "UUID", "sock"]),
    ("socket-fails",
     "def refuse(*args):\n    raise OSError(24, 'Too many open files')\n"
     "KORVAX.socket = types.SimpleNamespace(socket=refuse, AF_INET=2, SOCK_DGRAM=2)", False,
     ("OSError", "[Errno 24] Too many open files"), INIT, ["IP", "UUID"]),
    ("no-socket-anywhere",
     "del KORVAX.socket\nif hasattr(builtins, 'socket'): del builtins.socket", False,
     ("NameError", "name 'socket' is not defined"), INIT, ["IP", "UUID"]),
    ("socket-from-builtins",
     "del KORVAX.socket\nbuiltins.socket = real", False,
     None, [], ["IP", "UUID", "broadcast_addr", "sock"]),
]


@pytest.mark.parametrize("setup,spy,exc,entries,attrs", [s[1:] for s in SCENARIOS],
                         ids=[s[0] for s in SCENARIOS])
def test_constructor_failing_part_way(fresh, setup, spy, exc, entries, attrs):
    got_exc, got_entries, got_attrs, _ = fresh(
        _SCENARIO.format(setup=setup, spy_handle=spy))
    assert got_exc == exc
    assert got_entries == entries
    assert got_attrs == attrs


def test_constructor_lookup_order(fresh):
    setup = ("KORVAX.socket = Logged('socket', types.SimpleNamespace(socket=make_sock,"
             " AF_INET=2, SOCK_DGRAM=3, SOL_SOCKET=4, SO_BROADCAST=5))")
    exc, entries, attrs, log = fresh(_SCENARIO.format(setup=setup, spy_handle=True))
    assert (exc, entries) == (None, [])
    assert attrs == ["IP", "UUID", "broadcast_addr", "sock"]
    assert log == [
        "set IP", "set UUID",
        "socket.socket", "socket.AF_INET", "socket.SOCK_DGRAM", ("socket", (2, 3)),
        "set sock", "get sock",
        "socket.SOL_SOCKET", "socket.SO_BROADCAST", ("setsockopt", (4, 5, 1)),
        "set broadcast_addr",
    ]
