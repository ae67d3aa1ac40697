import sys, types, operator
sys.path.insert(0, "tests")
import child
K = child.import_korvax()
k = K.korvax
h = k("127.0.0.1", "X"); h.sock.close()
h.sock = types.SimpleNamespace(sendto=operator.is_)
def measure(label, fn, n=1000):
    fn(); fn()
    a = sys.gettotalrefcount(); b = sys.getallocatedblocks()
    for _ in range(n): fn()
    print(label, (sys.gettotalrefcount() - a) / n, (sys.getallocatedblocks() - b) / n)
measure("nothing", lambda: None)
measure("LeftClick", h.LeftClick)
measure("S_Mouse", lambda: h.S_Mouse(1, 2))
measure("KeyCode", lambda: h.KeyCode("ab"))
def ctor():
    x = k("127.0.0.1", "Y"); x.sock.close()
measure("ctor", ctor)
import socket
def sock():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.close()
measure("socket", sock)
def tup(): (1, 2).__len__()
measure("opis", lambda: operator.is_(1, 2))
class P:
    def __init__(self, IP, ID):
        self.IP = IP; self.UUID = ID
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.broadcast_addr = (IP, 59180)
def plain():
    x = P("127.0.0.1", "Y"); x.sock.close()
measure("plain", plain)
x = k("127.0.0.1", "Z"); x.sock.close()
def reinit():
    k.__init__(x, "127.0.0.1", "Y"); x.sock.close()
measure("reinit", reinit)
def newonly():
    y = object.__new__(k)
measure("new", newonly)
def newset():
    y = object.__new__(k); y.IP = 1; y.UUID = 2; y.sock = 3; y.broadcast_addr = 4
measure("newset", newset)
class Sub(k): pass
def sub():
    y = Sub("127.0.0.1", "Y"); y.sock.close()
measure("sub", sub)
def gen():
    y = object.__new__(k)
    k.__init__(y, "127.0.0.1", "Y"); y.sock.close()
measure("gen", gen)
def sa():
    y = object.__new__(k); setattr(y, "IP", 1); setattr(y, "UUID", 2); setattr(y, "sock", 3); setattr(y, "broadcast_addr", 4)
measure("setattr-k", sa)
def sa1():
    y = object.__new__(k); setattr(y, "IP", 1)
measure("setattr1-k", sa1)
def sap():
    y = object.__new__(P); setattr(y, "IP", 1); setattr(y, "UUID", 2); setattr(y, "sock", 3); setattr(y, "broadcast_addr", 4)
measure("setattr-P", sap)
def gs():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); getattr(s, "setsockopt")(1, 6, 1); s.close()
measure("setsockopt", gs)
def tp(): tuple(("127.0.0.1", 59180))
measure("tuple", tp)
class FakeSock:
    def setsockopt(self, a, b, c): pass
    def close(self): pass
real = K.socket
K.socket = types.SimpleNamespace(socket=lambda a, b: FakeSock(), AF_INET=2, SOCK_DGRAM=2, SOL_SOCKET=1, SO_BROADCAST=6)
measure("fake-socket-module", ctor)
K.socket = types.SimpleNamespace(socket=real.socket, AF_INET=2, SOCK_DGRAM=2, SOL_SOCKET=1, SO_BROADCAST=6)
measure("real-socket-fake-module", ctor)
class RS(real.socket):
    pass
K.socket = types.SimpleNamespace(socket=RS, AF_INET=2, SOCK_DGRAM=2, SOL_SOCKET=1, SO_BROADCAST=6)
measure("sub-socket", ctor)
K.socket = real
import _socket
def rawsock():
    s = _socket.socket(2, 2); s.setsockopt(1, 6, 1); s.close()
measure("_socket", rawsock)
ns = types.SimpleNamespace(socket=1, AF_INET=2)
measure("getattr-ns", lambda: getattr(ns, "socket"))
measure("getattr-mod", lambda: getattr(real, "AF_INET"))
measure("getattr-mod-socket", lambda: getattr(real, "socket"))
g = vars(K)
measure("dictget", lambda: g.get("socket"))
measure("setattr-h-IP", lambda: setattr(h, "IP", "127.0.0.1"))
measure("KORVAX-IP", lambda: k.__init__.__code__)
measure("S_Mouse-kw", lambda: h.S_Mouse(x=1, y=2))
measure("KeyCode-nonascii", lambda: h.KeyCode("你好"))
h2 = k("127.0.0.1", "X"); h2.sock.close()
class PS:
    def sendto(self, d, a): pass
h2.sock = PS()
measure("LeftClick-pysink", h2.LeftClick)
h2.sock = types.SimpleNamespace(sendto=lambda d, a: None)
measure("LeftClick-lambda", h2.LeftClick)
measure("map-lambda", lambda: list(map(lambda a: None, [1])))
