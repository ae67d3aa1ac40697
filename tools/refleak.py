"""Reference and block leak check for a debug build of CPython.

Run with a debug interpreter (python3.14-dbg, python3.15-dbg), which has
sys.gettotalrefcount(); `./dev leakcheck-dbg` builds the module for both and
runs this in a network namespace of its own. Each scenario runs in rounds:
the first WARMUP rounds fill the interpreter's and the module's caches, then
the totals (references, allocated blocks) are read after each of ROUNDS
rounds. A count that grows in every one of the measured rounds is a leak, as
CPython's own `-R` runs decide. Exit status 1 on any leak.

--plant adds a scenario that keeps one object per call, which must be
reported (the check's own test).
"""

import argparse
import gc
import operator
import os
import sys
import types
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import child  # noqa: E402  (imports no KORVAX at module level)
from commands import COMMANDS, GOOD_ARGS, RULES  # noqa: E402

WARMUP, ROUNDS, CALLS = 4, 6, 50


def expect(exc_types, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_types:
        return
    raise AssertionError(f"{fn!r}{args} did not raise {exc_types}")


class Sink:
    """A sendto written in Python that returns what it is told to."""

    def __init__(self, returns=None):
        self.returns = returns

    def sendto(self, data, address):
        return self.returns


class Raising:
    def sendto(self, data, address):
        raise OSError(9, "Bad file descriptor")


class Reentering:
    """Sends again from inside its sendto, a few levels deep."""

    def __init__(self):
        self.handle = None
        self.depth = 0

    def sendto(self, data, address):
        if self.depth < 3:
            self.depth += 1
            try:
                self.handle.S_Mouse(self.depth, -self.depth)
                self.handle.KeyCode("再" * self.depth)
            finally:
                self.depth -= 1


class Finalised:
    """An odd result whose release runs Python code that sends again."""

    handle = None

    def __del__(self):
        if Finalised.handle is not None:
            Finalised.handle.LeftUp()


class OddReturning:
    def sendto(self, data, address):
        return Finalised()


def scenarios(KORVAX):
    korvax = KORVAX.korvax

    def handle(sock):
        h = korvax("127.0.0.1", "KXDV7R2M450LK")
        h.sock.close()
        h.sock = sock
        return h

    null = handle(types.SimpleNamespace(sendto=operator.is_))
    python_sink = handle(Sink())

    def commands():
        for h in (null, python_sink):
            for name in COMMANDS:
                getattr(h, name)(*GOOD_ARGS[name])
        # The slower paths: conversions, big integers, kept and non-ASCII text.
        null.S_Mouse(x="12", y=2**70)
        null.B_Mouse(True, 1.0 if False else 3, -(2**63), 2**64)
        null.KeyCode("你好" * 300)
        null.KeyCode("a" * 600)
        null.KeyDown(65)
        null.VIDPID(1.5, "x")
        korvax.S_Mouse(null, 1, 2)
        null.S_Mouse(x=1, y=2)

    def binding_errors():
        for name in COMMANDS:
            fn = getattr(null, name)
            good = GOOD_ARGS[name]
            expect(TypeError, fn, *good, 0)           # too many
            expect(TypeError, fn, *good, bogus=1)     # unknown keyword
            if good:
                expect(TypeError, fn, *good[:-1])     # too few
                expect(TypeError, fn, *good, **{f"p{len(good)}": 1})
            if RULES[name] == "int":
                expect(TypeError, fn, *good[:-1], [])
                expect(ValueError, fn, *good[:-1], "x")
            if RULES[name] == "text":
                expect(UnicodeEncodeError, fn, "\ud800")
        expect(TypeError, null.S_Mouse, 1, x=2)       # given twice

    raising = handle(Raising())
    odd = {label: handle(Sink(value)) for label, value in
           (("list", [1, 2]), ("int", 10**30), ("self", None))}
    odd["self"].sock.returns = odd["self"]
    reentering_sink = Reentering()
    reentering = handle(reentering_sink)
    reentering_sink.handle = reentering
    finalising = handle(OddReturning())
    Finalised.handle = null

    def sinks():
        for name in COMMANDS:
            expect(OSError, getattr(raising, name), *GOOD_ARGS[name])
        for h in odd.values():
            h.LeftClick()
            h.KeyCode("odd")
        reentering.S_Mouse(1, 2)
        reentering.KeyCode("é")
        finalising.LeftClick()
        finalising.S_Mouse(3, 4)
        del null.sock
        expect(AttributeError, null.LeftClick)
        null.sock = types.SimpleNamespace(sendto=operator.is_)
        saved = null.broadcast_addr
        del null.broadcast_addr
        expect(AttributeError, null.S_Mouse, 1, 2)
        null.broadcast_addr = saved

    class Slotted(korvax):
        __slots__ = ()

    class Refusing(korvax):
        def __setattr__(self, name, value):
            if name == "sock":
                raise RuntimeError("no sock here")
            super().__setattr__(name, value)

    def constructor():
        for _ in range(2):
            made = korvax("127.0.0.1", "KXDV7R2M450LK")
            made.sock.close()
            made = korvax(IP="127.0.0.1", ID="K")
            made.sock.close()
        expect(TypeError, korvax)
        expect(TypeError, korvax, "127.0.0.1")
        expect(TypeError, korvax, "127.0.0.1", "X", 3)
        expect(TypeError, korvax, "127.0.0.1", ID="X", bogus=1)
        expect(TypeError, korvax, "127.0.0.1", IP="X")
        made = Slotted.__new__(Slotted)
        korvax.__init__(made, "127.0.0.1", "S")
        made.sock.close()
        refused = Refusing.__new__(Refusing)
        with warnings.catch_warnings():
            # The socket it made is dropped unclosed, as a Python __init__'s would be.
            warnings.simplefilter("ignore", ResourceWarning)
            expect(RuntimeError, korvax.__init__, refused, "127.0.0.1", "R")
            del refused
            gc.collect()
        real = KORVAX.socket
        KORVAX.socket = types.SimpleNamespace()
        try:
            expect(AttributeError, korvax, "127.0.0.1", "X")
        finally:
            KORVAX.socket = real

    # The functions' code bodies, which the interpreter runs itself on some
    # paths (a class call with a Python __init__, warm): they call the entry.
    class Clicker(korvax):
        __init__ = korvax.LeftClick
        sock = types.SimpleNamespace(sendto=operator.is_)
        broadcast_addr = ("127.0.0.1", 59180)

    class Caller(korvax):
        __call__ = korvax.S_Mouse
        __getitem__ = korvax.KeyCode

    caller = Caller("127.0.0.1", "C")
    caller.sock.close()
    caller.sock = types.SimpleNamespace(sendto=operator.is_)
    bodies = {name: types.FunctionType(getattr(korvax, name).__code__, {}) for name in COMMANDS}

    def code_bodies():
        for _ in range(3):
            Clicker()
            caller(1, 2)
            caller["k"]
        for name, body in bodies.items():
            body(null, *GOOD_ARGS[name])
        expect(AttributeError, bodies["S_Mouse"], None, 1, 2)
        expect(TypeError, bodies["S_Mouse"], null, [], 2)

    yield "commands", commands
    yield "code bodies (the interpreter's own calls of them)", code_bodies
    yield "binding errors", binding_errors
    yield "sinks that raise, return odd objects, re-enter", sinks
    yield "constructor and its errors", constructor


def totals():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def measure(scenario):
    deltas = []
    for round_no in range(WARMUP + ROUNDS):
        before = totals()
        for _ in range(CALLS):
            scenario()
        after = totals()
        if round_no >= WARMUP:
            deltas.append((after[0] - before[0], after[1] - before[1]))
    return deltas


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plant", action="store_true",
                        help="add a scenario that leaks, which must be reported")
    args = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        print("refleak: needs a debug build of CPython (sys.gettotalrefcount)", file=sys.stderr)
        return 2
    KORVAX = child.import_korvax()
    print(f"leak check of {KORVAX.__file__} on {sys.version.split()[0]} (debug): "
          f"{WARMUP} warm-up rounds, {ROUNDS} measured, {CALLS} runs each")
    found = []
    checks = list(scenarios(KORVAX))
    if args.plant:
        kept = []
        checks.append(("planted: one object kept per call", lambda: kept.append(object())))
    for label, scenario in checks:
        deltas = measure(scenario)
        refs = [r for r, _ in deltas]
        blocks = [b for _, b in deltas]
        leaks = [what for what, d in (("references", refs), ("blocks", blocks))
                 if all(x > 0 for x in d)]
        print(f"{'LEAK' if leaks else 'ok  '} {label}: references "
              f"{' '.join(f'{x:+d}' for x in refs)}; blocks {' '.join(f'{x:+d}' for x in blocks)}")
        if leaks:
            found.append(f"{label}: {' and '.join(leaks)} grow in every round")
    for line in found:
        print("leak:", line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
