"""A first script: find the box, then move, click, scroll, type and set VID/PID.

Run it next to a box, or next to the simulated one (python -m korvax_sim).
"""

from KORVAX import korvax, korvaxcfg  # the import waits for the box's announcement

if not hasattr(korvaxcfg, "UUID"):
    raise SystemExit("no box announced itself; start one with: python -m korvax_sim")

box = korvax(korvaxcfg.KXIP, korvaxcfg.ID)
box.S_Mouse(10, -5)                # move by (+10, -5)
box.B_Mouse(960, 540, 1920, 1080)  # to the middle of a 1920 x 1080 screen
box.LeftClick()
box.LeftClick2()                   # a double click: the same datagram twice
box.Wheel(-3)                      # scroll
box.KeyCode("你好, world")          # type a string
box.KeyDown(65)
box.KeyUp(65)
box.VIDPID(0x1234, 0x5678)
box.sock.close()
