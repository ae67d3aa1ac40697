"""What the simulated box prints of a datagram cannot drive or fool a terminal."""

import unicodedata

import pytest
from hypothesis import given
from hypothesis import strategies as st

from korvax_sim import decode, meaning
from korvax_sim.safe import clean, quote

ESCAPED = [
    ("esc", "\x1b[2J", r"\x1b[2J"),
    ("del-c1", "\x7f\x80\x9b\x9f", r"\x7f\x80\x9b\x9f"),
    ("lone-surrogates", "x\udc9b2J\ud800\udfff", r"x\udc9b2J\ud800\udfff"),
    ("bidi-override", "abc\u202edcb", r"abc\u202edcb"),
    ("bidi-embeddings", "\u202a\u202b\u202c\u202d", r"\u202a\u202b\u202c\u202d"),
    ("bidi-isolates", "\u2066\u2067\u2068\u2069", r"\u2066\u2067\u2068\u2069"),
    ("bidi-marks", "\u200e\u200f\u061c", r"\u200e\u200f\u061c"),
    ("zero-width", "a\u200bb\u200cc\u200dd\u2060e", r"a\u200bb\u200cc\u200dd\u2060e"),
    ("separators", "1\u20282\u20293", r"1\u20282\u20293"),
    ("byte-order-mark", "\ufeffhi", r"\ufeffhi"),
    ("soft-hyphen", "pay\u00adpal", r"pay\xadpal"),
    ("mongolian-vowel-separator", "a\u180eb", r"a\u180eb"),
    ("annotation-marks", "\ufff9a\ufffab\ufffb", r"\ufff9a\ufffab\ufffb"),
    ("hangul-filler", "\u3164", r"\u3164"),
    ("tags", "ok\U000e0020\U000e0041\U000e007f", r"ok\U000e0020\U000e0041\U000e007f"),
]
KEPT = [
    ("chinese", "你好，设备"),
    ("latin-1", "\xa0\xe9\xff"),
    ("emoji", "\U0001f600"),
    ("neighbours", "\u061b\u061d\u200a\u2010\u2027\u202f\u205f\u2070\ufefe\uff00"),
    ("blanks-neighbours", "\u00ac\u00ae\u180d\u180f\u3163\u3165\ufff8\ufffc\U000e0080"),
]


@pytest.mark.parametrize("text, shown", [c[1:] for c in ESCAPED], ids=[c[0] for c in ESCAPED])
def test_escaped(text, shown):
    assert clean(text) == shown
    assert quote(text) == f"'{shown}'"


@pytest.mark.parametrize("text", [c[1] for c in KEPT], ids=[c[0] for c in KEPT])
def test_kept(text):
    assert clean(text) == text


def test_a_typed_override_is_shown_escaped():
    got = meaning(decode("KX-LNK=key:string,\u202eevil\u2066".encode()))
    assert got == r"type '\u202eevil\u2066'"


# Whatever comes in, no control, surrogate, line or paragraph separator, nor a
# bidirectional or zero-width format character reaches the terminal.
@given(st.text(st.characters(codec=None, exclude_categories=())))
def test_nothing_unsafe_is_left(text):
    shown = clean(text)
    for ch in shown:
        assert unicodedata.category(ch) not in ("Cc", "Cs", "Zl", "Zp")
        assert not (0x200B <= ord(ch) <= 0x200F or 0x202A <= ord(ch) <= 0x202E
                    or 0x2066 <= ord(ch) <= 0x2069 or ord(ch) in (0x061C, 0xFEFF))
