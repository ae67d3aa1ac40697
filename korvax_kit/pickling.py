"""A handle crosses process boundaries as what it is: an address and an ID.

KORVAX registers reduce_handle with copyreg when it is imported, so any
pickler (a process pool's, pickle.dumps) and the copy module take a handle
apart here, and rebuild_handle puts it together again in the other process:
``korvax(IP, UUID)`` with the same ``broadcast_addr`` and any other attribute
the handle carried, and a socket of its own. A ``sock`` that is no socket
(a Recorder, a stand-in) goes along when it pickles; when it does not,
pickling fails at once with a TypeError that says what to do.

Rebuilding imports KORVAX in a process that has not yet: that import
recognises rebuild_handle and skips the wait for an announcement, so a pool's
workers bind no port and print nothing (korvaxcfg there holds no box).
"""

import copy
import pickle
import socket
from typing import TYPE_CHECKING, SupportsIndex, cast

if TYPE_CHECKING:
    from KORVAX import korvax

# What the constructor sets, in its order.
_CONSTRUCTED = ("IP", "UUID", "sock", "broadcast_addr")


class _Sink:
    """A handle's ``sock`` that is no socket, on its way through a pickle."""

    __slots__ = ("sink",)

    def __init__(self, sink: object) -> None:
        self.sink = sink

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[object, ...]:
        # Tried here, so the failure names the handle, not a lock deep inside.
        try:
            pickle.dumps(self.sink, int(protocol))
        except Exception as exc:
            raise TypeError(
                f"a korvax handle pickles with its sock, and this one's sock "
                f"({type(self.sink).__qualname__}) does not pickle ({exc}): send the worker "
                f"the IP and ID instead and set its sock there, or give the handle a sock "
                f"that pickles") from exc
        return (_Sink, (self.sink,))

    def __deepcopy__(self, memo: dict[int, object]) -> "_Sink":
        return _Sink(copy.deepcopy(self.sink, memo))


def reduce_handle(h: "korvax") -> tuple[object, ...]:
    """What pickle and copy keep of handle `h`: its attributes, a socket as a mark."""
    attrs = dict(vars(h))
    if "sock" in attrs:
        sock = attrs["sock"]
        # A socket is not sent: the rebuilt handle opens its own (None marks it).
        attrs["sock"] = None if isinstance(sock, socket.socket) else _Sink(sock)
    return (rebuild_handle, (attrs,))


def rebuild_handle(attrs: dict[str, object]) -> "korvax":
    """The handle that reduce_handle took apart, in this process."""
    # KORVAX knows this function: imported from here, it does not wait for a box.
    import KORVAX

    # Any objects, as the constructor takes them.
    h = KORVAX.korvax(cast(str, attrs.get("IP")), cast(str, attrs.get("UUID")))
    own = vars(h)["sock"]
    for name in _CONSTRUCTED:
        if name not in attrs:
            if name == "sock":
                own.close()
            delattr(h, name)
    for name, value in attrs.items():
        if name == "sock":
            value = own if value is None else value.sink if isinstance(value, _Sink) else value
        setattr(h, name, value)
    return h
