"""A user's script with deliberate mistakes, one a line, each beside its correct twin.

mypy --strict checks this file; each mistake carries a `type: ignore` with
the one error code it must be reported with (strict mode reports an ignore
that is not needed, and any other error of the line), and the correct lines
carry none.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from KORVAX import korvax, korvaxcfg


def script(box: korvax) -> None:
    # how many values
    box.S_Mouse(10, -5)
    box.S_Mouse(10)  # type: ignore[call-arg]
    box.S_Mouse(10, -5, 0)  # type: ignore[call-arg]
    box.LeftClick()
    box.LeftClick(1)  # type: ignore[call-arg]
    # misspelt methods and keywords
    box.Middleclick()
    box.MiddleClick()  # type: ignore[attr-defined]
    box.Leftclick()  # type: ignore[attr-defined]
    box.VIDPID(vid=0x1234, pid=0x5678)
    box.VIDPID(vid=0x1234, pd=0x5678)  # type: ignore[call-arg]
    box.Wheel(e=-3)
    box.Wheel(delta=-3)  # type: ignore[call-arg]
    # a missing self: the class's function without a handle
    korvax.LeftClick(box)
    korvax.LeftClick()  # type: ignore[call-arg]
    # values that are not what the command means
    box.KeyDown(65)
    box.KeyDown("a")
    box.KeyDown(b"a")  # type: ignore[arg-type]
    box.KeyCode("hi")
    box.KeyCode(["h", "i"])  # type: ignore[arg-type]
    box.VIDPID(0x1234, 0x5678)
    box.VIDPID("0x1234", 1)  # type: ignore[arg-type]
    box.Wheel(-3)
    box.Wheel("up")  # type: ignore[arg-type]
    box.S_Mouse(1.5, 2)  # type: ignore[arg-type]
    box.KeyPress(None)  # type: ignore[arg-type]
    # the socket
    box.sock.close()
    box.sock.clsoe()  # type: ignore[attr-defined]
    # what the discovery found
    korvaxcfg.ID.upper()
    korvaxcfg.KXIP.upper()  # type: ignore[union-attr]
    if isinstance(korvaxcfg.KXIP, str):
        korvax(korvaxcfg.KXIP, korvaxcfg.ID)
    korvax(korvaxcfg.KXIP, korvaxcfg.ID)  # type: ignore[arg-type]
