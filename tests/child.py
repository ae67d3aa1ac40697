"""Code that runs inside the child worker process, which has imported KORVAX.

The test process only names these functions (conftest sends the name, the
arguments and the keywords); it must never import KORVAX itself, so nothing
at module level here touches it. ``init`` is the single place that does.
"""

import _thread
import builtins
import inspect
import io
import json
import os
import socket
import sys
import textwrap
import threading
import time
import types
from dataclasses import dataclass, field

import commands
import values
from korvax_sim.ports import bind_off_box_ports
from korvax_sim.turns import port_turn

KORVAX = None

# The box announces itself on this port; the import listens there once it
# does discovery. Flip FEED_ANNOUNCEMENT then, and every import in the tests
# (worker and fresh subprocesses alike) gets an announcement and returns at once.
FEED_ANNOUNCEMENT = True
ANNOUNCEMENT = json.dumps({"cid": "T1", "LAN": "127.0.0.1"}).encode()
DISCOVERY_PORT = 59188
LOOPBACK = "127.0.0.1"


def _announce(sender, payload, stop, done):
    # Repeat until the import returns: datagrams sent before the module has
    # bound the port are simply lost. Bounded in time whatever happens.
    try:
        deadline = time.monotonic() + 15
        with sender:
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    sender.sendto(payload, (LOOPBACK, DISCOVERY_PORT))
                except OSError:
                    pass  # ICMP "port unreachable" from an earlier send
                stop.wait(0.05)
    finally:
        done.release()


# The port the last announcement was sent from, as the module sees its sender.
SENDER_PORT = None


def import_korvax(load=None, payload=None, feed=None):
    """Import KORVAX (or run `load`, another way to import it), feeding
    `payload` (the test announcement unless given) when feeding is on."""
    global SENDER_PORT

    def default():
        import KORVAX
        return KORVAX
    load = load or default
    fed = FEED_ANNOUNCEMENT if feed is None else feed
    # In turn with every other import that takes turns on this machine (a
    # second suite, a user's tests beside ours).
    with port_turn():
        if not fed:
            return note_foreign(load(), fed)
        # Off the box's ports: the sender must not hold the port the import binds.
        sender = bind_off_box_ports(LOOPBACK)
        SENDER_PORT = sender.getsockname()[1]
        # _thread rather than threading: a test may have broken builtins.print,
        # which threading.Thread needs.
        stop, done = threading.Event(), _thread.allocate_lock()
        done.acquire()
        _thread.start_new_thread(
            _announce, (sender, ANNOUNCEMENT if payload is None else payload, stop, done))
        try:
            return note_foreign(load(), fed)
        finally:
            stop.set()
            done.acquire(timeout=5)


# The sender of an announcement the import took that was not ours: a box or
# another program announcing to this machine (conftest skips the test then).
FOREIGN = None


def note_foreign(module, fed):
    global FOREIGN
    if sys.modules.get("socket") is not socket:
        return module  # a stand-in socket module: nothing came from the network
    address = getattr(getattr(module, "korvaxcfg", None), "address", None)
    if address is not None and (not fed or tuple(address) != (LOOPBACK, SENDER_PORT)):
        FOREIGN = address
    return module


def foreign():
    return FOREIGN


def init():
    """Pool initializer: the worker's one import of the module."""
    global KORVAX
    KORVAX = import_korvax()


def dispatch(name, args, kwargs):
    fn = globals()[name]
    if name.startswith("_") or not callable(fn):
        raise LookupError(f"not a child entry point: {name}")
    return fn(*args, **kwargs)


def ping():
    return os.getpid()


# --- sinks ------------------------------------------------------------------

class FakeSink:
    """Stands in for a socket: records each sendto call and what it carried.

    Returns a non-None value so the test can see the module drops it; told
    to, it raises ``exc`` at call number ``fail_at`` (1-based). With
    ``copies``, it keeps a copy of each datagram and lets the module have
    its own back, as a socket does (the module then refills it in place).
    """

    def __init__(self, handle=None, returns="sent!", fail_at=None, exc=None, copies=False):
        self.handle = handle
        self.copies = copies
        self.returns = returns
        self.fail_at = fail_at
        self.exc = exc
        self.attempts = 0
        self.sent = []    # (data, addr) of calls that returned
        self.shapes = []  # how each call was made

    def sendto(self, *args, **kwargs):
        self.attempts += 1
        shape = {
            "npos": len(args),
            "kwargs": sorted(kwargs),
            "data_type": type(args[0]).__name__ if args else None,
        }
        if self.handle is not None and len(args) > 1:
            shape["addr_is_current"] = args[1] is vars(self.handle).get("broadcast_addr")
        self.shapes.append(shape)
        if self.fail_at == self.attempts:
            time.sleep(0)
            raise self.exc
        data = args[0]
        if self.copies:
            data = bytes(bytearray(data))
        self.sent.append((data, args[1] if len(args) > 1 else None))
        time.sleep(0)  # let other threads in, as a real send may
        return self.returns

    def taken(self, expected):
        return list(self.sent)


class Receiver:
    """A real UDP socket on loopback that collects what the handle sends."""

    def __init__(self):
        self.sock = bind_off_box_ports(LOOPBACK)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.addr = self.sock.getsockname()

    def drain(self):
        self.sock.settimeout(0)
        for _ in range(100000):
            try:
                self.sock.recvfrom(65536)
            except (TimeoutError, BlockingIOError):
                break
        return self

    def taken(self, expected, timeout=2.0, linger=0.05):
        got = []
        self.sock.settimeout(timeout)
        while len(got) < expected:
            try:
                got.append((self.sock.recvfrom(65536)[0], self.addr))
            except TimeoutError:
                break
        # Anything beyond what was expected is a fault too: look briefly.
        self.sock.settimeout(linger)
        for _ in range(100):
            try:
                got.append((self.sock.recvfrom(65536)[0], self.addr))
            except TimeoutError:
                break
        return got


_receivers = {}


def receiver(slot=0):
    if slot not in _receivers:
        _receivers[slot] = Receiver()
    return _receivers[slot].drain()


# --- calls ------------------------------------------------------------------

@dataclass
class Outcome:
    ret: object = None
    sent: list = field(default_factory=list)       # (data, addr)
    exc: tuple = None                              # (type name, str(exc))
    entries: list = field(default_factory=list)    # co_name per traceback entry
    shapes: list = field(default_factory=list)     # recorder only
    calls: list = field(default_factory=list)      # values.CALLS afterwards


def _entries(tb):
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def capture(fn, args=(), kwargs=None, sink=None, expected=None):
    """Call fn and describe what happened in picklable form."""
    values.CALLS.clear()
    out = Outcome()
    try:
        ret = fn(*args, **(kwargs if kwargs is not None else {}))
    except Exception as exc:
        out.exc = (type(exc).__name__, str(exc))
        out.entries = _entries(exc.__traceback__)
    else:
        out.ret = ret if ret is None else repr(ret)
    out.calls = list(values.CALLS)
    if sink is not None:
        if out.exc is not None or expected is None:
            # After a failure only a short look for anything that got out.
            expected = 0 if out.exc else 1
        out.sent = sink.taken(expected)
        out.shapes = list(getattr(sink, "shapes", []))
    return out


def make_handle(kind="recorder", **recorder_options):
    """A fresh handle and the sink that sees its datagrams.

    recorder: sock is a FakeSink, broadcast_addr a fresh tuple.
    nosock:   as recorder, then sock deleted.
    wire:     the real socket, aimed at the loopback receiver.
    """
    h = KORVAX.korvax(LOOPBACK, "X")
    if kind == "wire":
        r = receiver()
        h.broadcast_addr = r.addr
        return h, r
    h.broadcast_addr = (LOOPBACK, 40000)
    rec = FakeSink(h, **recorder_options)
    h.sock = rec
    if kind == "nosock":
        del h.sock
    elif kind != "recorder":
        raise ValueError(kind)
    return h, rec


def _key(k):
    if isinstance(k, values.Fresh):
        fresh = "".join(list(k.name))
        assert fresh == k.name
        return fresh
    return k


def _value(v, h):
    return h if v is values.HANDLE else v


def _materialize(args, kwargs, h):
    args = tuple(_value(a, h) for a in args)
    if isinstance(kwargs, values.Mapping):
        kwargs = values.Mapping([(_key(k), _value(v, h)) for k, v in kwargs.items])
    elif kwargs is not None:
        kwargs = {_key(k): _value(v, h) for k, v in kwargs.items()}
    return args, kwargs


def command(name, args=(), kwargs=None, via="handle", kind="recorder"):
    """Call one function of the handle class and capture the outcome.

    via: "handle" (h.name(...)), "class" (korvax.name(...), the handle given
    as values.HANDLE where wanted) or "ctor" (korvax(...)).
    """
    h, sink = make_handle(kind)
    if via == "handle":
        fn = getattr(h, name)
    elif via == "class":
        fn = getattr(KORVAX.korvax, name)
    elif via == "ctor":
        fn, sink = KORVAX.korvax, None
    else:
        raise ValueError(via)
    args, kwargs = _materialize(args, kwargs, h)
    expected = commands.SENDS.get(name, 0)
    out = capture(fn, args, kwargs, sink, expected=expected)
    if via == "ctor" and out.exc is None:
        out.ret = None  # the handle itself; the constructor tests look closer
    return out


def on_wire(name, args=(), kwargs=None):
    """The same call twice: once to the loopback receiver, once recorded."""
    wire = command(name, args, kwargs, kind="wire")
    recorded = command(name, args, kwargs, kind="recorder")
    return wire, recorded


# --- rendering oracle -------------------------------------------------------

def _text_of(s):
    return str.__str__(s)  # the characters only: a str subclass adds nothing


def _as_int(v):
    return int.__repr__(int(v))


def _as_is(v):
    return _text_of(format(v, ""))


def _as_text(v):
    return _as_is(v if type(v) is str else str(v))


_RULES = {"int": _as_int, "asis": _as_is, "text": _as_text}


def oracle(name, args):
    """What Python itself makes of the call: (payloads, exception object).
    The pieces are joined as they are; str.format would format them again."""
    rule = _RULES.get(commands.RULES[name])
    pieces = []
    for v in args if rule else ():
        try:
            pieces.append(rule(v))
        except BaseException as exc:
            return [], exc
    fixed = commands.TEMPLATES[name].split("{}")
    text = fixed[0] + "".join(p + f for p, f in zip(pieces, fixed[1:], strict=True))
    try:
        return [text.encode("utf-8")] * commands.SENDS[name], None
    except UnicodeEncodeError as exc:
        return [], exc


def expected_for(name, args):
    """The oracle's answer with the exception as (type name, message)."""
    sent, exc = oracle(name, args)
    return sent, exc and (type(exc).__name__, str(exc))


def render(name, args):
    """Send name(*args) through a recording handle; return (got, expected)."""
    out = command(name, args)
    got = ([data for data, _ in out.sent], out.exc)
    return got, expected_for(name, args)


def render_many(name, cases):
    return [render(name, args) for args in cases]


# --- send path ----------------------------------------------------------------

class _SpySock:
    def __init__(self, log, exc=None):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_exc", exc)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_log").append("sock." + name)
        return object.__getattribute__(self, name)

    def sendto(self, data, addr):
        object.__getattribute__(self, "_log").append("sendto()")
        exc = object.__getattribute__(self, "_exc")
        if exc is not None:
            raise exc
        return 0


class Spy:
    """A stand-in handle that logs every attribute looked up on it."""

    def __init__(self, log, exc=None):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "sock", _SpySock(log, exc))
        object.__setattr__(self, "broadcast_addr", (LOOPBACK, 40000))

    def __getattribute__(self, name):
        object.__getattribute__(self, "_log").append(name)
        return object.__getattribute__(self, name)


def lookups(name, args=(), exc=None):
    """korvax.<name>(spy, *args): the outcome and the lookups, in order."""
    log = []
    spy = Spy(log, exc)
    out = capture(getattr(KORVAX.korvax, name), (spy,) + tuple(args))
    return out, log


def run(source, **params):
    """Run a snippet with KORVAX, korvax, a recorder handle h (sock rec) and
    the helpers in scope; it leaves its answer in ``result``."""
    h, rec = make_handle("recorder")
    ns = {
        "KORVAX": KORVAX, "korvax": KORVAX.korvax, "h": h, "rec": rec,
        "FakeSink": FakeSink, "receiver": receiver, "make_handle": make_handle,
        "capture": capture, "command": command, "values": values,
        "socket": socket, "sys": sys, "time": time, "threading": threading,
        "result": None,
    }
    ns.update(params)
    exec(textwrap.dedent(source), ns)
    return ns["result"]


def evaluate(expr, **params):
    return run("result = " + expr, **params)


# --- introspection ------------------------------------------------------------

def _attr(obj, name):
    try:
        return ("ok", getattr(obj, name))
    except Exception as exc:
        return ("raised", type(exc).__name__)


def introspect():
    """Plain facts about the module, its classes and functions."""
    m, k = KORVAX, KORVAX.korvax
    h = k(LOOPBACK, "X")
    funcs = {}
    for name in commands.NAMES:
        f = k.__dict__.get(name)
        bound = getattr(h, name)
        code = _attr(f, "__code__")
        c = code[1] if code[0] == "ok" else None
        facts = {
            "name": _attr(f, "__name__"),
            "qualname": _attr(f, "__qualname__"),
            "module": _attr(f, "__module__"),
            "doc": _attr(f, "__doc__"),
            "defaults": _attr(f, "__defaults__"),
            "kwdefaults": _attr(f, "__kwdefaults__"),
            "globals_is_module_dict": _attr(f, "__globals__")[1] is vars(m),
            "class_attr_is_dict_entry": getattr(k, name) is f,
            "bound_func_is_class_attr": getattr(bound, "__func__", None) is f,
            "bound_self_is_handle": getattr(bound, "__self__", None) is h,
            "co_argcount": getattr(c, "co_argcount", None),
            "co_posonlyargcount": getattr(c, "co_posonlyargcount", None),
            "co_kwonlyargcount": getattr(c, "co_kwonlyargcount", None),
            "co_varnames": getattr(c, "co_varnames", None),
            "co_name": getattr(c, "co_name", None),
            "co_qualname": getattr(c, "co_qualname", None),
        }
        for key, obj in (("signature", f), ("bound_signature", bound)):
            try:
                facts[key] = str(inspect.signature(obj))
            except Exception as exc:
                facts[key] = f"raised {type(exc).__name__}: {exc}"
        funcs[name] = facts
    ns = vars(m)
    return {
        "functions": funcs,
        "class_dict_keys": list(k.__dict__),
        "class": {
            "name": k.__name__, "qualname": k.__qualname__,
            "module": k.__module__, "doc": k.__doc__,
            "bases_are_object": k.__bases__ == (object,),
            "metaclass_is_type": type(k) is type,
        },
        "cfg": {
            "dict_keys": list(vars(m.korvaxcfg)),
            "name": m.korvaxcfg.__name__,
            "qualname": m.korvaxcfg.__qualname__,
            "module": m.korvaxcfg.__module__,
            "doc": m.korvaxcfg.__doc__,
            "bases_are_object": m.korvaxcfg.__bases__ == (object,),
            "metaclass_is_type": type(m.korvaxcfg) is type,
        },
        "module": {
            "keys": list(ns),
            "json_is_json": ns.get("json") is sys.modules.get("json"),
            "socket_is_socket": ns.get("socket") is sys.modules.get("socket"),
            "builtins_is_module": ns.get("__builtins__") is builtins,
            "test": (type(ns.get("__test__")).__name__, ns.get("__test__")),
            "name": ns.get("__name__"),
            "doc": ns.get("__doc__"),
            "package": ns.get("__package__"),
            "file_is_origin": ns.get("__file__") == m.__spec__.origin,
            "loader_is_spec_loader": ns.get("__loader__") is m.__spec__.loader,
            "in_sys_modules": sys.modules.get("KORVAX") is m,
        },
    }


# --- handle ---------------------------------------------------------------------

def handle_facts(args, kwargs=None):
    """Build a handle and report its attributes and its socket's state."""
    ip, ident = (list(args) + [None, None])[:2]
    if kwargs:
        ip, ident = kwargs.get("IP", ip), kwargs.get("ID", ident)
    h = KORVAX.korvax(*args, **(kwargs or {}))
    s = vars(h).get("sock")
    facts = {
        "keys": list(vars(h)),
        "IP_is_arg": vars(h).get("IP") is ip,
        "UUID_is_arg": vars(h).get("UUID") is ident,
        "has_ID": hasattr(h, "ID"),
        "broadcast_addr": vars(h).get("broadcast_addr"),
        "addr_host_is_arg": vars(h).get("broadcast_addr", (None,))[0] is ip,
        "sock_type": type(s).__module__ + "." + type(s).__qualname__,
    }
    if isinstance(s, socket.socket):
        facts.update(
            family=int(s.family), type=int(s.type),
            broadcast=s.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST),
            timeout=s.gettimeout(),
            # Port 0: never bound and never used to send.
            local=s.getsockname(),
            closed=s.fileno() == -1,
        )
    return facts


def reinit():
    """__init__ again on a live handle: new values, a new socket."""
    h = KORVAX.korvax(LOOPBACK, "X")
    old = h.sock
    ret = h.__init__("127.0.0.2", "Y")
    return {
        "ret": ret,
        "new_sock": h.sock is not old and isinstance(h.sock, socket.socket),
        "keys": list(vars(h)),
        "IP": h.IP, "UUID": h.UUID, "broadcast_addr": h.broadcast_addr,
        "broadcast": h.sock.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST),
    }


# --- threads --------------------------------------------------------------------

def threads_smoke(n_threads=4, rounds=150, kind="recorder"):
    """Several threads drive one handle; report what arrived."""
    h, sink = make_handle(kind)
    calls = [
        ("S_Mouse", (10, -5)), ("LeftClick2", ()), ("KeyCode", ("你好," * 20,)),
        ("VIDPID", (0x1234, 0x5678)), ("BR_Mouse", (1, 2, 3, 4, 5, 6)),
    ]
    expected = n_threads * sum(commands.SENDS[calls[i % len(calls)][0]] for i in range(rounds))
    errors, got = [], []
    start = threading.Barrier(n_threads)

    def work():
        try:
            start.wait(10)
            for i in range(rounds):
                name, args = calls[i % len(calls)]
                getattr(h, name)(*args)
        except Exception as exc:
            errors.append(repr(exc))

    # The receiver reads while the threads send, so its buffer never overflows.
    collector = threading.Thread(target=lambda: got.extend(sink.taken(expected)), daemon=True)
    threads = [threading.Thread(target=work, daemon=True) for _ in range(n_threads)]
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        if kind == "wire":
            collector.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
    finally:
        sys.setswitchinterval(old_interval)
    if kind == "wire":
        collector.join(30)
    else:
        got = sink.taken(expected)
    allowed = set()
    for name, args in calls:
        allowed.update(expected_for(name, args)[0])
    return {
        "alive": [t.is_alive() for t in threads],
        "errors": errors,
        "expected": expected,
        "count": len(got),
        "foreign": [d for d, _ in got if d not in allowed][:5],
    }


# --- discovery -----------------------------------------------------------------

_DUNDER = ("__module__", "__dict__", "__weakref__", "__doc__")


def discovery(payload=None, feed=True, fakes=None):
    """Import KORVAX with `payload` fed and report what the discovery left:
    the lines printed, korvaxcfg's names in binding order and their values.

    `fakes` maps "socket"/"json" to stand-in modules put in sys.modules first.
    """
    for name, fake in (fakes or {}).items():
        sys.modules[name] = fake
    out, saved = io.StringIO(), sys.stdout
    sys.stdout = out
    try:
        m = import_korvax(payload=payload, feed=feed)
    except BaseException as e:
        return {"failure": (type(e).__name__, str(e)), "init-entries":
                _entries(e.__traceback__).count("init KORVAX"),
                "lines": out.getvalue().splitlines(), "left-behind": "KORVAX" in sys.modules}
    finally:
        sys.stdout = saved
    cfg = vars(m.korvaxcfg)
    names = [k for k in cfg if k not in _DUNDER]
    plain = {k: cfg[k] for k in names if k != "sock"}
    return {
        "failure": None,
        "lines": out.getvalue().splitlines(),
        "names": names,
        "values": plain,
        "sock-closed": cfg["sock"].fileno() == -1 if hasattr(cfg["sock"], "fileno") else None,
        "kxip-is-lan": cfg.get("KXIP", 0) is cfg.get("lan", 1),
        "uuid-is-id": cfg.get("UUID", 0) is cfg.get("ID", 1),
        "sender-port": SENDER_PORT,
    }


def kit_discovery(payload=None, timeout=5.0, feed=True):
    """korvax_kit.discover() fed `payload` (the test announcement unless given)
    from the port the last import's announcement came from, if any: the lines
    printed and what it returned."""
    from korvax_kit import discover

    with port_turn():
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind((LOOPBACK, SENDER_PORT or 0))
        if SENDER_PORT is None:
            sender.close()
            sender = bind_off_box_ports(LOOPBACK)
        stop, done = threading.Event(), _thread.allocate_lock()
        done.acquire()
        if feed:
            _thread.start_new_thread(
                _announce, (sender, ANNOUNCEMENT if payload is None else payload, stop, done))
        else:
            sender.close()
            done.release()
        out, saved = io.StringIO(), sys.stdout
        sys.stdout = out
        try:
            found = discover(timeout)
        except BaseException as e:
            found = (type(e).__name__, str(e))
        finally:
            sys.stdout = saved
            stop.set()
            done.acquire(timeout=5)
    return {"lines": out.getvalue().splitlines(),
            "found": tuple(found) if found is not None else None,
            "type": type(found).__name__}


class StandIn(types.ModuleType):
    """Takes a standard module's place in sys.modules: records each attribute
    read from it, answering from `overrides` first, then the real module."""

    def __init__(self, real, **overrides):
        super().__init__(real.__name__)
        self.real, self.overrides, self.reads = real, overrides, []

    def __getattr__(self, name):
        self.reads.append(name)
        if name in self.overrides:
            return self.overrides[name]
        return getattr(self.real, name)


def fake_socket_class(calls, recvfrom=(b"{}", ("127.0.0.1", 1)), close=None):
    """A socket class whose calls are recorded (argument reprs) and whose
    recvfrom returns or raises `recvfrom`, and close raises `close` if given."""
    def record(name, args):
        calls.append((name, tuple(int(a) if isinstance(a, int) else a for a in args)))

    class FakeSocket:
        def __init__(self, *args):
            record("socket", args)

        def setsockopt(self, *args):
            record("setsockopt", args)

        def bind(self, *args):
            record("bind", args)

        def settimeout(self, *args):
            record("settimeout", args)

        def recvfrom(self, *args):
            record("recvfrom", args)
            if isinstance(recvfrom, BaseException):
                raise recvfrom
            return recvfrom

        def close(self, *args):
            record("close", args)
            if close is not None:
                raise close

    return FakeSocket


# --- simulated box ----------------------------------------------------------------

def send_to_box(addr, calls, ident="KXDV7R2M450T1"):
    """A real handle aimed at `addr` makes each (name, args) call in turn."""
    h = KORVAX.korvax(LOOPBACK, ident)
    h.broadcast_addr = tuple(addr)
    try:
        for name, args in calls:
            getattr(h, name)(*args)
    finally:
        h.sock.close()
    return len(calls)


# --- stress batches (tests/child_stress.py) -------------------------------------

def stress(name, *args, **kwargs):
    """Run child_stress.<name> here, in the worker that imported KORVAX."""
    import child_stress
    return getattr(child_stress, name)(*args, **kwargs)
