"""Value rendering in batches: every command, every parameter, by position or
by keyword, with values whose conversions misbehave.

Python is the oracle (child_stress.oracle: int() for pointer values, str() for
keyboard values, format(v, '') for VIDPID, nothing for HUIFUSYS). Beyond
test_rendering.py this checks, per call: the conversions that ran and their
order (values.Tracker), that an exception a hook raised comes out as that
very object with the function's traceback entry, and values that raise
something not derived from Exception.
"""

import math

from hypothesis import given, settings
from hypothesis import strategies as st

import values
from child_stress import Halt
from commands import COMMANDS, PARAMS
from test_rendering import anything, ints, texts

BATCH = 25

# Text with lone surrogates and other code points st.text() leaves out.
surrogates = st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF, categories=["Cs"])
any_text = st.lists(st.one_of(st.characters(), st.characters(categories=["Cc", "Cf", "Zl", "Co"]),
                              surrogates), max_size=8).map("".join)
specials = st.sampled_from([0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 1e16, 5e-324,
                            2.0 ** 63, -(2.0 ** 64), 0.5, -0.5, 1.5, -2.5])
huge = st.sampled_from([10**4299, -(10**4299), 10**4300, 2**64, -(2**63) - 1, 2**70])
planted = st.one_of(st.builds(values.Boom, st.text(max_size=4)),
                    st.builds(Halt, st.text(max_size=4)))
# What a conversion hook returns: the right type, a subclass, a wrong type,
# or an exception to raise (an Exception or not).
returns = st.one_of(ints, huge, st.booleans(), specials, any_text, st.none(), st.binary(max_size=4),
                    st.builds(values.IntSub, ints), st.builds(values.StrSub, any_text),
                    st.builds(values.FloatSub, specials), planted)
hooked = st.one_of(
    st.builds(values.WithInt, returns),
    st.builds(values.WithIndex, returns),
    st.builds(values.WithStr, returns),
    st.builds(values.WithFormat, returns),
    st.builds(values.StrAndFormat, any_text, any_text),
    st.builds(values.Tracker, st.sampled_from("abcdef"), st.booleans()),
)
value = st.one_of(
    anything, hooked, specials, huge, any_text, st.builds(values.StrSub, any_text),
    st.builds(values.IntSub, huge), texts.map(lambda t: t.encode("utf-8", "surrogatepass")),
)


@st.composite
def render_case(draw):
    name = draw(st.sampled_from(COMMANDS + [n for n in COMMANDS if PARAMS[n]] * 3))
    args = tuple(draw(value) for _ in PARAMS[name])
    return (name, args, draw(st.integers(0, len(args))))


def _mismatches(got):
    wrong = []
    for i, (module, python) in enumerate(got):
        problems = []
        if module["sent"] != python["sent"]:
            problems.append("payloads")
        if module["exc"] != python["exc"]:
            problems.append("exception")
        if module["calls"] != python["calls"]:
            problems.append("conversions")
        if module["exc"] is not None:
            if module["entries"] != 1:
                problems.append("traceback entry")
            if module["same-object"] is False:
                problems.append("not the raised object")
        elif module.get("ret", 0) is not None:
            problems.append("return value")
        if problems:
            wrong.append((i, problems, module, python))
    return wrong


@settings(max_examples=120)
@given(st.lists(render_case(), min_size=BATCH, max_size=BATCH))
def test_every_parameter_against_python(kx, cases):
    got = kx.call("stress", "render_batch", cases)
    wrong = _mismatches(got)
    assert not wrong, [(cases[i], rest) for i, *rest in wrong[:3]]
