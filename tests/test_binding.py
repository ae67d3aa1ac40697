"""Argument binding of the handle's functions: counts, keywords, messages."""

import pytest

from commands import GOOD_ARGS, NAMES, PARAMS, counted
from values import HANDLE, Fresh, Mapping, Name, RaisingEqName


class _Target:
    """h.M(...) / korvax.M(...) / korvax(...) written as data for the child."""

    def __init__(self, via, name=None):
        self.via, self.name = via, name

    def __getattr__(self, name):
        return _Target(self.via, name)

    def __call__(target, /, *args, **kwargs):
        return (target.via, target.name or "__init__", args, kwargs or None)

    def raw(self, args, kwargs):
        # For keyword names Python would reject or compare in this process.
        return (self.via, self.name or "__init__", tuple(args), kwargs)


h = _Target("handle")
korvax = _Target("class")
new = _Target("ctor")

S3 = "S_Mouse() takes exactly 3 positional arguments"
I3 = "__init__() takes exactly 3 positional arguments"

# (id, call, TypeError message)
ERRORS = [
    # counts without keywords; singular "argument" when N is 1
    ("ctor-none", new(), f"{I3} (1 given)"),
    ("ctor-one", new("a"), f"{I3} (2 given)"),
    ("ctor-three", new("a", "b", "c"), f"{I3} (4 given)"),
    ("move-one", h.S_Mouse(1), f"{S3} (2 given)"),
    ("move-none", h.S_Mouse(), f"{S3} (1 given)"),
    ("move-three", h.S_Mouse(1, 2, 3), f"{S3} (4 given)"),
    ("bmove-five", h.BR_Mouse(1, 2, 3, 4, 5),
     "BR_Mouse() takes exactly 7 positional arguments (6 given)"),
    ("leftclick-one", h.LeftClick(1), "LeftClick() takes exactly 1 positional argument (2 given)"),
    ("keyrel-one", h.KeyRel(1), "KeyRel() takes exactly 1 positional argument (2 given)"),
    ("chongqi-one", h.CHONGQI(1), "CHONGQI() takes exactly 1 positional argument (2 given)"),
    ("wheel-none", h.Wheel(), "Wheel() takes exactly 2 positional arguments (1 given)"),
    ("keypress-none", h.KeyPress(), "KeyPress() takes exactly 2 positional arguments (1 given)"),
    ("vidpid-one", h.VIDPID(1), "VIDPID() takes exactly 3 positional arguments (2 given)"),
    ("huifusys-none", h.HUIFUSYS(), "HUIFUSYS() takes exactly 3 positional arguments (1 given)"),
    ("huifusys-one", h.HUIFUSYS(None), "HUIFUSYS() takes exactly 3 positional arguments (2 given)"),
    # through the class: self counts, and may be missing
    ("class-move-keywords-only", korvax.S_Mouse(x=1, y=2), f"{S3} (0 given)"),
    ("class-leftclick-none", korvax.LeftClick(),
     "LeftClick() takes exactly 1 positional argument (0 given)"),
    ("class-move-self-only", korvax.S_Mouse(HANDLE), f"{S3} (1 given)"),
    ("class-move-y-missing", korvax.S_Mouse(1, 2, self=HANDLE), f"{S3} (2 given)"),
    # too many positionals with keywords: counted before keywords are looked at
    ("ctor-too-many-with-keyword", new("a", "b", "c", ID="d"), f"{I3} (4 given)"),
    ("bmove-too-many-with-keyword", h.BR_Mouse(1, 2, 3, 4, 5, 6, 7, zz=1),
     "BR_Mouse() takes exactly 7 positional arguments (8 given)"),
    # a missing parameter counts the parameters before it, self included
    ("ctor-lowercase-ip", new(ip="192.0.2.10", ID="X"), f"{I3} (1 given)"),
    ("ctor-ID-missing", new("a", IP="b"), f"{I3} (2 given)"),
    ("move-y-missing", h.S_Mouse(1, x=2), f"{S3} (2 given)"),
    ("move-missing-before-unexpected", h.S_Mouse(x=1, z=3), f"{S3} (2 given)"),
    ("move-x-missing", h.S_Mouse(z=3), f"{S3} (1 given)"),
    ("rmove-y2-missing", h.SR_Mouse(1, y=2, x2=3),
     "SR_Mouse() takes exactly 5 positional arguments (4 given)"),
    ("keypress-case-sensitive", h.KeyPress(E=1),
     "KeyPress() takes exactly 2 positional arguments (1 given)"),
    # duplicated and unexpected keywords: the first in the caller's order decides
    ("ctor-IP-twice", new("a", "b", IP="c"),
     "__init__() got multiple values for keyword argument 'IP'"),
    ("ctor-unexpected", new("a", "b", port=1),
     "__init__() got an unexpected keyword argument 'port'"),
    ("move-x-twice", h.S_Mouse(1, 2, x=3),
     "S_Mouse() got multiple values for keyword argument 'x'"),
    ("move-unexpected", h.S_Mouse(1, 2, z=3), "S_Mouse() got an unexpected keyword argument 'z'"),
    ("move-case-sensitive", h.S_Mouse(1, 2, Y=3),
     "S_Mouse() got an unexpected keyword argument 'Y'"),
    ("move-unexpected-first", h.S_Mouse(1, y=2, z=3, x=4),
     "S_Mouse() got an unexpected keyword argument 'z'"),
    ("move-duplicate-first", h.S_Mouse(1, y=2, x=4, z=3),
     "S_Mouse() got multiple values for keyword argument 'x'"),
    ("rmove-unexpected-after-keywords", h.SR_Mouse(1, 2, y2=4, x2=3, q=0),
     "SR_Mouse() got an unexpected keyword argument 'q'"),
    ("bmove-w-twice", h.BR_Mouse(1, 2, 3, 4, 5, 6, w=1),
     "BR_Mouse() got multiple values for keyword argument 'w'"),
    ("leftclick-self-keyword", h.LeftClick(self=HANDLE),
     "LeftClick() got multiple values for keyword argument 'self'"),
    ("move-self-keyword", h.S_Mouse(1, 2, self=HANDLE),
     "S_Mouse() got multiple values for keyword argument 'self'"),
    # keyword names: str subclasses are names; other keys never get this far
    ("subclass-name-unexpected", h.S_Mouse.raw((1, 2), {Name("zz"): 3}),
     "S_Mouse() got an unexpected keyword argument 'zz'"),
    ("subclass-name-twice", h.S_Mouse.raw((1, 2), {Name("x"): 3}),
     "S_Mouse() got multiple values for keyword argument 'x'"),
    ("non-string-key", h.S_Mouse.raw((), {1: 2}), "keywords must be strings"),
    ("non-string-key-mapping", h.S_Mouse.raw((1,), Mapping([("y", 2), (3, 4)])),
     "keywords must be strings"),
    ("ctor-non-string-key", new.raw(("a", "b"), {None: 1}), "keywords must be strings"),
    ("class-non-string-key", korvax.LeftClick.raw((HANDLE,), {b"x": 1}),
     "keywords must be strings"),
]

# (id, call, payloads)
ACCEPTED = [
    ("keywords-any-order", h.S_Mouse(y=2, x=1), [b"KX-LNK=mouse:move,1,2"]),
    ("pid-before-vid", h.VIDPID(pid=2, vid=1), [b"KX-LNK=vidpid:set,1,2"]),
    ("mixed", h.BR_Mouse.raw((1, 2), Mapping([("h", 6), ("x2", 3), ("w", 5), ("y2", 4)])),
     [b"KX-LNK=mouse:bmove,1,2,3,4,5,6"]),
    ("subclass-names", h.S_Mouse.raw((), {Name("y"): 2, Name("x"): 1}), [b"KX-LNK=mouse:move,1,2"]),
    ("equal-not-identical-names", h.VIDPID.raw((), {Fresh("pid"): 2, Fresh("vid"): 1}),
     [b"KX-LNK=vidpid:set,1,2"]),
    ("class-self-keyword", korvax.S_Mouse(self=HANDLE, x=1, y=2), [b"KX-LNK=mouse:move,1,2"]),
    ("class-positional-self", korvax.S_Mouse(HANDLE, y=2, x=1), [b"KX-LNK=mouse:move,1,2"]),
    ("class-no-params", korvax.CHONGQI(self=HANDLE), [b"KX-LNK=system:reboot"]),
    ("factory-by-keyword", h.HUIFUSYS(pid=None, vid=None), [b"KX-LNK=factory"]),
    ("ctor-keywords", new(ID="X", IP="127.0.0.1"), []),
]


def _run(kx, call):
    via, name, args, kwargs = call
    return kx.call("command", name, args, kwargs, via=via)


@pytest.mark.parametrize("call,message", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_rejected(kx, call, message):
    out = _run(kx, call)
    assert out.exc == ("TypeError", message)
    assert out.sent == [] and out.shapes == []


@pytest.mark.parametrize("call,expected", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted(kx, call, expected):
    out = _run(kx, call)
    assert (out.exc, out.ret) == (None, None)
    assert [d for d, _ in out.sent] == expected


def test_comparison_error_propagates(kx):
    # The name is equal to no parameter object, so it is compared, and the
    # comparison raises: that exception reaches the caller as it is.
    out = _run(kx, h.S_Mouse.raw((1,), {RaisingEqName("y"): 2}))
    assert out.exc == ("EqError", "compare 'y'")
    assert out.sent == []


def test_literal_keywords(kx):
    # Keywords written in source are the interned names themselves.
    sent = kx.run("""
        h.VIDPID(vid=1, pid=2)
        h.BR_Mouse(1, 2, h=6, w=5, y2=4, x2=3)
        h.KeyCode(e="k")
        korvax.__init__(h, ID="Y", IP="127.0.0.1")
        result = ([d for d, _ in rec.sent], h.UUID)
    """)
    assert sent == ([b"KX-LNK=vidpid:set,1,2", b"KX-LNK=mouse:bmove,1,2,3,4,5,6",
                     b"KX-LNK=key:string,k"], "Y")


@pytest.mark.parametrize("name", NAMES)
def test_counts_of_every_function(kx, name):
    params = PARAMS[name]
    n = len(params) + 1
    good = GOOD_ARGS[name]
    calls = [
        (korvax.raw((HANDLE,) + good + (0,), None), counted(name, n, n + 1)),
        (korvax.raw((), None), counted(name, n, 0)),
        (korvax.raw((HANDLE,) + good, {"bogus": 1}),
         f"{name}() got an unexpected keyword argument 'bogus'"),
    ]
    if params:
        # Everything by keyword but the last parameter.
        calls.append((korvax.raw((HANDLE,), dict(zip(params[:-1], good, strict=False))),
                      counted(name, n, n - 1)))
        calls.append((korvax.raw((HANDLE,) + good, {params[0]: 0}),
                      f"{name}() got multiple values for keyword argument '{params[0]}'"))
    for (via, _, args, kwargs), message in calls:
        out = kx.call("command", name, args, kwargs, via=via)
        assert out.exc == ("TypeError", message), (args, kwargs)
        assert out.sent == []
