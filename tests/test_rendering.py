"""Value rendering against Python itself.

The child computes the expectation with the interpreter's own int(),
format(v, '') and str() (child.expected_for) and sends the same values
through the handle; the two must agree on the bytes sent, or on the
exception type and message with nothing sent.
"""

import decimal

import pytest
from hypothesis import given
from hypothesis import strategies as st

import values
from commands import PARAMS

WHITESPACE = ["", " ", "  ", "\t", "\n", "\x0b", "\x0c", "\r", "\xa0", "\u2003", "\u3000"]
DIGITS = ["0123456789", "０１２３４５６７８９", "٠١٢٣٤٥٦٧٨٩", "۰۱۲۳۴۵۶۷۸۹", "०१२३४५६७८९"]
ODD_TEXTS = ["", "_", "0x10", "1.5", "1e3", "nan", "inf", "-", "+", "--1", "1__0", "_1", "1_",
             "١.٥", "12abc", "٣_٤", " 0 ", "00", "-0", "\u0661\u0662", "𝟏𝟐"]


@st.composite
def numeric_text(draw):
    """Mostly valid int() literals, with whitespace, signs, underscores, scripts."""
    alphabet = draw(st.sampled_from(DIGITS + ["".join(DIGITS)]))
    body = draw(st.lists(st.sampled_from(alphabet + "_"), min_size=1, max_size=25))
    if draw(st.booleans()):
        body = [c for c in body if c != "_"] or ["0"]
    sign = draw(st.sampled_from(["", "", "-", "+", "+-"]))
    return (draw(st.sampled_from(WHITESPACE)) + sign + "".join(body)
            + draw(st.sampled_from(WHITESPACE)))


ints = st.one_of(st.integers(), st.integers(min_value=-10**300, max_value=10**300))
texts = st.one_of(numeric_text(), st.sampled_from(ODD_TEXTS), st.text(max_size=12))
ascii_numeric = numeric_text().filter(str.isascii)
byteses = st.one_of(ascii_numeric.map(str.encode), st.binary(max_size=12),
                    st.text(max_size=6).map(lambda s: s.encode("utf-8")))
booms = st.builds(values.Boom, st.text(max_size=5))
results = st.one_of(ints, booms, st.floats(), st.text(max_size=5), st.none())

hooked = st.one_of(
    st.builds(values.WithInt, results),
    st.builds(values.WithIndex, results),
    st.builds(values.WithStr, results),
    st.builds(values.WithFormat, results),
    st.builds(values.StrAndFormat, st.text(max_size=5), st.text(max_size=5)),
    st.builds(values.IntSub, ints),
    st.builds(values.FloatSub, st.floats()),
    st.builds(values.StrSub, texts),
    st.just(values.Unformattable()),
)

anything = st.one_of(
    ints, st.floats(), st.booleans(), texts, byteses, byteses.map(bytearray),
    st.none(), st.lists(st.integers(), max_size=3), st.tuples(st.integers()),
    st.complex_numbers(), st.fractions(), st.decimals(), hooked,
)


def _with_args(names):
    return st.sampled_from(names).flatmap(
        lambda n: st.tuples(st.just(n), st.tuples(*[anything] * len(PARAMS[n]))))


@given(_with_args(["S_Mouse", "SR_Mouse", "B_Mouse", "BR_Mouse", "Wheel"]))
def test_integer_rendering(kx, call):
    got, expected = kx.call("render", *call)
    assert got == expected


@given(st.tuples(st.just("VIDPID"), st.tuples(anything, anything)))
def test_as_is_rendering(kx, call):
    got, expected = kx.call("render", *call)
    assert got == expected


@given(_with_args(["KeyPress", "KeyDown", "KeyUp", "KeyCode"]))
def test_text_rendering(kx, call):
    got, expected = kx.call("render", *call)
    assert got == expected


HUGE = 10**5000
LIMIT = 10**4299  # 4300 digits: the largest the default limit writes

# (id, method, args, exception type expected, or None for a datagram)
EDGES = [
    ("int-at-digit-limit", "Wheel", (LIMIT,), None),
    ("int-over-digit-limit", "Wheel", (LIMIT * 10,), "ValueError"),
    ("huge-int", "S_Mouse", (1, -HUGE), "ValueError"),
    ("huge-int-subclass", "Wheel", (values.IntSub(HUGE),), "ValueError"),
    ("huge-numeric-text", "Wheel", ("1" * 5000,), "ValueError"),
    ("huge-as-is", "VIDPID", (HUGE, 1), "ValueError"),
    ("huge-text", "KeyPress", (HUGE,), "ValueError"),
    ("nan", "S_Mouse", (float("nan"), 0), "ValueError"),
    ("inf", "S_Mouse", (float("-inf"), 0), "OverflowError"),
    # Just past the largest 64-bit integer, and exactly the smallest.
    ("float-2**63-both-signs", "S_Mouse", (2.0**63, -(2.0**63)), None),
    ("none", "Wheel", (None,), "TypeError"),
    ("list", "Wheel", ([1],), "TypeError"),
    ("float-text", "S_Mouse", ("1.5", 0), "ValueError"),
    ("hex-text", "S_Mouse", ("0x10", 0), "ValueError"),
    ("empty-text", "S_Mouse", ("", 0), "ValueError"),
    ("decimal-nan", "Wheel", (decimal.Decimal("NaN"),), "ValueError"),
    ("first-bad-decides", "S_Mouse", (None, "a"), "TypeError"),
    ("int-hook-not-int", "Wheel", (values.WithInt("7"),), "TypeError"),
    ("format-not-str", "VIDPID", (values.WithFormat(5), 1), "TypeError"),
    ("format-raises", "VIDPID", (1, values.WithFormat(values.Boom("f"))), "Boom"),
    ("str-not-str", "KeyUp", (values.WithStr(5),), "TypeError"),
    ("str-raises", "KeyDown", (values.WithStr(values.Boom("s")),), "Boom"),
    ("surrogate-text", "KeyCode", ("ab\ud800",), "UnicodeEncodeError"),
    ("surrogate-from-str", "KeyUp", (values.WithStr("\udcff"),), "UnicodeEncodeError"),
    ("surrogate-as-is", "VIDPID", ("\udfff", 1), "UnicodeEncodeError"),
    ("surrogate-not-an-int", "Wheel", ("\ud800",), "ValueError"),
]


@pytest.mark.parametrize("name,args,exc_type", [e[1:] for e in EDGES], ids=[e[0] for e in EDGES])
def test_edges(kx, name, args, exc_type):
    got, expected = kx.call("render", name, args)
    assert got == expected
    sent, exc = got
    assert (exc[0] if exc else None) == exc_type
    assert bool(sent) == (exc_type is None)


T = values.Tracker

# (id, method, args, conversions that ran, exception or None)
ORDER = [
    ("pointer-first-bad-stops", "S_Mouse", (T("x", bad=True), T("y")), [("int", "x")], "Boom"),
    ("pointer-in-parameter-order", "BR_Mouse",
     (T("x"), T("y"), T("x2", bad=True), T("y2"), T("w"), T("h")),
     [("int", "x"), ("int", "y"), ("int", "x2")], "Boom"),
    ("pointer-all", "B_Mouse", (T("x"), T("y"), T("w"), T("h")),
     [("int", "x"), ("int", "y"), ("int", "w"), ("int", "h")], None),
    ("as-is-vid-stops", "VIDPID", (T("v", bad=True), T("p")), [("format", "v")], "Boom"),
    ("as-is-vid-then-pid", "VIDPID", (T("v"), T("p")), [("format", "v"), ("format", "p")], None),
    ("as-is-pid-bad", "VIDPID", (T("v"), T("p", bad=True)), [("format", "v"), ("format", "p")],
     "Boom"),
    ("text-uses-str-only", "KeyCode", (T("e"),), [("str", "e")], None),
    ("text-bad", "KeyPress", (T("e", bad=True),), [("str", "e")], "Boom"),
    ("factory-looks-at-nothing", "HUIFUSYS", (T("v", bad=True), T("p", bad=True)), [], None),
]


@pytest.mark.parametrize("name,args,calls,exc_type", [o[1:] for o in ORDER],
                         ids=[o[0] for o in ORDER])
def test_conversion_order(kx, name, args, calls, exc_type):
    out = kx.command(name, *args)
    assert out.calls == calls
    assert (out.exc[0] if out.exc else None) == exc_type
    assert len(out.sent) == (0 if exc_type else 1)


@pytest.mark.parametrize("name,args,exc_type", [
    ("S_Mouse", ("1.5", 0), "ValueError"),
    ("Wheel", (float("inf"),), "OverflowError"),
    ("VIDPID", (values.Unformattable(), 1), "Boom"),
    ("KeyCode", (values.WithStr(values.Boom("s")),), "Boom"),
], ids=["int", "overflow", "as-is", "text"])
def test_rendering_comes_before_the_sock(kx, name, args, exc_type):
    # The handle has no sock at all: the rendering error is what surfaces.
    out = kx.call("command", name, args, kind="nosock")
    assert out.exc[0] == exc_type


# Where the decimal writer changes its number of digits, both signs, and
# the ends of the compact range: one table against str(int(v)).
DIGIT_EDGES = sorted({s * m for m in (0, 9, 10, 99, 100, 999, 1000, 9999, 10000,
                                      2**30 - 1, 2**30, 2**62, 2**63 - 1, 2**63, 10**18)
                      for s in (1, -1)})


@pytest.mark.parametrize("v", DIGIT_EDGES, ids=str)
def test_digit_edges(kx, v):
    got, expected = kx.call("render", "S_Mouse", (v, -v))
    assert got == expected
    got, expected = kx.call("render", "VIDPID", (v, -v))
    assert got == expected
