"""The 23 functions are Python functions to every tool that looks at a class.

Each check runs once on class `korvax` and once on a plain class with the same
methods (the oracle), in the worker, and the two answers must agree. The
constructor is one of them: its code's body runs the constructor too, for the
interpreters that run a Python __init__'s code themselves.
"""

import pytest

from commands import COMMANDS, FUNCTIONS, GOOD_ARGS, NAMES, PARAMS, SENDS

# A plain module holding a plain class with the same 23 functions.
ORACLE = """
import sys, types
plainmod = types.ModuleType("plainmod")
lines = ["class korvax:"]
for name, params, _locals, doc, _rule, _text in FUNCTIONS:
    lines.append(f"    def {name}(self{''.join(', ' + p for p in params)}):")
    if doc:
        lines.append(f"        {doc!r}")
    lines.append("        pass")
exec("\\n".join(lines), vars(plainmod))
sys.modules["plainmod"] = plainmod
plain = plainmod.korvax
plain.__module__ = "plainmod"
"""

# (id, body): the body sees cls (either class), mod (its module's name), inst
# (an instance), name, good (arguments that bind), few (one argument short)
# and leaves its answer in `out`. Texts name the module as MOD.
CHECKS = {
    "autospec-instance": """
        m = mock.create_autospec(cls, instance=True)
        out = [raises(getattr(m, name), *few)]
        getattr(m, name)(*good)
        getattr(m, name).assert_called_once_with(*good)
        out.append(matches(getattr(m, name), **dict(zip(params, good))))
    """,
    "autospec-class": """
        M = mock.create_autospec(cls)
        out = [raises(M, "127.0.0.1"), raises(getattr(M("127.0.0.1", "X"), name), *few)]
    """,
    "patch-object-autospec": """
        with mock.patch.object(cls, name, autospec=True) as p:
            out = [raises(getattr(inst, name), *few)]
            getattr(inst, name)(*good)
            p.assert_called_once_with(inst, *good)
            out.append(matches(p, inst, **dict(zip(params, good))))
        out.append(getattr(cls, name) is original)
    """,
    "patch-class-autospec": """
        with mock.patch(mod + ".korvax", autospec=True) as M:
            made = sys.modules[mod].korvax("127.0.0.1", "X")
            out = [raises(sys.modules[mod].korvax, 1, 2, 3), raises(getattr(made, name), *few)]
            getattr(made, name)(*good)
            getattr(made, name).assert_called_once_with(*good)
        out.append(sys.modules[mod].korvax is cls)
    """,
    "inspect": """
        f = original
        out = [inspect.isfunction(f), inspect.ismethod(getattr(inst, name)),
               inspect.isroutine(f), inspect.iscoroutinefunction(f),
               name in dict(inspect.getmembers(cls, inspect.isfunction)),
               str(inspect.signature(f)), str(inspect.signature(getattr(inst, name))),
               inspect.getfullargspec(f), inspect.getdoc(f)]
    """,
    "type-hints": """
        out = [typing.get_type_hints(original), original.__annotations__]
    """,
    "function-attributes": """
        f = original
        f._tag = 1
        out = [f._tag, sorted(vars(f)), abc.abstractmethod(f) is f, f.__isabstractmethod__]
        del f._tag, f.__isabstractmethod__
        out += [vars(f), f.__defaults__, f.__kwdefaults__, f.__closure__, f.__type_params__,
                f.__name__, f.__qualname__, f.__module__ == mod, f.__doc__,
                f.__globals__ is vars(sys.modules[mod]), f.__builtins__ is vars(builtins),
                type(f).__name__, repr(f).split(" at ")[0]]
        g = functools.wraps(f)(lambda *a: None)
        out += [g.__wrapped__ is f, str(inspect.signature(g))]
    """,
    "pickle-copy-weakref": """
        f = original
        out = [all(pickle.loads(pickle.dumps(f, p)) is f
                   for p in range(pickle.HIGHEST_PROTOCOL + 1)),
               copy.copy(f) is f, copy.deepcopy([f])[0] is f, weakref.ref(f)() is f,
               weakref.WeakMethod(getattr(inst, name))() == getattr(inst, name)]
    """,
    "pydoc": """
        out = [pydoc.render_doc(original).splitlines()[:3],
               [line.strip() for line in pydoc.render_doc(cls).splitlines()
                if line.strip().startswith(name + "(")]]
    """,
}

RUN = """
import abc, builtins, copy, functools, inspect, pickle, pydoc, sys, textwrap, typing, weakref
from unittest import mock
""" + ORACLE + """
def raises(fn, *args):
    try:
        fn(*args)
    except TypeError as e:
        return "TypeError"
    return "accepted"

def matches(m, *args, **kwargs):
    try:
        m.assert_called_with(*args, **kwargs)
    except AssertionError:
        return False
    return True

result = {}
for label, cls, inst in (("module", korvax, h), ("plain", plain, plain("127.0.0.1", "X"))):
    mod = cls.__module__
    ns = dict(globals(), cls=cls, mod=mod, inst=inst, name=name, original=getattr(cls, name),
              good=GOOD_ARGS[name], few=GOOD_ARGS[name][:-1] or (1, 2, 3, 4, 5, 6, 7, 8),
              params=PARAMS[name])
    exec(textwrap.dedent(body), ns)
    result[label] = repr(ns["out"]).replace(mod, "MOD")
"""

INIT_CHECKS = ["autospec-class", "patch-class-autospec"]


@pytest.mark.parametrize("check", CHECKS, ids=CHECKS)
@pytest.mark.parametrize("name", NAMES)
def test_function_against_plain_class(kx, check, name):
    got = kx.run(RUN, FUNCTIONS=FUNCTIONS, GOOD_ARGS=GOOD_ARGS, PARAMS=PARAMS, name=name,
                 body=CHECKS[check])
    assert got["module"] == got["plain"]


@pytest.mark.parametrize("check", INIT_CHECKS)
def test_constructor_against_plain_class(kx, check):
    got = kx.run(RUN, FUNCTIONS=FUNCTIONS, GOOD_ARGS=GOOD_ARGS, PARAMS=PARAMS,
                 name="S_Mouse", body=CHECKS[check])
    assert got["module"] == got["plain"]


def test_warm_calls_run_the_module(kx):
    # Tens of thousands of calls from one function let the interpreter
    # specialise every call site as far as it will; each call must still do
    # the command: through the entry (ordinary calls) or through the code's
    # body (paths that run a Python function's code themselves, such as a
    # class call with a Python __init__). The constructor and commands
    # aliased as __init__, __call__ and __getitem__ of subclasses too; the
    # forms the interpreter chose are part of the answer.
    calls = "\n".join(
        f"                h.{name}{GOOD_ARGS[name]!r}" if len(GOOD_ARGS[name]) != 1
        else f"                h.{name}({GOOD_ARGS[name][0]!r})" for name in COMMANDS)
    got = kx.run(f"""
        import _socket, dis, sys
        close = _socket.socket.close  # a builtin: the loop's only Python calls are ours
        class Count:
            n = 0
            def sendto(self, data, address):
                Count.n += 1
        sink = Count()
        class Clicker(korvax):
            __init__ = korvax.LeftClick
            sock = sink
            broadcast_addr = ("127.0.0.1", 59180)
        class Caller(korvax):
            __call__ = korvax.S_Mouse
        class Getter(korvax):
            __getitem__ = korvax.KeyCode
        def aliased(cls):
            made = cls("127.0.0.1", "W")
            close(made.sock)
            made.sock = sink
            return made
        def loop(n, c, g):
            made = 0
            for _ in range(n):
                h = korvax("127.0.0.1", "W")
                made += h.broadcast_addr == ("127.0.0.1", 59180)
                close(h.sock)
                k = korvax(IP="127.0.0.1", ID="K")
                made += k.UUID == "K"
                close(k.sock)
                h.sock = sink
{calls}
                korvax.S_Mouse(h, 1, 2)
                h.S_Mouse(x=1, y=2)
                m = h.KeyCode
                m("k")
                Clicker()
                c(1, 2)
                c(x=1, y=2)
                g["k"]
            return made
        made = loop(N, aliased(Caller), aliased(Getter))
        forms = sorted({{i.opname for i in dis.get_instructions(loop, adaptive=True)
                        if i.opname.startswith(("CALL", "BINARY"))}})
        result = (made, Count.n, forms, sys.version_info[:2])
    """, N=20_000)
    made, sent, forms, version = got
    per_loop = sum(SENDS.values()) + 3 + 4
    assert (made, sent) == (2 * 20_000, 20_000 * per_loop), forms
    # Ordinary calls of the commands are never inlined: they run the entry.
    inlined = {"CALL_PY_EXACT_ARGS", "CALL_PY_WITH_DEFAULTS", "CALL_PY_GENERAL",
               "CALL_BOUND_METHOD_EXACT_ARGS", "CALL_BOUND_METHOD_GENERAL", "CALL_KW_PY",
               "CALL_KW_BOUND_METHOD"}
    assert not inlined & set(forms), forms
    if version >= (3, 13):
        # The class call that runs __init__'s code itself was taken.
        assert "CALL_ALLOC_AND_ENTER_INIT" in forms, forms
    print("call forms:", forms)


def test_assigned_defaults_and_code_change_only_introspection(kx):
    got = kx.run("""
        import inspect
        f = korvax.S_Mouse
        saved = f.__defaults__, f.__code__
        f.__defaults__ = (0,)
        f.__code__ = (lambda self, a, b=0: None).__code__
        try:
            shown = str(inspect.signature(f))
            short = capture(h.S_Mouse, (5,), sink=rec).exc
            for _ in range(100):  # warm: the call site must not inline the new code
                h.S_Mouse(1, 2)
            sent = rec.sent[-1][0]
        finally:
            f.__defaults__, f.__code__ = saved
        result = (shown, short, sent, str(inspect.signature(f)))
    """)
    assert got == ("(self, a, b=0)", ("TypeError", "S_Mouse() takes exactly 3 positional "
                                      "arguments (2 given)"), b"KX-LNK=mouse:move,1,2",
                   "(self, x, y)")
