"""The send path: what is looked up, when, and what a failure leaves behind."""

import sys
import textwrap

import pytest

import values

ONE_SEND = ["sock", "sock.sendto", "broadcast_addr", "sendto()"]

# (id, method, args after the stand-in handle, lookups in order, exception type)
LOOKUPS = [
    ("move", "S_Mouse", (1, 2), ONE_SEND, None),
    ("fixed-text", "CHONGQI", (), ONE_SEND, None),
    ("two-sends-look-up-twice", "LeftClick2", (), ONE_SEND * 2, None),
    ("factory-ignores-values", "HUIFUSYS", (values.Unformattable(), None), ONE_SEND, None),
    ("render-fails-first", "S_Mouse", (None, 1), [], "TypeError"),
    ("as-is-fails-first", "VIDPID", (1, values.Unformattable()), [], "Boom"),
    ("text-fails-first", "KeyUp", (values.WithStr(values.Boom("s")),), [], "Boom"),
    # Encoding sits between the sendto lookup and the address lookup.
    ("encoding-fails", "KeyCode", ("\ud800",), ["sock", "sock.sendto"], "UnicodeEncodeError"),
]


@pytest.mark.parametrize("name,args,log,exc_type", [c[1:] for c in LOOKUPS],
                         ids=[c[0] for c in LOOKUPS])
def test_lookup_order(kx, name, args, log, exc_type):
    out, got = kx.call("lookups", name, args)
    assert got == log
    assert (out.exc[0] if out.exc else None) == exc_type


def test_sendto_error_stops_the_second_send(kx):
    out, got = kx.call("lookups", "LeftClick2", (), values.SendError("down"))
    assert got == ONE_SEND
    assert out.exc == ("SendError", "down")


def test_replaced_sock_and_address_take_effect_at_next_command(kx):
    got = kx.run("""
        r1, r2 = FakeSink(h), FakeSink(h)
        h.sock = r1
        h.S_Mouse(1, 2)
        h.sock = r2
        h.S_Mouse(3, 4)
        h.broadcast_addr = ("127.0.0.1", 40001)
        h.LeftClick()
        result = (r1.sent, r2.sent)
    """)
    assert got == (
        [(b"KX-LNK=mouse:move,1,2", ("127.0.0.1", 40000))],
        [(b"KX-LNK=mouse:move,3,4", ("127.0.0.1", 40000)),
         (b"KX-LNK=mouse:leftclick", ("127.0.0.1", 40001))],
    )


def test_replaced_address_and_socket_on_the_wire(kx):
    got = kx.run("""
        h, a = make_handle("wire")
        b = receiver(1)
        h.LeftUp()
        h.broadcast_addr = b.addr
        h.LeftDown()
        h.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        h.RightUp()
        result = ([d for d, _ in a.taken(1)], [d for d, _ in b.taken(2)])
    """)
    assert got == ([b"KX-LNK=mouse:leftup"],
                   [b"KX-LNK=mouse:leftdown", b"KX-LNK=mouse:rightup"])


def test_missing_attributes(kx):
    got = kx.run("""
        result = {}
        del h.broadcast_addr
        # Rendering still runs first; the address is missed only at the send.
        result["render"] = capture(h.S_Mouse, ("1.5", 0), sink=rec).exc[0]
        result["no-address"] = capture(h.S_Mouse, (1, 2), sink=rec).exc
        result["attempts"] = rec.attempts
        h.sock = object()
        result["no-sendto"] = capture(h.LeftClick, sink=rec).exc
        del h.sock
        result["no-sock"] = capture(h.KeyRel).exc
    """)
    assert got == {
        "render": "ValueError",
        "no-address": ("AttributeError", "'korvax' object has no attribute 'broadcast_addr'"),
        "attempts": 0,
        "no-sendto": ("AttributeError", "'object' object has no attribute 'sendto'"),
        "no-sock": ("AttributeError", "'korvax' object has no attribute 'sock'"),
    }


@pytest.mark.parametrize("make", [
    "values.SendError('nope')",
    "OSError(101, 'Network is unreachable')",
    "TypeError('a bytes-like object is required')",
    "KeyboardInterrupt()",
])
def test_sendto_exception_propagates_unchanged(kx, make):
    # The very object raised by sendto reaches the caller, with the method's
    # entry on its traceback, and the handle goes on working afterwards.
    got = kx.run("""
        err = eval(make)
        h.sock = r = FakeSink(h, fail_at=1, exc=err)
        try:
            h.VIDPID(1, 2)
        except BaseException as e:
            tb, names = e.__traceback__, []
            while tb is not None:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            # run's snippet, the method's entry, then sendto's own frame
            outcome = (e is err, names[1:], r.attempts, list(r.sent))
        h.VIDPID(3, 4)
        result = outcome + ([d for d, _ in r.sent],)
    """, make=make)
    assert got == (True, ["KORVAX.korvax.VIDPID", "sendto"], 1, [], [b"KX-LNK=vidpid:set,3,4"])


@pytest.mark.parametrize("fail_at,sent", [(1, []), (2, [b"KX-LNK=mouse:leftclick"])],
                         ids=["first", "second"])
def test_leftclick2_failing_send(kx, fail_at, sent):
    got = kx.run("""
        h.sock = r = FakeSink(h, fail_at=fail_at, exc=values.SendError("x"))
        out = capture(h.LeftClick2, sink=r)
        result = (out.exc, r.attempts, [d for d, _ in r.sent])
    """, fail_at=fail_at)
    # Nothing is retried, and a datagram already sent stays sent.
    assert got == (("SendError", "x"), fail_at, sent)


def test_closed_socket(kx):
    got = kx.run("""
        h, r = make_handle("wire")
        h.sock.close()
        result = [capture(h.S_Mouse, (1, 2), sink=r), capture(h.LeftClick2, sink=r)]
    """)
    for out in got:
        assert out.exc[0] == "OSError"
        assert out.sent == []


def test_oversize_text_is_not_split(kx):
    out = kx.command("KeyCode", "x" * 70000, kind="wire")
    assert out.exc[0] == "OSError"
    assert out.sent == []


@pytest.mark.parametrize("addr", [(5, 59180), "nope", ("127.0.0.1",), ("127.0.0.1", "port")],
                         ids=["int-host", "not-a-pair", "one-item", "str-port"])
def test_bad_address_raises_the_socket_error(kx, addr):
    # The socket layer's own complaint, whatever it says for this address.
    got = kx.run("""
        oracle = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            oracle.sendto(b"x", addr)
        except Exception as e:
            expected = (type(e).__name__, str(e))
        finally:
            oracle.close()
        h, r = make_handle("wire")
        h.broadcast_addr = addr
        result = (capture(h.S_Mouse, (1, 2), sink=r), expected)
    """, addr=addr)
    out, expected = got
    assert out.exc == expected
    assert out.sent == []


def test_any_ip_object_is_accepted_until_the_first_send(kx):
    got = kx.run("""
        h = korvax(5, "X")
        result = (h.broadcast_addr,
                  capture(h.S_Mouse, (None, 1)).exc[1].startswith("int() argument"),
                  capture(h.S_Mouse, (1, 2)).exc[0])
    """)
    assert got == ((5, 59180), True, "TypeError")


def test_failures_leave_the_handle_alone(kx):
    got = kx.run("""
        before = dict(vars(h))
        failing = [
            (h.S_Mouse, (1,)), (h.S_Mouse, (None, 1)), (h.KeyCode, ("\\ud800",)),
            (h.VIDPID, (values.Unformattable(), 1)),
        ]
        for fn, args in failing:
            capture(fn, args)
        rec.fail_at, rec.exc = 1, values.SendError("x")
        capture(h.CHONGQI)
        after = vars(h)
        result = (list(before) == list(after)
                  and all(after[k] is v for k, v in before.items()))
    """)
    assert got is True


# The send path remembers what a type's look-up found and what an instance
# dict held; every change below must be seen by the very next command.
CHANGES = {
    "class-property-for-sock": """
        class K(korvax): pass
        k = K("127.0.0.1", "X"); k.sock.close(); k.sock = first
        k.LeftUp()
        K.sock = property(lambda self: second)
        k.LeftUp()
    """,
    "class-getattribute": """
        class K(korvax): pass
        k = K("127.0.0.1", "X"); k.sock.close(); k.sock = first
        k.LeftUp()
        K.__getattribute__ = (
            lambda self, n: second if n == "sock" else object.__getattribute__(self, n))
        k.LeftUp()
    """,
    "class-getattr-after-del": """
        class K(korvax): pass
        k = K("127.0.0.1", "X"); k.sock.close(); k.sock = first
        k.LeftUp()
        del k.sock
        K.__getattr__ = lambda self, n: second
        k.LeftUp()
    """,
    "whole-dict-replaced": """
        h.sock = first
        h.LeftUp()
        h.__dict__ = dict(vars(h), sock=second)
        h.LeftUp()
    """,
    "sendto-replaced-on-the-class": """
        class S:
            def sendto(self, data, addr): first.sendto(data, addr)
        s = S(); h.sock = s
        h.LeftUp()
        S.sendto = lambda self, data, addr: second.sendto(data, addr)
        h.LeftUp()
    """,
    "sendto-shadowed-by-the-instance": """
        class S:
            def sendto(self, data, addr): first.sendto(data, addr)
        s = S(); h.sock = s
        h.LeftUp()
        s.sendto = second.sendto
        h.LeftUp()
    """,
    # A sink whose sendto lives in its own dict: replaced in place, deleted
    # and set again, moved by a resize, or the dict swapped.
    "namespace-sendto-replaced": """
        import types
        ns = types.SimpleNamespace(sendto=first.sendto)
        h.sock = ns
        h.LeftUp()
        ns.sendto = second.sendto
        h.LeftUp()
    """,
    "namespace-sendto-deleted-and-set-again": """
        import types
        ns = types.SimpleNamespace(other=1, sendto=first.sendto)
        h.sock = ns
        h.LeftUp()
        del ns.other, ns.sendto
        ns.other = 2
        ns.sendto = second.sendto
        h.LeftUp()
    """,
    "namespace-dict-resized": """
        import types
        ns = types.SimpleNamespace(sendto=first.sendto)
        h.sock = ns
        h.LeftUp()
        for i in range(100):
            setattr(ns, f"a{i}", i)
        del ns.sendto
        ns.sendto = second.sendto
        h.LeftUp()
    """,
    "instance-dict-swapped": """
        class S:
            pass
        s = S()
        s.__dict__ = {"sendto": first.sendto}
        h.sock = s
        h.LeftUp()
        s.__dict__ = {"x": 1, "sendto": second.sendto}
        h.LeftUp()
    """,
    "two-handles-in-turn": """
        g, _ = make_handle("recorder")
        h.sock, g.sock = first, second
        h.LeftUp(); g.LeftUp()
    """,
}


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_cached_lookups_follow_every_change(kx, change):
    got = kx.run("""
first, second = FakeSink(), FakeSink()
""" + textwrap.dedent(CHANGES[change]) + """
result = ([d for d, _ in first.sent], [d for d, _ in second.sent])
""")
    assert got == ([b"KX-LNK=mouse:leftup"], [b"KX-LNK=mouse:leftup"])


def test_cached_lookup_still_raises_the_usual_error(kx):
    got = kx.run("""
h.LeftUp()
del h.sock
try:
    h.LeftUp()
except AttributeError as e:
    result = str(e)
""")
    assert got == "'korvax' object has no attribute 'sock'"


def test_the_callers_method_load_stays_specialised(kx):
    # Sending reads the handle's attributes where they are; had it turned
    # them into a real dict, the interpreter would stop specialising h.M.
    got = kx.run("""
        import dis, io, operator, types
        h.sock = types.SimpleNamespace(sendto=operator.is_)
        def script(h):
            h.LeftClick()
            h.S_Mouse(1, 2)
            h.KeyCode("x")
        for _ in range(64):
            script(h)
        out = io.StringIO()
        dis.dis(script, adaptive=True, file=out)
        result = out.getvalue().count("LOAD_ATTR_METHOD_WITH_VALUES")
    """)
    assert got == 3


# --- what only odd sinks reach ----------------------------------------------

# (id, set-up): a sink that sends again through the handle at every send,
# through Python code or through a builtin the module calls directly.
NESTED = {
    "python-sendto": """
        class Sink:
            def sendto(self, data, addr):
                global depth
                depth += 1
                h.LeftClick()
        h.sock = Sink()
    """,
    "builtin-sendto": """
        import types
        class Meta(type):
            def __instancecheck__(cls, obj):
                global depth
                depth += 1
                h.S_Mouse(1, 2)
                return True
        class Addr(metaclass=Meta):
            pass
        h.sock = types.SimpleNamespace(sendto=isinstance)  # METH_FASTCALL
        h.broadcast_addr = Addr
    """,
}


@pytest.mark.parametrize("setup", NESTED.values(), ids=NESTED.keys())
def test_nested_sends_end_in_recursion_error_at_any_limit(fresh, setup):
    # Far above what the C stack holds: the interpreter's own recursion
    # guard must stop it, never the stack.
    got = fresh(textwrap.dedent("""
        import sys
        KORVAX = child.import_korvax()
        h = KORVAX.korvax("127.0.0.1", "X")
        h.sock.close()
        depth = 0
    """) + textwrap.dedent(setup) + textwrap.dedent("""
        sys.setrecursionlimit(100_000)
        try:
            h.LeftClick()
            outcome = "returned"
        except RecursionError:
            outcome = "RecursionError"
        sys.setrecursionlimit(1000)
        h.sock = child.FakeSink()
        h.broadcast_addr = ("127.0.0.1", 40000)
        h.LeftClick()  # and the handle works afterwards
        report((outcome, depth > 100, h.sock.sent))
    """))
    assert got == ("RecursionError", True, [(b"KX-LNK=mouse:leftclick", ("127.0.0.1", 40000))])


# METH_FASTCALL builtins made with ctypes around a C function `body`.
FASTCALL_BUILTIN = """
    import ctypes
    FAST = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t)
    class MethodDef(ctypes.Structure):
        _fields_ = [("name", ctypes.c_char_p), ("meth", FAST), ("flags", ctypes.c_int),
                    ("doc", ctypes.c_char_p)]
    new = ctypes.pythonapi.PyCFunction_NewEx
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.POINTER(MethodDef), ctypes.py_object, ctypes.py_object]
    definitions = []  # alive as long as their functions
    def fastcall(body):
        definitions.append(MethodDef(b"sendto", body, 0x0080, None))  # METH_FASTCALL
        return new(ctypes.byref(definitions[-1]), None, None)
"""

# One that returns NULL without setting an exception: the interpreter's
# SystemError, as a direct call gives it.
NULL_BUILTIN = FASTCALL_BUILTIN + """
    body = FAST(lambda self, args, nargs: None)
    sendto = fastcall(body)
"""


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="a debug build stops the process at such a result (the oracle's call)")
def test_fastcall_sendto_returning_null_without_exception(fresh):
    got = fresh(textwrap.dedent(NULL_BUILTIN) + textwrap.dedent("""
        import types
        KORVAX = child.import_korvax()
        def outcome(fn, *args):
            try:
                fn(*args)
            except Exception as e:
                return (type(e).__name__, str(e))
        h = KORVAX.korvax("127.0.0.1", "X")
        h.sock.close()
        h.sock = types.SimpleNamespace(sendto=sendto)
        # map() calls from C, as the module does, and checks the result.
        report((outcome(h.LeftClick), outcome(h.S_Mouse, 1, 2),
                outcome(list, map(sendto, [b""], [("127.0.0.1", 1)]))))
    """))
    assert got[0] == got[1] == got[2]
    assert got[2][0] == "SystemError" and "returned NULL without setting an exception" in got[2][1]


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="a debug build stops the process at such a result (the oracle's call)")
def test_two_sends_stop_at_a_result_with_an_exception_set(fresh):
    # _testcapi's C function that sets ValueError and returns None, as a
    # METH_FASTCALL sendto (it ignores its arguments). A plain class raises the
    # interpreter's SystemError after the first send; so must LeftClick2,
    # without looking up anything for the second.
    got = fresh(textwrap.dedent(FASTCALL_BUILTIN) + textwrap.dedent("""
        try:
            import _testcapi
        except ImportError:
            report("no _testcapi")
            raise SystemExit
        f = _testcapi.return_result_with_error
        m_ml = ctypes.c_void_p.from_address(id(f) + object.__basicsize__).value
        sendto = fastcall(MethodDef.from_address(m_ml).meth)
        KORVAX = child.import_korvax()

        class Plain:
            def LeftClick2(self):
                message = "KX-LNK=mouse:leftclick".encode("utf-8")
                self.sock.sendto(message, self.broadcast_addr)
                message2 = "KX-LNK=mouse:leftclick".encode("utf-8")
                self.sock.sendto(message2, self.broadcast_addr)

        def outcome(cls):
            log = []
            class Sock:
                def __getattribute__(self, name):
                    log.append("sock." + name)
                    return sendto
            class Handle:
                def __getattribute__(self, name):
                    log.append(name)
                    return {"sock": Sock(), "broadcast_addr": ("127.0.0.1", 40000)}[name]
            try:
                cls.LeftClick2(Handle())
            except Exception as e:
                return (type(e).__name__, str(e), type(e.__cause__).__name__, log)
            return ("returned", log)

        report([outcome(KORVAX.korvax), outcome(Plain)])
    """))
    if got == "no _testcapi":
        pytest.skip("needs _testcapi")
    module, plain = got
    assert module == plain
    assert module[0] == "SystemError" and "returned a result with an exception set" in module[1]
    assert module[2:] == ("ValueError", ["sock", "sock.sendto", "broadcast_addr"])


def test_fastcall_and_keywords_sendto_gets_the_interpreters_type_error(kx):
    # math.isclose is METH_FASTCALL | METH_KEYWORDS: it is called as the
    # interpreter calls it, and complains about the bytes as it would.
    got = kx.run("""
        import math, types
        h.sock = types.SimpleNamespace(sendto=math.isclose)
        module = capture(h.LeftClick).exc
        try:
            math.isclose(b"KX-LNK=mouse:leftclick", h.broadcast_addr)
        except TypeError as e:
            direct = ("TypeError", str(e))
        result = (module, direct)
    """)
    assert got[0] == got[1]


def test_a_sink_class_dies_with_its_last_reference(kx):
    # The sendto site remembers the class it saw last, but keeps nothing of
    # it alive: a test-local sink class and its method are released at once,
    # as with a plain class.
    got = kx.run("""
        import gc, weakref
        def use(sink_class):
            h.sock = sink_class()
            h.LeftClick()
            h.S_Mouse(1, 2)
            return weakref.ref(sink_class), weakref.ref(vars(sink_class)["sendto"])
        class B:
            def sendto(self, data, addr):
                pass
        refs = use(B)
        h.sock = rec
        del B
        gc.collect()
        result = [r() is None for r in refs]
    """)
    assert got == [True, True]


def test_a_datagram_the_sink_holds_is_never_refilled(kx):
    # A command's datagram is refilled in place by the next one only when
    # nothing but the module holds it. Each sink here holds on to something
    # of it: the bytes, a view of them, or only their hash and a copy (a
    # refilled datagram must not answer with the old hash).
    got = kx.run("""
        import types
        held = {"bytes": [], "view": [], "hash": []}
        sinks = {
            "bytes": lambda data, addr: held["bytes"].append(data),
            "view": lambda data, addr: held["view"].append(memoryview(data)),
            "hash": lambda data, addr: held["hash"].append((hash(data), bytes(bytearray(data)))),
        }
        calls = [("S_Mouse", (1, 2)), ("BR_Mouse", (-3, 4.5, 5, 6, 7, 8)), ("Wheel", (9,)),
                 ("S_Mouse", (10, 20)), ("VIDPID", (0x1234, 7))]
        result = {}
        for kind, sendto in sinks.items():
            h.sock = types.SimpleNamespace(sendto=lambda data, addr: None)
            h.S_Mouse(0, 0)  # leaves a spare datagram behind
            h.S_Mouse(0, 0)
            h.sock = types.SimpleNamespace(sendto=sendto)
            for name, args in calls:
                getattr(h, name)(*args)
        result["bytes"] = held["bytes"]
        result["view"] = [bytes(v) for v in held["view"]]
        result["hash-agrees"] = [hash(copy) == h_ for h_, copy in held["hash"]]
        result["hash"] = [copy for _, copy in held["hash"]]
    """)
    expected = [b"KX-LNK=mouse:move,1,2", b"KX-LNK=mouse:bmove,-3,4,5,6,7,8",
                b"KX-LNK=mouse:wheel,9", b"KX-LNK=mouse:move,10,20",
                b"KX-LNK=vidpid:set,4660,7"]
    assert got == {"bytes": expected, "view": expected, "hash": expected,
                   "hash-agrees": [True] * 5}
