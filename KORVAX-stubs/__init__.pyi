"""Drive an input-emulation box over UDP.

Importing the module waits up to 10 seconds on UDP port 59188 for the box's
announcement and leaves what it found on `korvaxcfg`. Each command method of
`korvax` sends one UTF-8 datagram to the handle's `broadcast_addr` (by
default port 59180 of its address) and returns None; nothing is read back.

Values are rendered by the rule of their family: pointer values through
int() and then decimal text, keyboard values through str(), VIDPID's values
through format(v, ''). The parameters are typed as what the commands mean
(pixels and wheel steps as int, a key as its code or name, text as str);
at run time each still takes whatever its rendering rule takes.
"""

import socket
from typing import ClassVar, Protocol, type_check_only

# A value as json.loads gives it: what the announcement's keys may hold.
type _JSON = dict[str, _JSON] | list[_JSON] | str | int | float | bool | None

@type_check_only
class _SupportsSendto(Protocol):
    """What `korvax.sock` needs: a sendto(data, address) method, as a socket has."""

    def sendto(self, data: bytes, address: tuple[str, int], /) -> object: ...

@type_check_only
class _HandleSocket(_SupportsSendto, Protocol):
    """What reading `korvax.sock` gives: the handle's socket, or what replaced it.

    Only sendto is ever used by the handle; close is the socket's, for the
    script that closes the handle's own socket when done.
    """

    def close(self) -> None: ...

__test__: dict[str, object]
"""Empty: the module has no doctests."""

class korvaxcfg:
    """What the discovery found while the module was imported.

    Each attribute is bound the moment it is computed: when no datagram came,
    or its payload was not a JSON object, the later ones are missing (test
    with hasattr before use).
    """

    sock: ClassVar[socket.socket]
    """The discovery's socket, closed again before the import returned."""
    server_address: ClassVar[tuple[str, int]]
    """("", 59188): where the discovery listened."""
    data: ClassVar[bytes]
    """The announcement's payload (at most 4096 bytes)."""
    address: ClassVar[tuple[str, int]]
    """The announcement's sender, (host, port)."""
    message: ClassVar[_JSON]
    """The payload parsed as JSON."""
    cid: ClassVar[_JSON]
    """message.get("cid", "N/A"): any JSON value; ID is bound only when it is a str."""
    lan: ClassVar[_JSON]
    """message.get("LAN", "N/A"): the box's address as it announced it, any JSON
    value (test isinstance(korvaxcfg.KXIP, str) before passing it to korvax)."""
    KXIP: ClassVar[_JSON]
    """The same object as lan."""
    ID: ClassVar[str]
    """"KXDV7R2M450" + cid, the device ID; bound only when cid is a str."""
    UUID: ClassVar[str]
    """The same object as ID."""

class korvax:
    """A handle on one box: a UDP socket aimed at port 59180 of its address.

    Each command sends its datagram to broadcast_addr and returns None. In the
    datagrams below, a pointer value {x} is int(x) in decimal, and the text
    goes out UTF-8 encoded; a value that cannot be rendered raises and
    nothing is sent.
    """

    IP: str
    """The IP argument, unchanged."""
    UUID: str
    """The ID argument, unchanged (there is no attribute ID)."""
    @property
    def sock(self) -> _HandleSocket:
        """A UDP socket with SO_BROADCAST set; any object with a
        sendto(data, address) method may replace it."""

    @sock.setter
    def sock(self, value: _SupportsSendto) -> None: ...
    @sock.deleter
    def sock(self) -> None: ...
    broadcast_addr: tuple[str, int]
    """(IP, 59180): where every command goes, read at each send."""

    def __init__(self, IP: str, ID: str) -> None:
        """Keep IP and ID (as UUID), open the socket and aim it at (IP, 59180).

        Sends nothing.
        """

    def S_Mouse(self, x: int, y: int) -> None:
        """Send b"KX-LNK=mouse:move,{x},{y}": move the pointer by (x, y)."""

    def SR_Mouse(
        self, x: int, y: int, x2: int, y2: int
    ) -> None:
        """Send b"KX-LNK=mouse:rmove,{x},{y},{x2},{y2}"."""

    def B_Mouse(
        self, x: int, y: int, w: int, h: int
    ) -> None:
        """Send b"KX-LNK=mouse:absmove,{x},{y}, {w}, {h}" (a space after the
        third and fourth comma): move to (x, y) on a w by h screen."""

    def BR_Mouse(
        self,
        x: int,
        y: int,
        x2: int,
        y2: int,
        w: int,
        h: int,
    ) -> None:
        """Send b"KX-LNK=mouse:bmove,{x},{y},{x2},{y2},{w},{h}"."""

    def LeftClick(self) -> None:
        """Send b"KX-LNK=mouse:leftclick"."""

    def LeftClick2(self) -> None:
        """Send b"KX-LNK=mouse:leftclick" twice, as two datagrams: a double click."""

    def LeftDown(self) -> None:
        """Send b"KX-LNK=mouse:leftdown"."""

    def LeftUp(self) -> None:
        """Send b"KX-LNK=mouse:leftup"."""

    def RightClick(self) -> None:
        """Send b"KX-LNK=mouse:rightclick"."""

    def RightUp(self) -> None:
        """Send b"KX-LNK=mouse:rightup"."""

    def Middleclick(self) -> None:
        """Send b"KX-LNK=mouse:middleclick"."""

    def Middledown(self) -> None:
        """Send b"KX-LNK=mouse:middledown"."""

    def Middleup(self) -> None:
        """Send b"KX-LNK=mouse:middleup"."""

    def Wheel(self, e: int) -> None:
        """Send b"KX-LNK=mouse:wheel,{e}": turn the wheel by e."""

    def KeyPress(self, e: int | str) -> None:
        """Send b"KX-LNK=key:press,{str(e)}"."""

    def KeyDown(self, e: int | str) -> None:
        """Send b"KX-LNK=key:down,{str(e)}"."""

    def KeyUp(self, e: int | str) -> None:
        """Send b"KX-LNK=key:up,{str(e)}"."""

    def KeyCode(self, e: str) -> None:
        """Send b"KX-LNK=key:string,{str(e)}": type the text, UTF-8 encoded."""

    def KeyRel(self) -> None:
        """Send b"KX-LNK=key:release,0"."""

    def VIDPID(self, vid: int, pid: int) -> None:
        """Send b"KX-LNK=vidpid:set,{format(vid, '')},{format(pid, '')}": set VID and PID.

        The values are not converted first: 0x1234 is sent as 4660, "1234" as 1234.
        """

    def HUIFUSYS(self, vid: object, pid: object) -> None:
        """Send b"KX-LNK=factory": restore the defaults. vid and pid are required
        but not used."""

    def CHONGQI(self) -> None:
        """Send b"KX-LNK=system:reboot": restart the box."""
