"""Python code that runs in the middle of a look-up or a send.

Each scenario runs twice in the worker: once with the module's handle class,
once with a plain Python class that does what a command does, step for step
(render the values, look up sock, its sendto, encode, look up
broadcast_addr, call). Whatever the scenario's code does in between (weakref
callbacks, finalizers, a key's __eq__, a value's __index__/__str__/__format__,
a sendto that rewrites the handle, its class or the socket's class), both
must log the same. Sends made from a weakref callback are compared as a set:
when such a callback fires depends on who holds the last reference, and a
cache may hold it a little longer.
"""

import pytest

ORACLE = '''
import socket as _socket


class korvax:
    def __init__(self, IP, ID):
        self.IP = IP
        self.UUID = ID
        self.sock = _socket.socket(_socket.AF_INET, _socket.SOCK_DGRAM)
        self.sock.setsockopt(_socket.SOL_SOCKET, _socket.SO_BROADCAST, 1)
        self.broadcast_addr = (IP, 59180)

    def _send(self, message):
        sendto = self.sock.sendto
        data = message.encode()
        sendto(data, self.broadcast_addr)

    def S_Mouse(self, x, y):
        self._send("KX-LNK=mouse:move," + str(int(x)) + "," + str(int(y)))

    def LeftClick(self):
        self._send("KX-LNK=mouse:leftclick")

    def LeftClick2(self):
        self._send("KX-LNK=mouse:leftclick")
        self._send("KX-LNK=mouse:leftclick")

    def KeyCode(self, text):
        self._send("KX-LNK=key:string," + format(str(text), ""))

    def VIDPID(self, vid, pid):
        self._send("KX-LNK=vidpid:set," + format(vid, "") + "," + format(pid, ""))
'''

HELPERS = '''
class Sock:
    __slots__ = ("name", "__weakref__")

    def __init__(self, name):
        self.name = name

    def sendto(self, data, addr):
        log.append(("sent", type(self).__name__, self.name, bytes(data), addr))


def make(sock, cls=None):
    h = (cls or H)("127.0.0.1", "X")
    h.sock.close()
    h.sock = sock
    return h


def attempt(fn, *args):
    try:
        fn(*args)
        log.append("ok")
    except Exception as e:
        log.append((type(e).__name__, str(e)))


class Hook:
    """A value whose conversions run `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value

    def __str__(self):
        self.action()
        return self.value

    def __format__(self, spec):
        self.action()
        return format(self.value, spec)
'''

DRIVER = '''
import weakref
oracle = {}
exec(ORACLE, oracle)
result = {}
for label, H in (("module", korvax), ("plain", oracle["korvax"])):
    log, late = [], []
    ns = {"H": H, "log": log, "late": late, "weakref": weakref}
    exec(HELPERS, ns)
    exec(BODY, ns)
    result[label] = (log, sorted(map(repr, late)))
'''

SCENARIOS = {
    # Releasing the old sendto runs a callback that sends through the same
    # site with another class of socket; each class keeps its own method.
    "weakref-callback-refills-the-sendto-site": '''
def f_a(self, data, addr):
    log.append(("A.sendto", type(self).__name__, bytes(data)))
def f_b(self, data, addr):
    (late if in_callback else log).append(("B.sendto", type(self).__name__, bytes(data)))
in_callback = False
A = type("A", (), {"__slots__": (), "sendto": f_a})
B = type("B", (), {"__slots__": (), "sendto": f_b})
ha, hb = make(A()), make(B())
def old(self, data, addr):
    log.append(("old", type(self).__name__))
A.sendto = old
ha.LeftClick()
def callback(_):
    global in_callback
    in_callback = True
    hb.S_Mouse(1, 2)
    in_callback = False
ref = weakref.ref(old, callback)
A.sendto = f_a
del old
ha.LeftClick()
ha.S_Mouse(3, 4)
hb.LeftClick()
ha.LeftClick()
log.append(ref() is None)
''',
    # The same for the handle's own look-up: a finalizer reached by
    # replacing a class attribute sends through another handle class.
    "finalizer-refills-the-sock-site": '''
class Other(H):
    pass
ho = make(Sock("other"), Other)
class Guard:
    def __del__(self):
        ho.LeftClick()
h = make(Sock("main"))
H.spare = Guard()
h.LeftClick()
del H.spare  # the type changes, and its finalizer sends
h.S_Mouse(5, 6)
ho.S_Mouse(7, 8)
''',
    # A key that is a str subclass decides the look-up by its __eq__, without
    # any change to the dict.
    "key-eq-decides-the-instance-attribute": '''
# (How often __eq__ runs is the interpreter's affair: its specialiser may
# look the name up too.)
class Key(str):
    answer = True
    def __eq__(self, other):
        return Key.answer and str.__eq__(self, other)
    __hash__ = str.__hash__
h = make(Sock("s1"))
s = h.sock
del h.sock
vars(h)[Key("sock")] = s
attempt(h.LeftClick)
Key.answer = False
attempt(h.LeftClick)
attempt(h.S_Mouse, 1, 2)
Key.answer = True
attempt(h.KeyCode, "back")
# The same on the socket side: sendto in an instance dict under such a key.
import types
ns_sock = types.SimpleNamespace()
vars(ns_sock)[Key("sendto")] = lambda data, addr: log.append(("ns", bytes(data), addr))
h.sock = ns_sock
attempt(h.LeftClick)
Key.answer = False
attempt(h.LeftClick)
''',
    # A key's __eq__ that rewrites the handle while the look-up runs.
    "key-eq-rewrites-the-handle": '''
class Key(str):
    def __eq__(self, other):
        h.broadcast_addr = ("127.0.0.1", 4242)
        h.sock2 = "set during the look-up"
        return str.__eq__(self, other)
    __hash__ = str.__hash__
h = make(Sock("s1"))
s = h.sock
del h.sock
vars(h)[Key("sock")] = s
attempt(h.S_Mouse, 1, 2)
attempt(h.LeftClick)
log.append(sorted(k for k in vars(h) if type(k) is str))
''',
    # Values whose conversions replace or remove what the send looks up next.
    "value-conversions-rewrite-the-handle": '''
h = make(Sock("s1"))
attempt(h.S_Mouse, Hook(1, lambda: setattr(h, "sock", Sock("s2"))), 2)
attempt(h.S_Mouse, Hook(3, lambda: delattr(h, "sock")), 4)
h.sock = Sock("s3")
attempt(h.KeyCode, Hook("hi", lambda: setattr(h, "broadcast_addr", ("127.0.0.1", 2))))
def other_sendto(self, data, addr):
    log.append(("other", self.name, bytes(data)))
original = Sock.sendto
attempt(h.VIDPID, Hook("7", lambda: setattr(Sock, "sendto", other_sendto)), 8)
Sock.sendto = original
attempt(h.VIDPID, 9, Hook(10, lambda: delattr(h, "broadcast_addr")))
h.broadcast_addr = ("127.0.0.1", 3)
attempt(h.S_Mouse, Hook(11, lambda: setattr(h, "sock", 42)), 12)
h.sock = Sock("s4")
attempt(h.LeftClick)
''',
    # A sendto that rewrites the handle, its class or the socket's class:
    # the second datagram of LeftClick2 is looked up afresh.
    "sendto-rewrites-handle-class-and-socket": '''
class Sub(H):
    @property
    def sock(self):
        log.append("property")
        return Sock("via-property")
class Sock2(Sock):
    __slots__ = ()
    def sendto(self, data, addr):
        log.append(("Sock2", self.name, bytes(data)))
class Rewriter(Sock):
    __slots__ = ()
    def sendto(self, data, addr):
        log.append(("rewriter", self.name, bytes(data)))
        step = steps.pop(0)
        step(self)
h = make(Rewriter("r"))
steps = [lambda s: setattr(h, "broadcast_addr", ("127.0.0.1", 9)),
         lambda s: setattr(s, "__class__", Sock2),
         lambda s: setattr(h, "__class__", Sub),
         lambda s: delattr(h, "broadcast_addr")]
attempt(h.LeftClick2)
h.sock = Rewriter("r2")
attempt(h.LeftClick2)
attempt(h.LeftClick2)
attempt(h.LeftClick)
h.__class__ = H
h.sock = Rewriter("r3")
attempt(h.LeftClick2)
''',
    # A socket that is dropped inside its own sendto is finalized right
    # after that send, and its finalizer sends through another handle.
    "finalizer-sends-between-two-datagrams": '''
other = make(Sock("other"))
class Dying:
    __slots__ = ("name", "__weakref__")
    def __init__(self, name):
        self.name = name
    def sendto(self, data, addr):
        log.append(("dying", self.name, bytes(data)))
        h.sock = Sock("next")
    def __del__(self):
        log.append(("del", self.name))
        other.S_Mouse(5, 6)
h = make(Dying("d"))
attempt(h.LeftClick2)
h.sock = Dying("e")
attempt(h.KeyCode, "x")
attempt(h.LeftClick)
''',
    # Datagrams a sink keeps stay as they were sent; one it drops is reused,
    # and its hash is that of what it holds now.
    "kept-and-dropped-datagrams": '''
kept = []
class Keeper:
    __slots__ = ()
    def sendto(self, data, addr):
        kept.append(data)
class Hasher:
    __slots__ = ()
    def sendto(self, data, addr):
        # bytes(data) would be data itself: the copy is a new object.
        copy = bytes(bytearray(data))
        log.append((hash(data) == hash(copy), copy, len(data)))
h = make(Keeper())
for i in range(3):
    h.S_Mouse(i, -i)
    h.KeyCode("k" * i)
log.append([bytes(bytearray(k)) for k in kept])
h.sock = Hasher()
for i in range(3):
    h.S_Mouse(i * 1000, -i)
    h.KeyCode("t" * (i * 300))
    h.VIDPID(i, "\u4f60")
''',
    # Looking up sendto runs code that changes the handle: the address is
    # read after it, so it is the new one (or its absence).
    "sendto-lookup-changes-the-address": '''
class Moving:
    __slots__ = ("step",)
    @property
    def sendto(self):
        self.step += 1
        if self.step == 2:
            h.broadcast_addr = ("127.0.0.1", 40002)
        if self.step == 3:
            del h.broadcast_addr
        return lambda data, addr: log.append(("sent", bytes(bytearray(data)), addr))
m = Moving()
m.step = 0
h = make(m)
for _ in range(3):
    attempt(h.LeftClick)
    attempt(h.S_Mouse, 1, 2)
''',
    # The sendto look-up moves the handle to a class whose broadcast_addr is
    # a property: the address comes from it, not from the instance's value.
    "sendto-lookup-changes-the-handle-class": '''
class Sub(H):
    @property
    def broadcast_addr(self):
        return ("127.0.0.1", 40003)
class Moving:
    __slots__ = ("step",)
    @property
    def sendto(self):
        self.step += 1
        if self.step == 3:
            h.__class__ = Sub
        return lambda data, addr: log.append(("sent", bytes(bytearray(data)), addr))
m = Moving()
m.step = 0
h = make(m)
for _ in range(4):
    attempt(h.LeftClick)
''',
    # The class gains a broadcast_addr property, and the next command reads
    # sock afresh but fails before it reads the address: the command after
    # that still sees the property.
    "class-gains-an-address-property-between-the-two-reads": '''
class Sub(H):
    pass
h = make(Sock("s"), Sub)
attempt(h.LeftClick)
attempt(h.S_Mouse, 1, 2)
Sub.broadcast_addr = property(lambda self: ("127.0.0.1", 40004))
attempt(h.KeyCode, "\\ud800")  # sock and its sendto, then the encoding fails
attempt(h.LeftClick)
attempt(h.S_Mouse, 3, 4)
del Sub.broadcast_addr
attempt(h.LeftClick)
''',
    # A sink whose instance dict holds a key that is not a str has its own
    # sendto there, over its class's.
    "sink-dict-with-a-key-that-is-not-a-str": '''
class Sink:
    def sendto(self, data, addr):
        log.append(("class", bytes(bytearray(data))))
sink = Sink()
h = make(sink)
attempt(h.LeftClick)
sink.sendto = lambda data, addr: log.append(("instance", bytes(bytearray(data))))
vars(sink)[1] = "not a str"
attempt(h.LeftClick)
attempt(h.S_Mouse, 1, 2)
del vars(sink)[1]
attempt(h.LeftClick)
''',
    # With no spare datagram (the last one is kept), a datagram the codec
    # made for text that is not ASCII is dropped: it must not become the
    # spare, whose room the next, longer datagram relies on.
    "codec-datagram-dropped-with-no-spare": '''
kept = []
class Keeper:
    __slots__ = ()
    def sendto(self, data, addr):
        kept.append(data)
class Hasher:
    __slots__ = ()
    def sendto(self, data, addr):
        copy = bytes(bytearray(data))
        log.append((hash(data) == hash(copy), copy))
h = make(Keeper())
h.S_Mouse(7, 8)
h.sock = Hasher()
attempt(h.VIDPID, 1, "\u4f60")
attempt(h.KeyCode, "x" * 400)
attempt(h.S_Mouse, 1, 2)
attempt(h.KeyCode, "\u4f60" * 200)
attempt(h.KeyCode, "y" * 480)
''',
}


@pytest.mark.parametrize("body", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_same_as_a_plain_class(kx, body):
    got = kx.run(DRIVER, ORACLE=ORACLE, HELPERS=HELPERS, BODY=body)
    assert got["module"] == got["plain"]
    log, _ = got["plain"]
    assert any(isinstance(entry, tuple) for entry in log)
