"""Time per command call: KORVAX against the same handle in plain Python, its
Cython build, and the floor (sock.sendto with the bytes already built), on a
null sink and on a real UDP socket to 127.0.0.1.

    .venv/bin/python bench/suite.py --fast -o bench/results/suite.json
    .venv/bin/python bench/suite.py --rigorous -o out.json --only null/KORVAX

pyperf runs each benchmark in processes of its own, calibrates the loop
count and warms up; its options (--rigorous, --fast, -p, -n ...) all apply.
Benchmark names are SINK/PEER/CALL; times are per command call.
"""

import json
import os
import sys

import pyperf

import common
from common import COMMANDS, LOOPBACK, PEERS, SINKS, UNROLL, make_timed, statement


class Setup:
    """Handles for every peer and sink, built once per process."""

    def __init__(self, classes):
        self.datagrams = common.self_check(classes)
        self.rx = common.receiver()
        target = self.rx.getsockname()
        self.handles = {}
        for peer, cls in classes.items():
            null = cls(LOOPBACK, common.DEVICE_ID)
            null.sock.close()
            null.sock = common.null_sink()
            real = cls(LOOPBACK, common.DEVICE_ID)
            real.broadcast_addr = target
            self.handles["null", peer] = null
            self.handles["real", peer] = real
        # The floor sends through the same kind of object the handles hold.
        self.floor = {"null": common.null_sink(), "real": self.handles["real", "KORVAX"].sock}
        self.target = {"null": (LOOPBACK, 59180), "real": target}

    def args(self, sink, peer, label):
        if peer == "floor":
            return self.floor[sink], self.datagrams[label], self.target[sink]
        return self.handles[sink, peer], None, None


def add_cmdline_args(cmd, args):
    for only in args.only:
        cmd.extend(["--only", only])


def main():
    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument(
        "--only", action="append", default=[],
        help="run only benchmarks whose name contains this text (repeatable)")
    args = runner.parse_args()
    classes = common.load_peers()
    setup = Setup(classes)
    if not args.worker:
        print(f"self-check: {len(common.CHECK_CALLS)} calls byte-identical across "
              f"{', '.join(classes)}", flush=True)
    korvax_module = sys.modules["KORVAX"]
    # Paths relative to the checkout: the results are committed.
    runner.metadata["korvax_module"] = checkout_relative(korvax_module.__file__)
    runner.metadata["python_executable"] = checkout_relative(sys.executable)
    runner.metadata["unrolled_calls"] = str(UNROLL)
    for sink in SINKS:
        for label, _method, _pos, _kw, sends in COMMANDS:
            for peer in PEERS:
                name = f"{sink}/{peer}/{label}"
                if args.only and not any(o in name for o in args.only):
                    continue
                runner.bench_time_func(name, make_timed(statement(peer, label, sends)),
                                       *setup.args(sink, peer, label),
                                       inner_loops=UNROLL,
                                       metadata={"sink": sink, "peer": peer,
                                                 "command": label,
                                                 "datagrams_per_call": str(sends)})
    if not args.worker and args.output:
        drop_metadata(args.output, LOCAL_ONLY)


# pyperf records the interpreter's configure arguments, which name the
# directories it was installed into: left out of the saved results.
LOCAL_ONLY = {"python_config_args"}


def checkout_relative(path):
    """path relative to the checkout if it lies inside it, else its file name."""
    # The directories resolved, the file name kept: a venv's python is a link.
    path = os.path.join(os.path.realpath(os.path.dirname(os.path.abspath(path))),
                        os.path.basename(path))
    try:
        inside = os.path.commonpath([path, str(common.ROOT)]) == str(common.ROOT)
    except ValueError:  # another drive
        inside = False
    return os.path.relpath(path, common.ROOT).replace(os.sep, "/") if inside \
        else os.path.basename(path)


def drop_metadata(path, keys):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)

    def walk(node):
        if isinstance(node, dict):
            meta = node.get("metadata")
            if isinstance(meta, dict):
                for key in keys:
                    meta.pop(key, None)
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(data)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
