"""The same handle in plain Python as a first draft writes it: every text,
constant or not, built as a str and encoded on each call.

Beside the careful hand-written peer (plain.py) it shows what that care is
worth; the targets are judged against plain.py.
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
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def SR_Mouse(self, x, y, x2, y2):
        message = f"KX-LNK=mouse:rmove,{int(x)},{int(y)},{int(x2)},{int(y2)}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def B_Mouse(self, x, y, w, h):
        message = f"KX-LNK=mouse:absmove,{int(x)},{int(y)}, {int(w)}, {int(h)}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def BR_Mouse(self, x, y, x2, y2, w, h):
        message = (f"KX-LNK=mouse:bmove,{int(x)},{int(y)},{int(x2)},{int(y2)},"
                   f"{int(w)},{int(h)}")
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def LeftClick(self):
        self.sock.sendto("KX-LNK=mouse:leftclick".encode(), self.broadcast_addr)

    def LeftClick2(self):
        self.sock.sendto("KX-LNK=mouse:leftclick".encode(), self.broadcast_addr)
        self.sock.sendto("KX-LNK=mouse:leftclick".encode(), self.broadcast_addr)

    def LeftDown(self):
        self.sock.sendto("KX-LNK=mouse:leftdown".encode(), self.broadcast_addr)

    def LeftUp(self):
        self.sock.sendto("KX-LNK=mouse:leftup".encode(), self.broadcast_addr)

    def RightClick(self):
        self.sock.sendto("KX-LNK=mouse:rightclick".encode(), self.broadcast_addr)

    def RightUp(self):
        self.sock.sendto("KX-LNK=mouse:rightup".encode(), self.broadcast_addr)

    def Middleclick(self):
        self.sock.sendto("KX-LNK=mouse:middleclick".encode(), self.broadcast_addr)

    def Middledown(self):
        self.sock.sendto("KX-LNK=mouse:middledown".encode(), self.broadcast_addr)

    def Middleup(self):
        self.sock.sendto("KX-LNK=mouse:middleup".encode(), self.broadcast_addr)

    def Wheel(self, e):
        message = f"KX-LNK=mouse:wheel,{int(e)}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    # keyboard

    def KeyPress(self, e):
        message = f"KX-LNK=key:press,{str(e)}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def KeyDown(self, e):
        message = f"KX-LNK=key:down,{str(e)}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def KeyUp(self, e):
        message = f"KX-LNK=key:up,{str(e)}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def KeyCode(self, e):
        message = f"KX-LNK=key:string,{str(e)}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def KeyRel(self):
        self.sock.sendto("KX-LNK=key:release,0".encode(), self.broadcast_addr)

    # administration

    def VIDPID(self, vid, pid):
        message = f"KX-LNK=vidpid:set,{vid},{pid}"
        self.sock.sendto(message.encode("utf-8"), self.broadcast_addr)

    def HUIFUSYS(self, vid, pid):
        self.sock.sendto("KX-LNK=factory".encode(), self.broadcast_addr)

    def CHONGQI(self):
        self.sock.sendto("KX-LNK=system:reboot".encode(), self.broadcast_addr)
