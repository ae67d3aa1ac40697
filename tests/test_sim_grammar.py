"""The decoder takes exactly the texts a handle sends and refuses the rest."""

import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from korvax_sim import Command, Malformed, decode, meaning
from korvax_sim.grammar import int_text, to_int

BIG = 10**5000 + 7  # beyond the interpreter's default int/str limit
MOST = 10**20 - 1  # the most digits a value may have

GOOD = [
    ("move", "mouse:move,10,-5", "mouse", "move", (10, -5)),
    ("move-zero", "mouse:move,0,0", "mouse", "move", (0, 0)),
    ("rmove", "mouse:rmove,1,-2,3,-4", "mouse", "rmove", (1, -2, 3, -4)),
    ("absmove", "mouse:absmove,960,540, 1920, 1080", "mouse", "absmove", (960, 540, 1920, 1080)),
    ("bmove", "mouse:bmove,1,2,3,4,5,6", "mouse", "bmove", (1, 2, 3, 4, 5, 6)),
    ("leftclick", "mouse:leftclick", "mouse", "leftclick", ()),
    ("leftdown", "mouse:leftdown", "mouse", "leftdown", ()),
    ("leftup", "mouse:leftup", "mouse", "leftup", ()),
    ("rightclick", "mouse:rightclick", "mouse", "rightclick", ()),
    ("rightup", "mouse:rightup", "mouse", "rightup", ()),
    ("middleclick", "mouse:middleclick", "mouse", "middleclick", ()),
    ("middledown", "mouse:middledown", "mouse", "middledown", ()),
    ("middleup", "mouse:middleup", "mouse", "middleup", ()),
    ("wheel", "mouse:wheel,-3", "mouse", "wheel", (-3,)),
    ("wheel-20-digits", f"mouse:wheel,-{MOST}", "mouse", "wheel", (-MOST,)),
    ("bmove-64-bit", f"mouse:bmove,{-2**63},{2**64 - 1},0,0,0,{MOST}", "mouse", "bmove",
     (-2**63, 2**64 - 1, 0, 0, 0, MOST)),
    ("key-20-digits", f"key:down,{MOST}", "key", "down", (MOST,)),
    ("press-int", "key:press,4", "key", "press", (4,)),
    ("press-text", "key:press,a", "key", "press", ("a",)),
    ("press-minus-zero-is-text", "key:press,-0", "key", "press", ("-0",)),
    ("press-leading-zero-is-text", "key:press,007", "key", "press", ("007",)),
    ("down-comma", "key:down,,", "key", "down", (",",)),
    ("up-int", "key:up,65", "key", "up", (65,)),
    ("string-mixed", "key:string,你好, world", "key", "string", ("你好, world",)),
    ("string-empty", "key:string,", "key", "string", ("",)),
    ("string-newlines", "key:string,a\nb,\r\n", "key", "string", ("a\nb,\r\n",)),
    ("string-controls", "key:string,\x00\x1b[2J", "key", "string", ("\x00\x1b[2J",)),
    ("release", "key:release,0", "key", "release", ()),
    ("vidpid", "vidpid:set,4660,22136", "vidpid", "set", (4660, 22136)),
    ("factory", "factory", "factory", "reset", ()),
    ("reboot", "system:reboot", "system", "reboot", ()),
]


@pytest.mark.parametrize("body, family, verb, values", [g[1:] for g in GOOD],
                         ids=[g[0] for g in GOOD])
def test_good(body, family, verb, values):
    text = "KX-LNK=" + body
    assert decode(text.encode()) == Command(family, verb, values, text)


MALFORMED = [
    ("bad-utf8", b"KX-LNK=key:string,\xff", "UTF-8"),
    ("surrogate-utf8", b"KX-LNK=key:string,\xed\xa0\x80", "UTF-8"),
    ("empty", b"", "tag"),
    ("no-tag", b"mouse:move,1,2", "tag"),
    ("lower-tag", b"kx-lnk=mouse:leftclick", "tag"),
    ("tag-not-first", b" KX-LNK=mouse:leftclick", "tag"),
    ("tag-only", b"KX-LNK=", "unknown"),
    ("unknown-verb", b"KX-LNK=mouse:jump,1,2", "unknown"),
    ("unknown-family", b"KX-LNK=pen:down", "unknown"),
    ("trailing-newline", b"KX-LNK=mouse:leftclick\n", "unknown"),
    ("button-with-value", b"KX-LNK=mouse:leftclick,1", "no values"),
    ("factory-with-value", b"KX-LNK=factory,1,2", "no values"),
    ("move-one-value", b"KX-LNK=mouse:move,1", "2 integers"),
    ("move-three-values", b"KX-LNK=mouse:move,1,2,3", "2 integers"),
    ("move-no-values", b"KX-LNK=mouse:move", "needs values"),
    ("minus-zero", b"KX-LNK=mouse:move,-0,1", "integers"),
    ("plus", b"KX-LNK=mouse:move,+5,1", "integers"),
    ("space", b"KX-LNK=mouse:move, 5,1", "integers"),
    ("empty-int", b"KX-LNK=mouse:move,,1", "integers"),
    ("leading-zero", b"KX-LNK=mouse:move,05,1", "integers"),
    ("other-digits", "KX-LNK=mouse:move,١,1".encode(), "integers"),
    ("absmove-no-spaces", b"KX-LNK=mouse:absmove,1,2,3,4", "'N,N, N, N'"),
    ("absmove-spaces-early", b"KX-LNK=mouse:absmove,1, 2, 3, 4", "integers"),
    ("rmove-short", b"KX-LNK=mouse:rmove,1,2,3", "4 integers"),
    ("bmove-short", b"KX-LNK=mouse:bmove,1,2,3,4,5", "6 integers"),
    ("wheel-float", b"KX-LNK=mouse:wheel,1.0", "1 integer"),
    ("wheel-empty", b"KX-LNK=mouse:wheel,", "1 integer"),
    ("press-empty", b"KX-LNK=key:press,", "needs a key"),
    ("down-none", b"KX-LNK=key:down", "needs values"),
    ("release-1", b"KX-LNK=key:release,1", ",0"),
    ("release-empty", b"KX-LNK=key:release,", ",0"),
    ("release-bare", b"KX-LNK=key:release", "needs values"),
    ("vidpid-float", b"KX-LNK=vidpid:set,1.5,2", "2 integers"),
    ("vidpid-hex", b"KX-LNK=vidpid:set,0x12,2", "2 integers"),
    ("vidpid-one", b"KX-LNK=vidpid:set,4660", "2 integers"),
    ("reboot-bare", b"KX-LNK=system", "unknown"),
    ("wheel-21-digits", f"KX-LNK=mouse:wheel,{MOST + 1}".encode(), "at most 20 digits"),
    ("wheel-huge", b"KX-LNK=mouse:wheel," + b"9" * 65488, "at most 20 digits"),
    ("move-one-long", f"KX-LNK=mouse:move,1,-{MOST + 1}".encode(), "at most 20 digits"),
    ("vidpid-long", f"KX-LNK=vidpid:set,{10**40},1".encode(), "at most 20 digits"),
    ("key-long-code", f"KX-LNK=key:press,{MOST + 1}".encode(), "key code of at most 20"),
]


@pytest.mark.parametrize("data, reason", [m[1:] for m in MALFORMED],
                         ids=[m[0] for m in MALFORMED])
def test_malformed(data, reason):
    with pytest.raises(Malformed) as info:
        decode(data)
    assert reason in info.value.reason
    assert info.value.data == data


MEANINGS = [
    ("move", "mouse:move,10,-5", "pointer move +10 -5"),
    ("rmove", "mouse:rmove,1,-2,3,-4", "pointer relative move +1 -2, +3 -4"),
    ("absmove", "mouse:absmove,960,540, 1920, 1080",
     "pointer absolute move +960 +540 in 1920 x 1080"),
    ("bmove", "mouse:bmove,1,2,3,4,5,6", "pointer bounded move +1 +2, +3 +4 in 5 x 6"),
    ("leftclick", "mouse:leftclick", "button left click"),
    ("leftdown", "mouse:leftdown", "button left down"),
    ("rightup", "mouse:rightup", "button right up"),
    ("middleclick", "mouse:middleclick", "button middle click"),
    ("wheel", "mouse:wheel,-3", "wheel -3"),
    ("key-int", "key:down,65", "key down 65 (code)"),
    ("key-text", "key:press,a", "key press 'a'"),
    ("key-quote", "key:up,'", r"key up '\''"),
    ("type", "key:string,你好, world", "type '你好, world'"),
    ("type-escapes", "key:string,\x1b\\x1b\n", r"type '\x1b\\x1b\x0a'"),
    ("release", "key:release,0", "key release all"),
    ("vidpid", "vidpid:set,4660,22136", "set VID 4660 (0x1234) PID 22136 (0x5678)"),
    ("factory", "factory", "factory reset"),
    ("reboot", "system:reboot", "reboot"),
]


@pytest.mark.parametrize("body, words", [m[1:] for m in MEANINGS], ids=[m[0] for m in MEANINGS])
def test_meaning(body, words):
    assert meaning(decode(("KX-LNK=" + body).encode())) == words


def test_meaning_of_largest_value():
    assert meaning(decode(f"KX-LNK=mouse:wheel,{MOST}".encode())) == f"wheel +{MOST}"


ints = st.one_of(st.integers(), st.integers(min_value=-MOST, max_value=MOST))


@given(st.lists(ints, min_size=6, max_size=6))
def test_ints_round_trip(v):
    x, y, x2, y2, w, h = (int_text(n) for n in v)
    bmove, absmove = (f"KX-LNK=mouse:bmove,{x},{y},{x2},{y2},{w},{h}".encode(),
                      f"KX-LNK=mouse:absmove,{x},{y}, {w}, {h}".encode())
    if max(len(str(abs(n))) for n in v) > 20:  # Python's str() says how many digits
        with pytest.raises(Malformed, match="at most 20 digits"):
            decode(bmove)
        return
    assert decode(bmove).values == tuple(v)
    assert decode(absmove).values == (v[0], v[1], v[4], v[5])


@given(st.text())
def test_any_text_is_typed_as_sent(text):
    assert decode(("KX-LNK=key:string," + text).encode()).values == (text,)


@given(st.binary(max_size=64) | st.text(max_size=64).map(lambda t: ("KX-LNK=" + t).encode()))
def test_anything_decodes_or_is_malformed(data):
    try:
        decode(data)
    except Malformed as exc:
        assert exc.data == data and exc.reason


@pytest.mark.parametrize("n", [0, -1, 10**4299, -(10**4300), 10**12345 - 1, -(10**9999) + 1],
                         ids=["zero", "minus-one", "at-limit", "past-limit", "nines",
                              "minus-nines"])
def test_int_text_any_size(n):
    # The interpreter without its digit limit is the reference.
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        reference = str(n)
    finally:
        sys.set_int_max_str_digits(old)
    assert int_text(n) == reference
    assert to_int(reference) == n


def test_one_table_of_verbs():
    # The decoder, the state and the marks all read VERBS: each verb once, each head once.
    from korvax_sim.grammar import HEADS, VERBS

    assert {v.verb for v in VERBS.values()} == {g[3] for g in GOOD}
    assert all(HEADS[v.head] is v and VERBS[v.verb] is v for v in VERBS.values())
    marked = {v.verb for v in VERBS.values() if v.marked}
    assert marked == {"leftclick", "leftdown", "rightclick", "middleclick", "middledown",
                      "press", "down", "reboot", "reset"}
