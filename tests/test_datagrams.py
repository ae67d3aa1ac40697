"""Exact payload of every command, on the wire and as sendto calls."""

import pytest

import values
from commands import COMMANDS

NIHAO = "你好".encode()

# (id, method, positional args, keyword args, payloads in order)
CASES = [
    # pointer
    ("move", "S_Mouse", (10, -5), None, [b"KX-LNK=mouse:move,10,-5"]),
    ("move-zero", "S_Mouse", (0, 0), None, [b"KX-LNK=mouse:move,0,0"]),
    ("move-keywords-reordered", "S_Mouse", (), {"y": 5, "x": 3}, [b"KX-LNK=mouse:move,3,5"]),
    ("move-floats-truncate", "S_Mouse", (1.9, -1.9), None, [b"KX-LNK=mouse:move,1,-1"]),
    ("move-no-negative-zero", "S_Mouse", (-0.5, -0.0), None, [b"KX-LNK=mouse:move,0,0"]),
    ("move-numeric-text", "S_Mouse", ("12", " -3 "), None, [b"KX-LNK=mouse:move,12,-3"]),
    ("move-sign-zeros", "S_Mouse", ("+5", "0012"), None, [b"KX-LNK=mouse:move,5,12"]),
    ("move-underscore-bytes", "S_Mouse", ("1_000", b" 7 "), None, [b"KX-LNK=mouse:move,1000,7"]),
    ("move-other-digits", "S_Mouse", ("１２", "٣٤"), None, [b"KX-LNK=mouse:move,12,34"]),
    ("move-bytearray-index", "S_Mouse", (bytearray(b"-8"), values.WithIndex(9)), None,
     [b"KX-LNK=mouse:move,-8,9"]),
    ("move-int-hook-int-subclass", "S_Mouse", (values.WithInt(4), values.IntSub(5)), None,
     [b"KX-LNK=mouse:move,4,5"]),
    ("move-beyond-64-bits", "S_Mouse", (2**70, -(2**64) - 1), None,
     [b"KX-LNK=mouse:move,1180591620717411303424,-18446744073709551617"]),
    ("rmove", "SR_Mouse", (1, 2, 3, 4), None, [b"KX-LNK=mouse:rmove,1,2,3,4"]),
    ("absmove-two-spaces", "B_Mouse", (1, 2, 3, 4), None, [b"KX-LNK=mouse:absmove,1,2, 3, 4"]),
    ("absmove-keywords", "B_Mouse", (), {"h": -4, "w": 3, "y": 2, "x": 1},
     [b"KX-LNK=mouse:absmove,1,2, 3, -4"]),
    ("bmove", "BR_Mouse", (1, 2, 3, 4, 5, 6), None, [b"KX-LNK=mouse:bmove,1,2,3,4,5,6"]),
    ("leftclick", "LeftClick", (), None, [b"KX-LNK=mouse:leftclick"]),
    ("leftclick-twice", "LeftClick2", (), None, [b"KX-LNK=mouse:leftclick"] * 2),
    ("leftdown", "LeftDown", (), None, [b"KX-LNK=mouse:leftdown"]),
    ("leftup", "LeftUp", (), None, [b"KX-LNK=mouse:leftup"]),
    ("rightclick", "RightClick", (), None, [b"KX-LNK=mouse:rightclick"]),
    ("rightup", "RightUp", (), None, [b"KX-LNK=mouse:rightup"]),
    ("middleclick", "Middleclick", (), None, [b"KX-LNK=mouse:middleclick"]),
    ("middledown", "Middledown", (), None, [b"KX-LNK=mouse:middledown"]),
    ("middleup", "Middleup", (), None, [b"KX-LNK=mouse:middleup"]),
    ("wheel", "Wheel", (-3,), None, [b"KX-LNK=mouse:wheel,-3"]),
    ("wheel-true", "Wheel", (True,), None, [b"KX-LNK=mouse:wheel,1"]),
    ("wheel-false-keyword", "Wheel", (), {"e": False}, [b"KX-LNK=mouse:wheel,0"]),
    # keyboard
    ("press-int", "KeyPress", (4,), None, [b"KX-LNK=key:press,4"]),
    ("press-str", "KeyPress", ("4",), None, [b"KX-LNK=key:press,4"]),
    ("press-float", "KeyPress", (4.0,), None, [b"KX-LNK=key:press,4.0"]),
    ("press-true", "KeyPress", (True,), None, [b"KX-LNK=key:press,True"]),
    ("press-none", "KeyPress", (None,), None, [b"KX-LNK=key:press,None"]),
    ("press-empty", "KeyPress", ("",), None, [b"KX-LNK=key:press,"]),
    ("press-keyword", "KeyPress", (), {"e": "a"}, [b"KX-LNK=key:press,a"]),
    ("down-decimal", "KeyDown", (0x41,), None, [b"KX-LNK=key:down,65"]),
    ("up-str-not-format", "KeyUp", (values.StrAndFormat("S", "F"),), None, [b"KX-LNK=key:up,S"]),
    ("up-list", "KeyUp", ([1, 2],), None, [b"KX-LNK=key:up,[1, 2]"]),
    ("string-utf8", "KeyCode", ("你好",), None, [b"KX-LNK=key:string," + NIHAO]),
    ("string-comma", "KeyCode", (",",), None, [b"KX-LNK=key:string,,"]),
    ("string-empty", "KeyCode", ("",), None, [b"KX-LNK=key:string,"]),
    ("string-unescaped", "KeyCode", ("a,b \n\t\x00z",), None, [b"KX-LNK=key:string,a,b \n\t\x00z"]),
    ("string-str-subclass", "KeyCode", (values.StrSub("s"),), None, [b"KX-LNK=key:string,s"]),
    ("release", "KeyRel", (), None, [b"KX-LNK=key:release,0"]),
    # administration
    ("vidpid-ints-decimal", "VIDPID", (0x1234, 0x5678), None, [b"KX-LNK=vidpid:set,4660,22136"]),
    ("vidpid-strs", "VIDPID", ("1234", "5678"), None, [b"KX-LNK=vidpid:set,1234,5678"]),
    ("vidpid-float-repr", "VIDPID", (1.5, 2), None, [b"KX-LNK=vidpid:set,1.5,2"]),
    ("vidpid-big-float", "VIDPID", (1e16, -0.0), None, [b"KX-LNK=vidpid:set,1e+16,-0.0"]),
    ("vidpid-true-none", "VIDPID", (True, None), None, [b"KX-LNK=vidpid:set,True,None"]),
    ("vidpid-empty", "VIDPID", ("", ""), None, [b"KX-LNK=vidpid:set,,"]),
    ("vidpid-commas-kept", "VIDPID", ("1,2", "3"), None, [b"KX-LNK=vidpid:set,1,2,3"]),
    ("vidpid-pid-named-first", "VIDPID", (), {"pid": 2, "vid": 1}, [b"KX-LNK=vidpid:set,1,2"]),
    ("vidpid-format-not-str", "VIDPID", (values.StrAndFormat("S", "F"), values.IntSub(3)), None,
     [b"KX-LNK=vidpid:set,F,IntSub-str"]),
    ("vidpid-subclass-format", "VIDPID", (values.StrSub("s"), values.FloatSub(1.0)), None,
     [b"KX-LNK=vidpid:set,StrSub-format,FloatSub-format"]),
    ("factory", "HUIFUSYS", (1, 2), None, [b"KX-LNK=factory"]),
    ("factory-none", "HUIFUSYS", (None, None), None, [b"KX-LNK=factory"]),
    ("factory-unformattable", "HUIFUSYS", (values.Unformattable(), values.Unformattable()), None,
     [b"KX-LNK=factory"]),
    ("factory-keywords", "HUIFUSYS", (), {"pid": values.Unformattable(), "vid": None},
     [b"KX-LNK=factory"]),
    ("reboot", "CHONGQI", (), None, [b"KX-LNK=system:reboot"]),
]


def test_table_covers_every_command():
    assert {case[1] for case in CASES} == set(COMMANDS)


@pytest.mark.parametrize("name,args,kwargs,expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_payload(kx, name, args, kwargs, expected):
    wire, recorded = kx.call("on_wire", name, args, kwargs)

    assert (wire.exc, wire.ret) == (None, None)
    assert [data for data, _ in wire.sent] == expected

    # One sendto(data, address) per datagram, bytes and the handle's current
    # broadcast_addr; the recorder returns a string, the method still None.
    assert (recorded.exc, recorded.ret) == (None, None)
    assert [data for data, _ in recorded.sent] == expected
    assert recorded.shapes == [
        {"npos": 2, "kwargs": [], "data_type": "bytes", "addr_is_current": True}
    ] * len(expected)


def test_consecutive_commands_arrive_in_order(kx):
    # Administration commands leave the handle as it was: the next command
    # goes out at once to the same place.
    got = kx.run("""
        h, r = make_handle("wire")
        h.CHONGQI(); h.HUIFUSYS(1, 2); h.CHONGQI(); h.S_Mouse(1, 2); h.LeftClick2()
        result = [d for d, _ in r.taken(6)]
    """)
    assert got == [b"KX-LNK=system:reboot", b"KX-LNK=factory", b"KX-LNK=system:reboot",
                   b"KX-LNK=mouse:move,1,2", b"KX-LNK=mouse:leftclick",
                   b"KX-LNK=mouse:leftclick"]


def test_long_text_is_one_datagram(kx):
    text = "长文本," * 1000  # 7000 UTF-8 bytes: fits one datagram everywhere
    out = kx.command("KeyCode", text, kind="wire")
    assert out.exc is None
    assert [d for d, _ in out.sent] == [b"KX-LNK=key:string," + text.encode()]


# Values go into an inline buffer while they fit and are kept aside when they
# do not (long or not ASCII); the bytes must not tell the two apart.
BUFFER_CASES = [
    ("ascii-short-of-limit", "KeyCode", ("a" * 490,)),
    ("ascii-at-limit", "KeyCode", ("b" * 494,)),
    ("ascii-past-limit", "KeyCode", ("c" * 495,)),
    ("ascii-long", "KeyCode", ("d" * 5000,)),
    ("latin1-long", "KeyCode", ("é" * 600,)),
    ("long-then-non-ascii", "VIDPID", ("x" * 600, "é")),
    ("non-ascii-then-long", "VIDPID", ("é", "y" * 600)),
    ("both-long", "VIDPID", ("p" * 400, "q" * 400)),
    ("big-ints-among-small", "BR_Mouse", (1, 2**64, -3, -(2**80), 5, 10**30)),
    ("astral", "KeyCode", ("😀" + "z" * 520,)),
]


@pytest.mark.parametrize("name,args", [c[1:] for c in BUFFER_CASES],
                         ids=[c[0] for c in BUFFER_CASES])
def test_inline_buffer_and_kept_values_give_the_same_bytes(kx, name, args):
    out = kx.command(name, *args)
    expected, exc = kx.call("expected_for", name, args)
    assert (out.exc, exc) == (None, None)
    assert [data for data, _ in out.sent] == expected
