"""Child side of the leak checks: many calls of one function on one path.

Run as a script: ``hygiene_child.py N JOB [JOB ...]`` where JOB is
"function:path". It imports KORVAX (with an announcement fed), prints
"ready" once the import is done (the parent starts the next child only then,
so two imports never share the port), and then one JSON line per job:
traced-memory growth over N calls (tracemalloc on throughout), the
reference counts of every argument object before and after, and for the
constructor whether the sockets it made were closed.
"""

import gc
import json
import os
import sys
import tracemalloc
import weakref

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import child  # noqa: E402
import commands  # noqa: E402

WARMUP = 2_000
# Off for the sanitizer's leak pass, where tracemalloc's own records would
# show up as allocations made under the module's calls.
TRACE = os.environ.get("KORVAX_HYGIENE_TRACE", "1") == "1"


class Sink:
    def sendto(self, data, address):
        return len(data)


class FailingSink:
    def sendto(self, data, address):
        raise OSError(5, "send refused")


class BadStr:
    def __str__(self):
        raise ValueError("no text")


class BadFormat:
    def __format__(self, spec):
        raise ValueError("no format")


class NoSocketModule:
    """Stands in for the socket module in the module's globals."""

    AF_INET, SOCK_DGRAM, SOL_SOCKET, SO_BROADCAST = 2, 2, 1, 6

    @staticmethod
    def socket(family, kind):
        raise OSError(24, "no sockets left")


def good_values(name, salt):
    """Fresh, non-immortal argument objects that the function accepts."""
    rule, n = commands.RULES[name], len(commands.PARAMS[name])
    big = 2**40 + salt
    if rule == "int":
        pool = [big, 7.5, str(salt + 12), str(salt).encode(), 2**70 + salt, -big]
    elif rule == "text":
        pool = ["ab" + str(salt), "你好" + str(salt), big, 2.5]
    elif rule == "asis":
        pool = [big, "v" + str(salt), 1.25]
    else:
        pool = [big, "p" + str(salt), 3.5]
    return [pool[i % len(pool)] for i in range(n)]


def bad_value(name):
    return {"int": object(), "text": BadStr(), "asis": BadFormat()}[commands.RULES[name]]


def make_case(KORVAX, name, path):
    """(callable, argument objects to watch, extra objects to watch)."""
    params = commands.PARAMS[name]
    h = KORVAX.korvax("127.0.0.1", "KXDV7R2M450H1")
    h.sock = FailingSink() if path == "send" else Sink()
    if name == "__init__":
        args = ["127.0.0.1" + "", "ID" + str(os.getpid())]
        if path == "send":
            # The constructor's own failure: no socket can be made.
            KORVAX.socket = NoSocketModule
        target = KORVAX.korvax
    else:
        args = good_values(name, 1)
        target = getattr(h, name)
    kwargs = {}
    if path == "render-last":
        args[-1] = bad_value(name)
    elif path == "render-encode":
        args[-1] = "bad\ud800" + str(os.getpid())
    elif path == "keywords":
        kwargs = {p: v for p, v in zip(params, args, strict=True)}
        args = []
    elif path == "bind-extra":
        args.append(object())
    elif path == "bind-twice":
        # The first parameter both by position and by keyword (or an
        # unknown keyword where there are none).
        kwargs = {params[0] if params else "x": args[0] if args else 1}
    watched = list(args) + list(kwargs.values()) + list(kwargs.keys())

    def call():
        return target(*args, **kwargs)
    return call, watched, [h, h.sock]


def run_job(KORVAX, job, n):
    name, path = job.split(":")
    saved_socket = KORVAX.socket
    call, watched, extra = make_case(KORVAX, name, path)
    refs = [sys.getrefcount(o) for o in watched + extra]
    errors = set()
    socks = []

    def once():
        try:
            result = call()
        except Exception as exc:  # noqa: BLE001 - the error paths are the point
            errors.add(f"{type(exc).__name__}: {exc}")
            return
        if name == "__init__" and len(socks) < 3:
            socks.append(weakref.ref(result.sock))
    for _ in range(WARMUP):
        once()
    gc.collect()
    if TRACE:
        tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(n):
        once()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    KORVAX.socket = saved_socket
    after = [sys.getrefcount(o) for o in watched + extra]
    return {
        "job": job, "calls": n, "grown": grown,
        "refs": [[b, a] for b, a in zip(refs, after, strict=True) if b != a],
        "errors": sorted(errors),
        "sockets_alive": sum(r() is not None for r in socks),
    }


def paths_of(name):
    """The paths each function has: success, binding errors, keywords,
    rendering errors and the send path (the constructor's own failure)."""
    paths = ["ok", "bind-extra", "bind-twice"]
    if commands.PARAMS[name]:
        paths.append("keywords")
    if commands.RULES[name]:
        paths.append("render-last")
    if commands.RULES[name] == "text":
        paths.append("render-encode")
    if name == "__init__" or commands.TEMPLATES[name]:
        paths.append("send")
    return paths


JOBS = [f"{name}:{path}" for name in commands.NAMES for path in paths_of(name)]


def main():
    n, jobs = int(sys.argv[1]), sys.argv[2:]
    if jobs == ["all"]:
        jobs = JOBS
    KORVAX = child.import_korvax()
    fds = len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None
    print("ready", flush=True)
    for job in jobs:
        result = run_job(KORVAX, job, n)
        if fds is not None:
            result["fd_growth"] = len(os.listdir("/proc/self/fd")) - fds
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
