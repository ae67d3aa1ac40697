"""A first script: find the box, then move, click, scroll, type and set VID/PID.

Run it next to a box, or next to the simulated one (python -m korvax_sim).
The code below is the README's first script, line for line.
"""

from KORVAX import korvax, korvaxcfg  # waits up to 10 s for the box to announce itself

if not hasattr(korvaxcfg, "UUID") or not isinstance(korvaxcfg.KXIP, str):
    raise SystemExit("no box announced itself; start one with: python -m korvax_sim")

box = korvax(korvaxcfg.KXIP, korvaxcfg.ID)  # its commands go to (KXIP, 59180)
box.S_Mouse(10, -5)                # b"KX-LNK=mouse:move,10,-5"
box.B_Mouse(960, 540, 1920, 1080)  # b"KX-LNK=mouse:absmove,960,540, 1920, 1080"
box.LeftClick()                    # b"KX-LNK=mouse:leftclick"
box.LeftClick2()                   # a double click: two datagrams
box.Wheel(-3)                      # b"KX-LNK=mouse:wheel,-3"
box.KeyCode("你好, world")          # b"KX-LNK=key:string,\xe4\xbd\xa0\xe5\xa5\xbd, world"
box.KeyDown(65)                    # b"KX-LNK=key:down,65"
box.KeyUp(65)                      # b"KX-LNK=key:up,65"
box.VIDPID(0x1234, 0x5678)         # b"KX-LNK=vidpid:set,4660,22136"
box.sock.close()
