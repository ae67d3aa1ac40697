"""Child side of the allocation-failure checks (run as a script).

Makes allocations fail with _testcapi.set_nomemory, first during the import
(create and exec steps, discovery included, with an announcement arriving
from a feeder process) and then during every function's call. Two modes for
each injection point i: "single" fails only the i-th allocation, "from"
fails the i-th and every one after it. Prints one JSON object.

In "single" mode a failure inside the discovery's read is handled there (it
prints its read-error line) and the import succeeds; the module then stays
loaded, so the parent starts a new child at the next point. Argument
``start`` says where this child begins.
"""

import importlib.util
import io
import json
import os
import socket  # imported first: importing it under injection hangs in importlib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import child  # noqa: E402  (imports no KORVAX itself)
import commands  # noqa: E402

try:
    import _testcapi
except ImportError:
    print(json.dumps({"skip": "_testcapi is not available"}))
    sys.exit(0)

LIMIT = 20_000


def attempt_import(spec, out, start, stop):
    out.seek(0)
    out.truncate()
    _testcapi.set_nomemory(start, stop)
    try:
        module = spec.loader.create_module(spec)
        spec.loader.exec_module(module)
    except BaseException as exc:  # noqa: BLE001 - any exception is an outcome
        _testcapi.remove_mem_hooks()
        return None, type(exc).__name__
    _testcapi.remove_mem_hooks()
    return module, None


def make_code_objects(spec):
    """Lets a first import fail after the functions' code objects are made.

    They are compiled by the interpreter's own compiler, which is not the
    module's to test and does not survive allocation failures on every
    release (3.12.1 and 3.13.0 crash, 3.14 raises AttributeError or
    SystemError). The module keeps them across a failed import, so the
    injections below meet only the module's own code and the runtime."""
    saved = sys.modules.get("json")
    sys.modules["json"] = None  # the module's first import fails, after its constants
    try:
        module = spec.loader.create_module(spec)
        spec.loader.exec_module(module)
    except ImportError:
        pass
    else:
        raise AssertionError("the import did not fail")
    finally:
        if saved is None:
            del sys.modules["json"]
        else:
            sys.modules["json"] = saved


def import_phase(mode, start):
    spec = importlib.util.find_spec("KORVAX")
    make_code_objects(spec)
    out = io.StringIO()
    real_stdout, sys.stdout = sys.stdout, out
    errors = {}
    try:
        for i in range(start, LIMIT):
            module, error = attempt_import(spec, out, i, i + 1 if mode == "single" else 0)
            if module is None:
                errors[error] = errors.get(error, 0) + 1
                continue
            lines = out.getvalue().splitlines()
            return module, {"mode": mode, "start": start, "succeeded_at": i,
                            "errors": errors, "lines": lines}
        raise AssertionError("the import never succeeded")
    finally:
        sys.stdout = real_stdout


class Sink:
    """Records datagrams through a C-level sendto (dict.__setitem__).

    A sink written in Python would add the interpreter's own frame set-up to
    the call, which in 3.12.1 can return NULL without an exception when that
    one allocation fails; that is not the module's to test.
    """

    def __init__(self):
        self.log = {}
        self.sendto = self.log.__setitem__

    @property
    def sent(self):
        return sorted(self.log)

    def clear(self):
        self.log.clear()


SINK = Sink()
# A closed socket: its sendto raises OSError (bad file descriptor) in C.
FAILING = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
FAILING.close()


def cases(KORVAX):
    h = KORVAX.korvax("127.0.0.1", "KXDV7R2M450N1")
    h.sock = SINK
    hf = KORVAX.korvax("127.0.0.1", "KXDV7R2M450N1")
    hf.sock = FAILING
    for name in commands.NAMES:
        args = commands.GOOD_ARGS[name]
        if name == "__init__":
            yield name, lambda a=args: KORVAX.korvax(*a)
            yield name + "/bind", lambda: KORVAX.korvax("127.0.0.1")
            continue
        fn = getattr(h, name)
        yield name, lambda fn=fn, a=args: fn(*a)
        yield name + "/bind", lambda fn=fn, a=args: fn(*a, 0)
        if commands.TEMPLATES[name]:
            failing = getattr(hf, name)
            yield name + "/send", lambda fn=failing, a=args: fn(*a)
        if commands.RULES[name] in ("int", "text"):
            # int() of a list fails; so does encoding a lone surrogate.
            bad = [] if commands.RULES[name] == "int" else "\ud800"
            yield name + "/render", lambda fn=fn, a=args, b=bad: fn(*a[:-1], b)
    # Values that take the slower paths: conversions, kept str, keywords.
    yield "S_Mouse/kw", lambda: h.S_Mouse(x="12", y=2**70)
    yield "KeyCode/long", lambda: h.KeyCode("你好" * 200)
    yield "VIDPID/float", lambda: h.VIDPID(1.5, "x")


def describe(exc):
    """What a call did: its exception (type, text, traceback entries below
    the caller) and the datagrams it sent."""
    if exc is None:
        return [None, None, [], list(SINK.sent)]
    entries = child._entries(exc.__traceback__)
    return [type(exc).__name__, str(exc), entries[1:], list(SINK.sent)]


def injected(call, start=None, stop=0):
    SINK.clear()
    if start is None:
        try:
            call()
        except BaseException as exc:  # noqa: BLE001
            return describe(exc)
        return describe(None)
    _testcapi.set_nomemory(start, stop)
    try:
        call()
    except BaseException as exc:  # noqa: BLE001 - any exception is an outcome
        _testcapi.remove_mem_hooks()
        return describe(exc)
    _testcapi.remove_mem_hooks()
    return describe(None)


def classify(got, expected):
    kind, text, entries, _ = got
    if not entries:
        # Raised in the caller's own frame after the call had returned: the
        # interpreter's handling of the exception, not the module's.
        return "after return"
    if kind == "MemoryError":
        return "MemoryError"
    if (kind, text) == tuple(expected[:2]):
        # The call's own exception; its traceback entry may be missing when
        # there was no memory to make it.
        return "own"
    return f"unexpected {kind}: {text} {entries}"


# Allocation points are counted until this many in a row change nothing.
CLEAN_STREAK = 25


def call_phase(KORVAX):
    report = {}
    for name, call in cases(KORVAX):
        injected(call)  # first-call caches are filled outside the injection
        expected = injected(call)
        row = {"expected": expected[0]}
        for mode in ("from", "single"):
            errors, streak, i = {}, 0, 0
            while streak < CLEAN_STREAK:
                i += 1
                got = injected(call, i, 0 if mode == "from" else i + 1)
                if got == expected:
                    streak += 1
                    continue
                streak = 0
                key = classify(got, expected)
                errors[key] = errors.get(key, 0) + 1
                # The retry: the same call, no injection, does what it always does.
                if injected(call) != expected:
                    row.setdefault("bad_retry", []).append(i)
            row[mode] = {"points": i - CLEAN_STREAK, "errors": errors}
        report[name] = row
    return report


def main():
    mode, start = sys.argv[1], int(sys.argv[2])
    KORVAX, imported = import_phase(mode, start)
    result = {"import": imported}
    if sys.argv[3] == "calls":
        result["calls"] = call_phase(KORVAX)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
