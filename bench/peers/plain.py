"""The same handle written in plain Python, as a careful hand-writer would.

Constant texts are bytes literals, built once with the code; a formatted
text is encoded with the default codec (no name to look up). The attributes
(`sock`, `broadcast_addr`) are still read at every send, as the extension
reads them. It is the reference the extension is measured against, and the
source the Cython peer is compiled from (so keep it plain Python: no Cython
syntax). naive.py is the same handle as a first draft writes it.
"""

import socket


class korvax:
    def __init__(self, IP, ID):
        self.IP = IP
        self.UUID = ID
        self.PORT = 59180
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.broadcast_addr = (self.IP, self.PORT)

    # pointer

    def S_Mouse(self, x, y):
        message = f"KX-LNK=mouse:move,{int(x)},{int(y)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def SR_Mouse(self, x, y, x2, y2):
        message = f"KX-LNK=mouse:rmove,{int(x)},{int(y)},{int(x2)},{int(y2)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def B_Mouse(self, x, y, w, h):
        message = f"KX-LNK=mouse:absmove,{int(x)},{int(y)}, {int(w)}, {int(h)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def BR_Mouse(self, x, y, x2, y2, w, h):
        message = (f"KX-LNK=mouse:bmove,{int(x)},{int(y)},{int(x2)},{int(y2)},"
                   f"{int(w)},{int(h)}")
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def LeftClick(self):
        self.sock.sendto(b"KX-LNK=mouse:leftclick", self.broadcast_addr)

    def LeftClick2(self):
        self.sock.sendto(b"KX-LNK=mouse:leftclick", self.broadcast_addr)
        self.sock.sendto(b"KX-LNK=mouse:leftclick", self.broadcast_addr)

    def LeftDown(self):
        self.sock.sendto(b"KX-LNK=mouse:leftdown", self.broadcast_addr)

    def LeftUp(self):
        self.sock.sendto(b"KX-LNK=mouse:leftup", self.broadcast_addr)

    def RightClick(self):
        self.sock.sendto(b"KX-LNK=mouse:rightclick", self.broadcast_addr)

    def RightUp(self):
        self.sock.sendto(b"KX-LNK=mouse:rightup", self.broadcast_addr)

    def Middleclick(self):
        self.sock.sendto(b"KX-LNK=mouse:middleclick", self.broadcast_addr)

    def Middledown(self):
        self.sock.sendto(b"KX-LNK=mouse:middledown", self.broadcast_addr)

    def Middleup(self):
        self.sock.sendto(b"KX-LNK=mouse:middleup", self.broadcast_addr)

    def Wheel(self, e):
        message = f"KX-LNK=mouse:wheel,{int(e)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    # keyboard

    def KeyPress(self, e):
        message = f"KX-LNK=key:press,{str(e)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def KeyDown(self, e):
        message = f"KX-LNK=key:down,{str(e)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def KeyUp(self, e):
        message = f"KX-LNK=key:up,{str(e)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def KeyCode(self, e):
        message = f"KX-LNK=key:string,{str(e)}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def KeyRel(self):
        self.sock.sendto(b"KX-LNK=key:release,0", self.broadcast_addr)

    # administration

    def VIDPID(self, vid, pid):
        message = f"KX-LNK=vidpid:set,{vid},{pid}"
        self.sock.sendto(message.encode(), self.broadcast_addr)

    def HUIFUSYS(self, vid, pid):
        self.sock.sendto(b"KX-LNK=factory", self.broadcast_addr)

    def CHONGQI(self):
        self.sock.sendto(b"KX-LNK=system:reboot", self.broadcast_addr)
