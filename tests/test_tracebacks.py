"""Every exception leaving a handle function carries one entry for it."""

import pytest

import values
from commands import COMMANDS, GOOD_ARGS, NAMES, PARAMS, RULES

BAD_VALUE = {"int": None, "asis": values.Unformattable(), "text": values.WithStr(values.Boom("s"))}


def _cases():
    for name in NAMES:
        yield pytest.param(name, "class", (), None, "recorder", id=f"{name}-binding")
        yield pytest.param(name, "class", (values.HANDLE,) + GOOD_ARGS[name], {"bogus": 1},
                           "recorder", id=f"{name}-keyword")
    for name in COMMANDS:
        if RULES[name]:
            bad = (BAD_VALUE[RULES[name]],) * len(PARAMS[name])
            yield pytest.param(name, "handle", bad, None, "recorder", id=f"{name}-rendering")
        yield pytest.param(name, "handle", GOOD_ARGS[name], None, "nosock", id=f"{name}-send")


@pytest.mark.parametrize("name,via,args,kwargs,kind", list(_cases()))
def test_one_entry(kx, name, via, args, kwargs, kind):
    out = kx.call("command", name, args, kwargs, via=via, kind=kind)
    assert out.exc is not None
    assert [e for e in out.entries if e.startswith("KORVAX")] == [f"KORVAX.korvax.{name}"]


def test_entry_for_an_error_raised_by_sendto(kx):
    # The recorder's own frame follows; the module adds its entry once.
    out = kx.run("""
        rec.fail_at, rec.exc = 2, values.SendError("again")
        result = capture(h.LeftClick2)
    """)
    assert out.exc == ("SendError", "again")
    assert [e for e in out.entries if e.startswith("KORVAX")] == ["KORVAX.korvax.LeftClick2"]
    assert out.entries[-1] == "sendto"


def test_constructor_error_entry(kx):
    out = kx.run("""
        result = capture(korvax, ("127.0.0.1", "X", "extra"))
    """)
    assert out.exc[0] == "TypeError"
    assert [e for e in out.entries if e.startswith("KORVAX")] == ["KORVAX.korvax.__init__"]
