"""Batches for the fuzz and thread tests, run inside the child worker.

Reached through ``child.stress(name, ...)``. A batch is one round trip: the
test process sends many cases at once and gets one picklable answer per case.
Nothing here imports KORVAX; the worker's module is ``child.KORVAX``.
"""

import ctypes
import sys
import threading
import time

import child
import commands
import values

# --- keyword names ------------------------------------------------------------

class RaisingHashName(str):
    """A keyword name that cannot be hashed; compares as the plain str."""

    def __hash__(self):
        raise values.EqError(f"hash {str(self)!r}")

    __eq__ = str.__eq__


class Halt(BaseException):
    """Not an Exception: must pass through the module untouched too."""


def make_key(spec):
    """Build a keyword name from (kind, name); the same in both processes."""
    kind, name = spec
    if kind == "lit":
        return sys.intern(name)
    if kind == "fresh":
        return "".join(list(name))  # equal; not identical beyond one character
    if kind == "sub":
        return values.Name(name)
    if kind == "raise":
        return values.RaisingEqName(name)
    if kind == "hash":
        return RaisingHashName(name)
    if kind == "other":
        return name
    raise ValueError(kind)


class IdMapping(values.Mapping):
    """A non-dict mapping that finds its items by identity, so the lookup
    itself never compares keys (the interpreter's merge does that)."""

    def __getitem__(self, key):
        for k, v in self.items:
            if k is key:
                return v
        raise KeyError(key)


def _described(exc, name):
    return ("raised", type(exc).__name__, str(exc),
            child._entries(exc.__traceback__).count(f"KORVAX.korvax.{name}"))


def _identical(keys, name):
    # Per name: is it the parameter's interned string object itself?
    params = [sys.intern(p) for p in ("self",) + commands.PARAMS[name]]
    return [any(key is p for p in params) for key in keys]


# --- binding --------------------------------------------------------------------

def bind_batch(cases):
    """Each case: (via, name, args, keywords, style); keywords a list of
    (key spec, value), style "dict" or "mapping". values.HANDLE stands for a
    recording handle. Answers, with which names are the interned strings:
    ("sent", payloads, result), ("made", attributes), ("build-failed", ...)
    or ("raised", type, text, traceback entries of the function)."""
    k = child.KORVAX.korvax
    h, rec = child.make_handle("recorder")
    out = []
    for via, name, args, keywords, style in cases:
        args = tuple(h if a is values.HANDLE else a for a in args)
        items = [(make_key(s), h if v is values.HANDLE else v) for s, v in keywords]
        # Whether each name is the interned string itself is the interpreter's
        # business; the model needs it to know which names match by identity.
        same = _identical([key for key, _ in items], name)
        try:
            if style == "dict":
                kw = {}
                for key, v in items:
                    kw[key] = v
            else:
                kw = IdMapping(items)
        except Exception as exc:
            out.append((("build-failed", type(exc).__name__, str(exc)), same))
            continue
        fn = k if via == "ctor" else getattr(h if via == "handle" else k, name)
        rec.sent.clear()
        try:
            ret = fn(*args, **kw)
        except Exception as exc:
            out.append((_described(exc, name), same))
            continue
        if via == "ctor":
            made = vars(ret)
            out.append((("made", made.get("IP"), made.get("UUID"), made.get("broadcast_addr"),
                         sorted(made)), same))
            made["sock"].close()
        else:
            out.append((("sent", [d for d, _ in rec.sent], ret), same))
    return out


def _vectorcall():
    api = ctypes.pythonapi
    fn = api.PyObject_Vectorcall
    fn.restype = ctypes.py_object
    fn.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    return fn


def vectorcall_batch(cases):
    """Call the class's functions through the C calling convention itself,
    with keyword names the interpreter's own call syntax would never let
    through (not strings, unhashable). Each case: (name, args, keywords)
    with keywords a list of (key spec, value)."""
    call = _vectorcall()
    k = child.KORVAX.korvax
    h, rec = child.make_handle("recorder")
    out = []
    for name, args, keywords in cases:
        args = [h if a is values.HANDLE else a for a in args]
        names = tuple(make_key(s) for s, _ in keywords)
        same = _identical(names, name)
        stack = args + [h if v is values.HANDLE else v for _, v in keywords]
        array = (ctypes.py_object * max(1, len(stack)))(*stack)
        rec.sent.clear()
        try:
            ret = call(getattr(k, name), ctypes.addressof(array), len(args),
                       id(names) if names else None)
        except Exception as exc:
            out.append((_described(exc, name), same))
        else:
            out.append((("sent", [d for d, _ in rec.sent], ret), same))
        del array
    return out


# --- rendering ---------------------------------------------------------------------

def _planted(args):
    return [a.result for a in args if isinstance(getattr(a, "result", None), BaseException)]


def render_batch(cases):
    """Each case: (name, args, npos), the values after the first npos given
    by keyword, last parameter first. The module must agree with the oracle
    on the payloads or the exception, and on the conversions that ran."""
    h, rec = child.make_handle("recorder")
    # A sink that keeps no datagram: after the first, each command whose
    # values are plain numbers writes them into the last one's bytes.
    rec.copies = True
    out = []
    for name, args, npos in cases:
        params = commands.PARAMS[name]
        values.CALLS.clear()
        sent, exc = child.oracle(name, args)
        python = {"sent": sent, "exc": exc and (type(exc).__name__, str(exc)),
                  "calls": list(values.CALLS)}
        planted = exc is not None and any(exc is p for p in _planted(args))
        if exc is not None:
            exc.__traceback__ = None
        values.CALLS.clear()
        rec.sent.clear()
        kw = {p: v for p, v in reversed(list(zip(params[npos:], args[npos:], strict=False)))}
        module = {"exc": None, "entries": 0, "same-object": None}
        try:
            module["ret"] = getattr(h, name)(*args[:npos], **kw)
        except BaseException as e:
            module["exc"] = (type(e).__name__, str(e))
            module["entries"] = child._entries(e.__traceback__).count(f"KORVAX.korvax.{name}")
            # An exception a hook raised comes out as that very object.
            if planted:
                module["same-object"] = e is exc
            e.__traceback__ = None
        module["sent"] = [d for d, _ in rec.sent]
        module["calls"] = list(values.CALLS)
        out.append((module, python))
    return out


# --- threads ----------------------------------------------------------------------

class ThreadRecorder:
    """A sock that logs (caller's thread index, data, address is expected)."""

    def __init__(self, yield_every=1):
        self.log = []
        self.index = {}
        self.yield_every = yield_every
        self.count = 0

    def sendto(self, data, addr):
        self.log.append((self.index[threading.get_ident()], data, addr))
        self.count += 1
        if self.count % self.yield_every == 0:
            time.sleep(0)  # a real send releases the interpreter lock too
        return len(data)


def _mix(tid, seq):
    """One call per (thread, sequence number), every payload distinct."""
    pick = seq % 8
    if pick == 0:
        return "S_Mouse", (tid, seq)
    if pick == 1:
        return "SR_Mouse", (tid, seq, -tid, -seq)
    if pick == 2:
        return "B_Mouse", (tid, seq, str(tid), float(seq))
    if pick == 3:
        return "BR_Mouse", (tid, seq, 1, 2, 3, 4)
    if pick == 4:
        return "Wheel", (tid * 1_000_000 + seq,)
    if pick == 5:
        return "KeyCode", (f"{tid}:{seq}:" + "你好" * (seq % 40),)
    if pick == 6:
        return "KeyPress", (f"{tid}.{seq}",)
    return "VIDPID", (tid, seq)


def expected_payload(tid, seq):
    name, args = _mix(tid, seq)
    return child.expected_for(name, args)[0][0]


def _drive(h, n_threads, per_thread, plan, register=None, extra=None):
    """Run n_threads workers calling plan(tid, seq) on h; returns errors."""
    errors = []
    start = threading.Barrier(n_threads + (1 if extra else 0))

    def work(tid):
        try:
            if register:
                register(tid)
            start.wait(30)
            for seq in range(per_thread):
                name, args = plan(tid, seq)
                getattr(h, name)(*args)
        except BaseException as exc:
            errors.append(repr(exc))

    threads = [threading.Thread(target=work, args=(tid,), daemon=True)
               for tid in range(n_threads)]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        if extra:
            extra(start, threads)
        for t in threads:
            t.join(60)
    finally:
        sys.setswitchinterval(old)
    return errors, [t.is_alive() for t in threads]


def _to(addr, n_threads, per_thread, plan):
    """Real socket: every thread sends its plan's calls to addr."""
    h = child.KORVAX.korvax(child.LOOPBACK, "X")
    h.broadcast_addr = tuple(addr)
    try:
        errors, alive = _drive(h, n_threads, per_thread, plan)
    finally:
        h.sock.close()
    return {"errors": errors, "alive": alive}


def threads_to(addr, n_threads, per_thread):
    return _to(addr, n_threads, per_thread, _mix)


def _recording_handle(yield_every):
    h = child.KORVAX.korvax(child.LOOPBACK, "X")
    rec = ThreadRecorder(yield_every=yield_every)
    h.sock.close()
    h.sock = rec
    return h, rec


def _recorded(h, rec, n_threads, per_thread, plan, extra=None):
    def register(tid):
        rec.index[threading.get_ident()] = tid
    errors, alive = _drive(h, n_threads, per_thread, plan, register, extra)
    return errors, alive


def threads_recorded(n_threads, per_thread):
    """Recording sock: the log in global order, each entry's thread index."""
    h, rec = _recording_handle(yield_every=3)
    addr = h.broadcast_addr
    errors, alive = _recorded(h, rec, n_threads, per_thread, _mix)
    return {"errors": errors, "alive": alive,
            "log": [(tid, data) for tid, data, _ in rec.log],
            "addr-is-current": sum(a is addr for _, _, a in rec.log)}


def _clicks(tid, seq):
    return ("S_Mouse", (tid, seq)) if seq % 2 == 0 else ("LeftClick2", ())


def clicks_recorded(n_threads, per_thread):
    h, rec = _recording_handle(yield_every=1)
    errors, alive = _recorded(h, rec, n_threads, per_thread, _clicks)
    return {"errors": errors, "alive": alive, "log": [(t, d) for t, d, _ in rec.log]}


def clicks_to(addr, n_threads, per_thread):
    return _to(addr, n_threads, per_thread, _clicks)


def swapping(addrs, n_threads, per_thread, recorded=False):
    """Senders share h while one more thread keeps replacing broadcast_addr
    with one of two addresses until they are done."""
    if recorded:
        h, rec = _recording_handle(yield_every=2)
    else:
        h, rec = child.KORVAX.korvax(child.LOOPBACK, "X"), None
    targets = [tuple(a) for a in addrs]
    # Aimed at the first before any sender starts: every datagram goes to
    # one of the two, however the threads are scheduled.
    h.broadcast_addr = targets[0]
    swaps = [1]

    def swapper(start, threads):
        start.wait(30)
        deadline = time.monotonic() + 60
        while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
            h.broadcast_addr = targets[swaps[0] % 2]
            swaps[0] += 1
            time.sleep(0)

    plan = lambda tid, seq: ("S_Mouse", (tid, seq))  # noqa: E731
    if recorded:
        errors, alive = _recorded(h, rec, n_threads, per_thread, plan, swapper)
    else:
        try:
            errors, alive = _drive(h, n_threads, per_thread, plan, extra=swapper)
        finally:
            h.sock.close()
    answer = {"errors": errors, "alive": alive, "swaps": swaps[0]}
    if recorded:
        answer["log"] = [(t, d, targets.index(a) if any(a is x for x in targets) else None)
                         for t, d, a in rec.log]
    return answer
