"""Write docs/performance.md and docs/performance.svg from the results in
bench/results/ (callgrind.json and callgrind-3.13.json, paired.json,
suite.json from pyperf, breakdown.json, heap.json, throughput.json). Only
measured numbers go in; a missing file is said so.

The targets are judged on callgrind's instruction counts, which load does not
move, and on the paired real-socket ratios; pyperf's nanoseconds stand beside
them as the secondary figure.

    .venv/bin/python bench/report.py [--command "./dev bench"] [--results DIR --docs DIR]
"""

import argparse
import html
import json
import os
import platform
import statistics
import sys
from pathlib import Path

from common import COMMANDS, PEERS, RESULTS, ROOT, SINKS, UNROLL
from paired import TARGETS as PAIRED_TARGETS
from paired import met as paired_met

DOCS = ROOT / "docs"
LABELS = [c[0] for c in COMMANDS]
# Instructions per call against the floor (null sink), CPython 3.12; the
# rows not named here are reported without a target.
FLOOR_TARGETS = {"LeftClick()": 1.1, "S_Mouse(10, -5)": 1.5,
                 "BR_Mouse(1, 2, 3, 4, 5, 6)": 2.0,
                 'KeyCode("hello world")': 1.8, "VIDPID(0x1234, 0x5678)": 1.8}
# Instruction speed-up over (plain, Cython), for every row of these methods.
SPEEDUP_TARGETS = {"S_Mouse": (5.0, 2.0), "BR_Mouse": (5.0, 2.0)}
# KORVAX's own instructions per call (null sink, the loop's share included), at
# most this many on 3.12, and on 3.13 at most COUNT_313_SLACK times as many.
COUNT_TARGETS = {"LeftClick()": 460, "S_Mouse(10, -5)": 640,
                 "BR_Mouse(1, 2, 3, 4, 5, 6)": 870, "B_Mouse(100, 200, 1920, 1080)": 830}
COUNT_313_SLACK = 1.03
# The paired real-socket limits are in paired.json (bench/paired.py).


def machine():
    cpu = None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    os_name = platform.platform()
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        os_name = f"{fields.get('PRETTY_NAME', '').strip(chr(34))}, kernel {platform.release()}"
    except OSError:
        pass
    return {"cpu": cpu or platform.processor() or "unknown", "cores": os.cpu_count(),
            "os": os_name}


def load_suite(path):
    import pyperf  # only for the timed suite's file: the verdicts' tests run without it

    suite = pyperf.BenchmarkSuite.load(str(path))
    data = {}
    meta = {}
    for bench in suite.get_benchmarks():
        sink, peer, label = bench.get_name().split("/", 2)
        values = bench.get_values()
        data[sink, peer, label] = {
            "median": bench.median() * 1e9,
            "stdev": (bench.stdev() * 1e9) if len(values) > 1 else 0.0,
            "values": len(values), "runs": bench.get_nrun()}
        meta = bench.get_metadata()
    return data, meta


def load_json(name, folder=RESULTS):
    path = Path(folder) / name
    if not path.exists():
        return None
    with open(path) as f:
        return json.load(f)


def ratio(a, b):
    return a / b if a and b else None


def fmt_ns(v):
    if v is None:
        return "–"
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def fmt_x(v):
    return "–" if v is None else f"{v:.2f}x"


def verdict(ok):
    return "met" if ok else "**missed**"


def compute(data):
    """Medians and ratios per sink and command."""
    rows = {}
    for sink in SINKS:
        for label in LABELS:
            ns = {peer: data.get((sink, peer, label), {}).get("median") for peer in PEERS}
            rows[sink, label] = {
                "ns": ns,
                "sd": {peer: data.get((sink, peer, label), {}).get("stdev") for peer in PEERS},
                "plain/K": ratio(ns["plain"], ns["KORVAX"]),
                "cython/K": ratio(ns["cython"], ns["KORVAX"]),
                "K/floor": ratio(ns["KORVAX"], ns["floor"]),
            }
    return rows


def method_of(label):
    return label.split("(")[0]


def ir(cg, label, peer):
    """Instructions per call of a peer for a command, or None."""
    if not cg:
        return None
    return cg["instructions_per_call"].get(label, {}).get(peer)


def fmt_ir(v):
    return "–" if v is None else f"{v:,.0f}"


KIND_FLOOR = "KORVAX/floor, Ir"
KIND_PLAIN = "plain/KORVAX, Ir"
KIND_CYTHON = "Cython/KORVAX, Ir"
KIND_PAIRED = "real socket: paired median KORVAX/floor"
KIND_313 = "3.13: slower of plain, Cython / KORVAX, Ir"
KIND_HEAP = "heap growth"
KIND_COUNT = "KORVAX Ir, 3.12"
KIND_COUNT_313 = "KORVAX Ir, 3.13"
KIND_LATER = "3.14, 3.15: KORVAX/floor over 3.12's"
KINDS = [KIND_COUNT, KIND_COUNT_313, KIND_FLOOR, KIND_PLAIN, KIND_CYTHON, KIND_PAIRED,
         KIND_313, KIND_LATER, KIND_HEAP]
# The later versions whose tables ./dev bench makes (in the Debian unstable root).
LATER = ["3.14", "3.15"]
# K/floor on each later version within this factor of 3.12's, for these calls.
LATER_LIMIT = 1.05
LATER_TARGETS = ["LeftClick()", "S_Mouse(10, -5)"]


def later_ratio(cg, later, version, label):
    """K/floor on a later version over K/floor on 3.12, or None."""
    mine = ratio(ir(later.get(version), label, "KORVAX"), ir(later.get(version), label, "floor"))
    base = ratio(ir(cg, label, "KORVAX"), ir(cg, label, "floor"))
    return ratio(mine, base)


def count_limit(label, kind):
    """The instruction-count limit of a command on 3.12 or 3.13, and its text."""
    lim = COUNT_TARGETS[label]
    if kind == KIND_COUNT:
        return lim, f"{lim:,}"
    return lim * COUNT_313_SLACK, f"{lim * COUNT_313_SLACK:,.1f} = {COUNT_313_SLACK:g} × {lim:,}"


def targets(cg, paired, cg313, heap, later=None):
    """Every target as a dict: kind, label, value, text, limit, ok (None: not measured)."""
    later = later or {}
    out = []

    def add(kind, label, value, limit, ok, text=None):
        out.append({"kind": kind, "label": label, "value": value,
                    "text": text or ("–" if value is None else fmt_x(value)),
                    "limit": limit, "ok": None if value is None else bool(ok)})

    for label in LABELS:
        k = ir(cg, label, "KORVAX")
        if label in COUNT_TARGETS:
            for kind, run in ((KIND_COUNT, cg), (KIND_COUNT_313, cg313)):
                v, (lim, shown) = ir(run, label, "KORVAX"), count_limit(label, kind)
                add(kind, label, v, f"≤ {shown}", v is not None and v <= lim,
                    None if v is None else f"{v:,.1f}")
        if label in FLOOR_TARGETS:
            lim = FLOOR_TARGETS[label]
            v = ratio(k, ir(cg, label, "floor"))
            add(KIND_FLOOR, label, v, f"≤ {lim:g}x", v is not None and v <= lim)
        for peer, kind, i in (("plain", KIND_PLAIN, 0), ("cython", KIND_CYTHON, 1)):
            v = ratio(ir(cg, label, peer), k)
            need = SPEEDUP_TARGETS[method_of(label)][i] if method_of(label) in SPEEDUP_TARGETS \
                else None
            if need:
                add(kind, label, v, f"≥ {need:g}x", v is not None and v >= need)
            else:
                add(kind, label, v, "> 1x", v is not None and v > 1)
        if label in PAIRED_TARGETS:
            lim = PAIRED_TARGETS[label]
            row = (paired or {}).get("rows", {}).get(label)
            v = row["median_ratio"] if row else None
            text = None if row is None else (f"{v:.3f}x [{row['ci_low']:.3f}, "
                                             f"{row['ci_high']:.3f}]")
            add(KIND_PAIRED, label, v, f"≤ {lim:g}x",
                row is not None and paired_met(row["ci_high"], lim), text)
        k313 = ir(cg313, label, "KORVAX")
        peers313 = [ratio(ir(cg313, label, p), k313) for p in ("plain", "cython")]
        v = None if None in peers313 else min(peers313)
        add(KIND_313, label, v, "> 1x", v is not None and v > 1)
        if label in LATER_TARGETS:
            got = [later_ratio(cg, later, version, label) for version in LATER]
            v = None if None in got else max(got)
            text = None if v is None else " / ".join(f"{x:.3f}x" for x in got)
            add(KIND_LATER, label, v, f"≤ {LATER_LIMIT:g}x", v is not None and v <= LATER_LIMIT,
                text)
        row = (heap or {}).get("rows", {}).get(label)
        g = row["growth"] if row else None
        add(KIND_HEAP, label, g, "0 B", g == 0, None if g is None else f"{g:,} B")
    return out


# --- chart -----------------------------------------------------------------

def svg_chart(cg, paired):
    """Two panels of horizontal bars from the instruction counts (CPython 3.12):
    KORVAX's speed-up over the Python peers (higher is better), and KORVAX
    against the floor, null sink and paired real socket (lower is better),
    each bar with its target marked where it has one."""
    row_h, bar_h, gap = 44, 9, 2
    left, width, top = 210, 420, 70
    panel_h = top + row_h * len(LABELS) + 40
    total_w = left + width + 60
    total_h = panel_h * 2 + 20
    colors = {"plain/K": "#4c72b0", "cython/K": "#dd8452",
              "K/floor": "#55a868", "paired": "#c44e52"}
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_w}" height="{total_h}" '
           f'viewBox="0 0 {total_w} {total_h}" font-family="sans-serif" font-size="12">',
           f'<rect width="{total_w}" height="{total_h}" fill="white"/>']

    def panel(y0, title, series, get, limit_of, scale_max):
        svg.append(f'<text x="10" y="{y0 + 22}" font-size="15" font-weight="bold">'
                   f'{html.escape(title)}</text>')
        lx = left
        for key, name in series:
            svg.append(f'<rect x="{lx}" y="{y0 + 34}" width="12" height="10" '
                       f'fill="{colors[key]}"/>')
            svg.append(f'<text x="{lx + 16}" y="{y0 + 43}">{html.escape(name)}</text>')
            lx += 16 + 7 * len(name) + 20
        svg.append(f'<text x="{lx}" y="{y0 + 43}" fill="#333">| = target</text>')
        x = lambda v: left + width * min(v, scale_max) / scale_max  # noqa: E731
        step = 1 if scale_max <= 8 else 2
        v = 0
        while v <= scale_max + 1e-9:
            gx = x(v)
            svg.append(f'<line x1="{gx:.1f}" y1="{y0 + top - 8}" x2="{gx:.1f}" '
                       f'y2="{y0 + top + row_h * len(LABELS)}" stroke="#ddd"/>')
            svg.append(f'<text x="{gx:.1f}" y="{y0 + top + row_h * len(LABELS) + 16}" '
                       f'text-anchor="middle" fill="#555">{v:g}x</text>')
            v += step
        for i, label in enumerate(LABELS):
            ry = y0 + top + i * row_h
            svg.append(f'<text x="{left - 8}" y="{ry + row_h / 2}" text-anchor="end">'
                       f'{html.escape(label)}</text>')
            for j, (key, _) in enumerate(series):
                v = get(label, key)
                by = ry + 4 + j * (bar_h + gap)
                if v is None:
                    continue
                svg.append(f'<rect x="{left}" y="{by}" width="{x(v) - left:.1f}" '
                           f'height="{bar_h}" fill="{colors[key]}"/>')
                clip = "+" if v > scale_max else ""
                digits = 3 if key == "paired" else 2
                svg.append(f'<text x="{x(v) + 4:.1f}" y="{by + bar_h - 1}" font-size="10">'
                           f'{v:.{digits}f}x{clip}</text>')
                lim = limit_of(label, key)
                if lim is not None:
                    svg.append(f'<line x1="{x(lim):.1f}" y1="{by - 1}" x2="{x(lim):.1f}" '
                               f'y2="{by + bar_h + 1}" stroke="black" stroke-width="2"/>')

    def speed(label, key):
        return ratio(ir(cg, label, key.split("/")[0]), ir(cg, label, "KORVAX"))

    def speed_limit(label, key):
        need = SPEEDUP_TARGETS.get(method_of(label))
        return need[0 if key == "plain/K" else 1] if need else 1.0

    def vs_floor(label, key):
        if key == "paired":
            row = (paired or {}).get("rows", {}).get(label)
            return row["median_ratio"] if row else None
        return ratio(ir(cg, label, "KORVAX"), ir(cg, label, "floor"))

    def floor_lim(label, key):
        return PAIRED_TARGETS.get(label) if key == "paired" else FLOOR_TARGETS.get(label)

    top_max = max([v for label in LABELS for k in ("plain/K", "cython/K")
                   if (v := speed(label, k)) is not None] + [5.0])
    panel(0, "KORVAX speed-up over the Python peers, instructions (higher is better)",
          [("plain/K", "plain / KORVAX"), ("cython/K", "Cython / KORVAX")],
          speed, speed_limit, float(min(int(top_max) + 1, 14)))
    bottom_max = max([v for label in LABELS for k in ("K/floor", "paired")
                      if (v := vs_floor(label, k)) is not None] + [2.0])
    panel(panel_h, "KORVAX / floor (lower is better)",
          [("K/floor", "null sink, instructions"), ("paired", "real socket, paired time")],
          vs_floor, floor_lim, float(int(bottom_max) + 1))
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


# --- document ----------------------------------------------------------------

def table(header, body):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in body]
    return "\n".join(lines)


def code(label):
    return f"`{label}`"


def document(args, data, meta, rows, res):
    cg, cg313, paired = res["callgrind"], res["callgrind313"], res["paired"]
    heap, tp, bd = res["heap"], res["throughput"], res["breakdown"]
    m = machine()
    py = meta.get("python_version") or (cg or {}).get("python") or sys.version.split()[0]
    out = ["# Performance", "",
           "Generated by `bench/report.py` from the results of one `./dev bench` run; "
           "regenerate with the same command. Every number below was measured in that run.",
           "", "## Setup", "",
           f"- Machine: {m['cpu']}, {m['cores']} cores; {m['os']}",
           f"- Python: CPython {py}"
           + (f", {meta['python_compiler']}" if meta.get("python_compiler") else "")
           + (f"; CPython {cg313['python']} for the 3.13 table" if cg313 else ""),
           f"- Module measured: `{meta.get('korvax_module', '?')}`",
           f"- Command: `{args.command}`",
           f"- Timed suite: `{args.suite_command}` (pyperf {meta.get('perf_version', '?')})",
           "",
           "Peers: **KORVAX** (the extension), **plain** (`bench/peers/plain.py`, the same "
           "handle in plain Python as a careful hand-writer writes it: constant texts as bytes "
           "literals, formatted ones encoded with the default codec; the targets are judged "
           "against it), **naive** (`bench/peers/naive.py`, the same as a first draft writes "
           "it, with every text a str encoded per call; in the instruction table only), "
           "**Cython** (plain.py compiled by `cythonize -i -3`), "
           "and the **floor**: `sink.sendto(b, a)` from Python with the datagram already built, "
           "as many sends per call as the command makes (two for `LeftClick2()`).",
           "",
           "Sinks: **null** replaces `h.sock` with `types.SimpleNamespace(sendto=operator.is_)`, "
           "a C builtin that does no I/O, so what is counted is building the datagram and "
           "reaching `sendto`; **specialisable** is an instance of a plain Python class whose "
           "instance attribute `sendto` is that same builtin, so that the floor's "
           "`sink.sendto(b, a)` specialises; **real** keeps the handle's UDP socket.",
           "",
           "The targets are judged on instruction counts (callgrind), which do not depend "
           "on how busy the machine is, and on the paired real-socket ratios; the pyperf "
           "nanoseconds stand beside them. The machine was shared and busy during the run.",
           ""]
    later = res["later"]
    checks = targets(cg, paired, cg313, heap, later)
    met = sum(1 for c in checks if c["ok"])
    missed = [c for c in checks if c["ok"] is False]
    unmeasured = [c for c in checks if c["ok"] is None]
    kinds = [k for k in KINDS if any(c["kind"] == k for c in checks)]
    body = []
    for label in LABELS:
        cells = {c["kind"]: (f"{c['text']} ({c['limit']}) "
                             f"{'not measured' if c['ok'] is None else verdict(c['ok'])}")
                 for c in checks if c["label"] == label}
        body.append([code(label)] + [cells.get(k, "") for k in kinds])
    out += ["## Targets", "",
            f"{met} of {len(checks)} met on this build, {len(missed)} missed"
            + (f", {len(unmeasured)} not measured" if unmeasured else "") + ". "
            "Ir is callgrind's count of instructions per call on CPython 3.12, null sink. "
            "The two KORVAX Ir columns are KORVAX's own count per call on 3.12 and on 3.13, "
            "the loop's share included (the instruction tables below), against a fixed "
            f"limit on 3.12 and {COUNT_313_SLACK:g} times that limit on 3.13. "
            "Rows without a KORVAX/floor limit are reported below without one; "
            "`LeftClick2()` is counted against two sends. The real-socket column gives the "
            "median of the paired blocks with its 95% interval (across all runs), and is "
            "met only when the whole interval lies at or under the limit.", "",
            table(["call"] + kinds, body), ""]
    out += missed_reasons(missed, cg, paired, cg313, bd, later)
    out += ["![KORVAX against its peers and the floor](performance.svg)", ""]
    out += instructions_section(cg, rows)
    out += specialisable_section(cg)
    out += paired_section(paired, rows)
    out += section_313(cg, cg313)
    out += versions_section(cg, cg313, later)
    out += breakdown_section(bd, cg)
    out += ns_section(data, rows)
    out += ["## Heap (tracemalloc, null sink)", ""]
    if heap:
        body = [[code(label), f"{r['before']:,}", f"{r['after']:,}", f"{r['growth']:,}",
                 f"{r['peak_above_start']:,}"] for label, r in heap["rows"].items()]
        grown = [label for label, r in heap["rows"].items() if r["growth"]]
        out += [f"`bench/heap.py`: traced bytes before and after {heap['calls']:,} KORVAX "
                f"calls per command, after {heap['warm_up_calls']:,} warm-up calls. Growth is "
                f"after − before less the reading's own objects (a zero-call reading, "
                f"{next(iter(heap['rows'].values()))['reading_overhead']} bytes); peak is the "
                f"traced peak above the start.", "",
                table(["call", "before", "after", "growth", "peak"], body), "",
                "Zero growth for every command: met." if not grown else
                f"Growth for {', '.join(grown)}: **missed**.", ""]
    else:
        out += ["Not measured in this run (`bench/results/heap.json` missing).", ""]
    out += ["## Throughput (real socket, 127.0.0.1)", ""]
    if tp:
        body = [[r["peer"], r["threads"], f"{r['per_second']:,.0f}",
                 ", ".join(f"{x['per_second']:,.0f}" for x in r["rounds"])] for r in tp["rows"]]
        out += [f"`bench/throughput.py`: `{tp['command']}` calls per second on one handle "
                f"(threads share it), {tp['seconds']:g} s per run, median of {tp['rounds']} "
                f"interleaved rounds; the receiver is a bound socket that is never read. The "
                f"floor sends the prebuilt datagram with `sock.sendto`.", "",
                table(["peer", "threads", "calls/s (median)", "rounds"], body), ""]
    else:
        out += ["Not measured in this run (`bench/results/throughput.json` missing).", ""]
    return "\n".join(out)


def instructions_section(cg, rows):
    out = ["## Instructions per call, CPython 3.12 (callgrind, null sink)", ""]
    if not cg:
        return out + ["Not measured in this run (`bench/results/callgrind.json` missing).", ""]
    body = []
    for label in LABELS:
        k = ir(cg, label, "KORVAX")
        ns = rows.get(("null", label), {})
        body.append([code(label)] + [fmt_ir(ir(cg, label, p))
                                     for p in ("KORVAX", "plain", "naive", "cython", "floor")]
                    + [fmt_x(ratio(ir(cg, label, "plain"), k)),
                       fmt_x(ratio(ir(cg, label, "naive"), k)),
                       fmt_x(ratio(ir(cg, label, "cython"), k)),
                       fmt_x(ratio(k, ir(cg, label, "floor"))),
                       fmt_x(ns.get("plain/K")), fmt_x(ns.get("cython/K")),
                       fmt_x(ns.get("K/floor"))])
    out += [f"`bench/callgrind.py`, CPython {cg.get('python', '?')}, {cg['valgrind']}: each "
            f"peer in one process under callgrind, counters dumped between phases; per call = "
            f"the difference of two loop lengths over the {cg['calls_differenced']:,} calls "
            f"between them, so start-up cancels. The last three columns are the same ratios "
            f"from the timed suite's nanoseconds (null sink).", "",
            table(["call", "KORVAX", "plain", "naive", "Cython", "floor", "plain/KORVAX",
                   "naive/KORVAX", "Cython/KORVAX", "KORVAX/floor", "plain/KORVAX, ns",
                   "Cython/KORVAX, ns", "KORVAX/floor, ns"], body), ""]
    return out


def loop_body(cg, peer, label="LeftClick()"):
    names = (cg or {}).get("specialised", {}).get(peer, {}).get(label)
    return ", ".join(f"`{n}`" for n in names) if names else "not recorded"


def specialisable_section(cg):
    out = ["## The floor with a sink the interpreter specialises, and a real socket", ""]
    if not cg or "floor-spec" not in cg["peers"]:
        return out + ["Not measured in this run.", ""]
    body = []
    for label in LABELS:
        k, f = ir(cg, label, "KORVAX"), ir(cg, label, "floor")
        ks, fs = ir(cg, label, "KORVAX-spec"), ir(cg, label, "floor-spec")
        kr, fr = ir(cg, label, "KORVAX-real"), ir(cg, label, "floor-real")
        body.append([code(label), fmt_ir(ks), fmt_ir(fs), fmt_x(ratio(ks, fs)),
                     fmt_ir(kr), fmt_ir(fr), fmt_x(ratio(kr, fr)),
                     fmt_ir(None if None in (k, f) else k - f),
                     fmt_ir(None if None in (ks, fs) else ks - fs),
                     fmt_ir(None if None in (kr, fr) else kr - fr)])
    lc = "LeftClick()"
    f, fs = ir(cg, lc, "floor"), ir(cg, lc, "floor-spec")
    k, ks = ir(cg, lc, "KORVAX"), ir(cg, lc, "KORVAX-spec")
    out += ["The same callgrind runs, with KORVAX and the floor also on the specialisable "
            "sink (`h.sock` is that object) and on a real UDP socket sending to a closed port "
            "on 127.0.0.1. Callgrind counts only the process's own instructions, so the "
            "real-socket columns leave out the kernel's work for the datagram, which both "
            "sides share. The last three columns are KORVAX − floor in instructions.", "",
            table(["call", "KORVAX, spec. sink", "floor, spec. sink", "ratio",
                   "KORVAX, real", "floor, real", "ratio", "extra, null", "extra, spec.",
                   "extra, real"], body), "",
            f"What the interpreter made of each timed loop (`LeftClick()`, its specialised "
            f"instructions): floor on the null sink {loop_body(cg, 'floor')}; floor on the "
            f"specialisable sink {loop_body(cg, 'floor-spec')}; floor on the real socket "
            f"{loop_body(cg, 'floor-real')}; KORVAX {loop_body(cg, 'KORVAX')}.", ""]
    if None not in (f, fs, k, ks):
        out += [f"On the null sink the floor's attribute load stays unspecialised "
                f"(`SimpleNamespace` keeps a dict of its own): of its {f:,.0f} instructions "
                f"for `LeftClick()`, {f - fs:,.0f} go away when the interpreter can "
                f"specialise the load, leaving {fs:,.0f}. KORVAX reads `sock`, `sendto` "
                f"and `broadcast_addr` itself and calls `sendto` from C, so the kind of sink "
                f"hardly moves it ({k:,.0f} against {ks:,.0f}): against the specialised "
                f"floor it takes {ks / fs:.2f}x. That gap, {ks - fs:,.0f} instructions, is "
                f"the generic call into the module and the module's own work. On the real "
                f"socket, whose `sendto` the interpreter loads specialised, the gap is "
                f"{ir(cg, lc, 'KORVAX-real') - ir(cg, lc, 'floor-real'):,.0f} (last "
                f"column); that is what the paired blocks below measure in time.", ""]
    return out


def paired_section(paired, rows):
    out = ["## Real socket, paired and interleaved", ""]
    if not paired:
        return out + ["Not measured in this run (`bench/results/paired.json` missing).", ""]
    body = []
    runs = paired.get("runs", 1)
    for label in LABELS:
        r = paired["rows"].get(label)
        if not r:
            continue
        lim = r.get("target")
        low, high = r.get("spread", [r["median_ratio"]] * 2)
        body.append([code(label), fmt_ns(r["median_ns"]["KORVAX"]),
                     fmt_ns(r["median_ns"]["floor"]),
                     fmt_ns(r["median_ns"]["KORVAX"] - r["median_ns"]["floor"]),
                     f"{r['median_ratio']:.3f}x",
                     f"{low:.3f}x – {high:.3f}x",
                     f"[{r['ci_low']:.3f}x, {r['ci_high']:.3f}x]",
                     f"{r['blocks_korvax_faster']} of {paired['blocks'] * runs}",
                     "–" if lim is None else
                     f"≤ {lim:g}x {verdict(paired_met(r['ci_high'], lim))}"])
    cov = min(r["ci_coverage"] for r in paired["rows"].values())
    ranks = next(iter(paired["rows"].values()))["ci_ranks"]
    out += [f"`bench/paired.py`: {runs} run{'s' if runs != 1 else ''}, each in a process "
            f"of its own, the handle's own UDP socket sending to a "
            f"port on 127.0.0.1 that nothing listens on; the floor is `sock.sendto(b, a)` "
            f"with the same socket and the prebuilt datagram. {paired['blocks']} blocks per "
            f"command in each run, the commands in a fresh random order each round; a block "
            f"times KORVAX and the floor in random order, "
            f"{paired['calls_per_half_block']:,} calls each ({paired['loops_per_half_block']} "
            f"loop iterations of {paired['unrolled_calls']} "
            f"unrolled calls), and keeps the ratio of the two times. Load that comes and goes "
            f"hits both halves of a block alike and cancels in the ratio. The interval is "
            f"distribution-free: the sorted ratios at ranks {ranks[0]} and {ranks[1]} "
            f"(n/2 ∓ 1.96·√n/2), which hold the median with probability {100 * cov:.1f}% "
            f"or more. OSError from a send: {paired['oserrors']}. The median ratio and the "
            f"time columns are the medians of the runs' medians (time in ns per call; the "
            f"KORVAX − floor column is their difference); \"between runs\" is the lowest "
            f"and the highest run's median, and the interval reaches from the lowest run's "
            f"low end to the highest run's high end. A target is met only when that whole "
            f"interval lies at or under it, so a median under the limit with an interval "
            f"across it is a miss.", "",
            table(["call", "KORVAX ns", "floor ns", "KORVAX − floor", "median ratio",
                   "between runs", "95% interval", "blocks KORVAX faster", "target"], body),
            ""]
    for label, r in paired["rows"].items():
        lim = r.get("target")
        if lim is None:
            continue
        where = ("wholly at or below" if r["ci_high"] <= lim else
                 "wholly above" if r["ci_low"] > lim else "on both sides of")
        out += [f"{code(label)}: the 95% interval lies {where} the {lim:g}x limit.", ""]
    spreads = [rows["real", label]["sd"]["floor"] / rows["real", label]["ns"]["floor"]
               for label in LABELS
               if rows.get(("real", label), {}).get("ns", {}).get("floor")]
    widths = [(r["ci_high"] - r["ci_low"]) / 2 for r in paired["rows"].values()]
    text = ("Why paired: pyperf's `--fast` medians of separate runs cannot resolve a 2% "
            "difference on this machine, because the load moves between the runs.")
    if spreads:
        text += (f" In this run's timed suite the real-socket floor alone has a relative "
                 f"standard deviation of {100 * statistics.median(spreads):.1f}% at the "
                 f"median of its rows and {100 * max(spreads):.1f}% at worst, while the "
                 f"paired intervals are ±{100 * statistics.median(widths):.2f}% wide at the "
                 f"median.")
    return out + [text, ""]


def section_313(cg, cg313):
    out = ["## CPython 3.13 (callgrind, null sink)", ""]
    if not cg313:
        return out + ["Not measured in this run: no CPython 3.13 was found "
                      "(`bench/results/callgrind-3.13.json` missing).", ""]
    body, behind = [], []
    for label in LABELS:
        k = ir(cg313, label, "KORVAX")
        p, c, f = (ir(cg313, label, x) for x in ("plain", "cython", "floor"))
        ahead = None not in (k, p, c) and k < p and k < c
        if not ahead:
            behind.append(label)
        body.append([code(label), fmt_ir(k), fmt_ir(p), fmt_ir(c), fmt_ir(f),
                     fmt_ir(ir(cg313, label, "floor-spec")), fmt_x(ratio(p, k)),
                     fmt_x(ratio(c, k)), fmt_x(ratio(k, f)), fmt_x(ratio(k, ir(cg, label,
                                                                                "KORVAX")))])
    out += [f"The same `bench/callgrind.py` run by CPython {cg313['python']}, "
            f"{cg313['valgrind']}, with the module and the Cython peer built for 3.13. The "
            f"last column is KORVAX's count on 3.13 over its count on 3.12.", "",
            table(["call", "KORVAX", "plain", "Cython", "floor", "floor, spec. sink",
                   "plain/KORVAX", "Cython/KORVAX", "KORVAX/floor", "3.13/3.12"], body), ""]
    if behind:
        out += [f"Every command ahead of both peers on 3.13: **missed** for "
                f"{', '.join(code(x) for x in behind)}.", ""]
    else:
        closest = min(LABELS, key=lambda x: min(ir(cg313, x, "plain"), ir(cg313, x, "cython"))
                      / ir(cg313, x, "KORVAX"))
        k = ir(cg313, closest, "KORVAX")
        peer = min(("plain", "cython"), key=lambda p: ir(cg313, closest, p))
        out += [f"Every command ahead of both peers on 3.13: met. The closest is "
                f"{code(closest)}: KORVAX {k:,.0f} against {peer} "
                f"{ir(cg313, closest, peer):,.0f} instructions.", ""]
    lc = "LeftClick()"
    k12, k13 = ir(cg, lc, "KORVAX"), ir(cg313, lc, "KORVAX")
    if None not in (k12, k13):
        out += [f"On 3.13 the module reads the handle's attributes in place too (3.13's "
                f"own layout of the inline values), but the dict-version cache is off, "
                f"because from 3.13 on an attribute store can change the values without a "
                f"new dict version: the sink's `sendto`, an instance attribute of a "
                f"`SimpleNamespace`, is looked up by the interpreter at every send. For "
                f"`LeftClick()` that is {k13:,.0f} instructions against {k12:,.0f} on "
                f"3.12, with the floor at {ir(cg313, lc, 'floor'):,.0f} and "
                f"{ir(cg, lc, 'floor'):,.0f}.", ""]
    return out


def versions_section(cg, cg313, later):
    out = ["## CPython 3.12 to 3.15 side by side (callgrind, null sink)", ""]
    runs = [("3.12", cg), ("3.13", cg313)] + [(v, later.get(v)) for v in LATER]
    missing = [v for v, run in runs if not run]
    body = []
    for label in LABELS:
        row = [code(label)]
        for _, run in runs:
            k, f = ir(run, label, "KORVAX"), ir(run, label, "floor")
            row.append("–" if None in (k, f) else f"{k:,.0f} / {f:,.0f} = {k / f:.2f}x")
        for v in LATER:
            r = later_ratio(cg, later, v, label)
            row.append("–" if r is None else f"{r:.3f}")
        body.append(row)
    names = ", ".join(f"CPython {run['python']}" for _, run in runs if run)
    out += [f"KORVAX and floor instructions per call and their ratio on each version "
            f"({names}), each from `bench/callgrind.py` run by that interpreter with the "
            f"module built for it; 3.14 and 3.15 are Debian unstable's, in the root that "
            f"`./dev sid-root` makes. The last columns are each later version's "
            f"KORVAX/floor over 3.12's: the target is at most {LATER_LIMIT:g} for "
            f"{' and '.join(code(x) for x in LATER_TARGETS)}.", "",
            table(["call"] + [f"{v}: KORVAX / floor" for v, _ in runs]
                  + [f"{v}/3.12" for v in LATER], body), ""]
    if missing:
        out += [f"Not measured in this run: {', '.join(missing)}.", ""]
    lc = "LeftClick()"
    forms = [(v, run["specialised"]["KORVAX"].get(lc), run["specialised"]["floor"].get(lc))
             for v, run in runs if run and "specialised" in run]
    if forms:
        out += ["What each interpreter made of the two loops' calls (`LeftClick()`, KORVAX; "
                "floor): " + "; ".join(f"{v}: {' '.join(k or [])}; {' '.join(f or [])}"
                                      for v, k, f in forms)
                + ". The command's call stays the generic `CALL` on every version (a function "
                  "whose vectorcall is replaced is never inlined), while the floor's becomes "
                  "the specialised builtin call, so a version whose generic call costs more "
                  "moves KORVAX/floor by that much.", ""]
    return out


def missed_reasons(missed, cg, paired, cg313, bd, later):
    """One paragraph per missed target, from this run's own figures."""
    out = []
    for c in missed:
        label, kind = c["label"], c["kind"]
        k = ir(cg, label, "KORVAX")
        if kind in (KIND_COUNT, KIND_COUNT_313):
            (lim, shown), v = count_limit(label, kind), c["value"]
            version = "3.12" if kind == KIND_COUNT else "3.13"
            text = (f"Missed, {code(label)}'s instruction count on {version}: KORVAX "
                    f"{v:,.1f} instructions a call, the loop's share included, against a "
                    f"limit of {shown}: {v - lim:,.1f} over.")
            if kind == KIND_COUNT_313 and k is not None:
                text += f" On 3.12 it takes {k:,.1f}."
            out.append(text)
        elif kind == KIND_FLOOR:
            f = ir(cg, label, "floor")
            lim = FLOOR_TARGETS[label]
            text = (f"Missed, {code(label)} against the floor: KORVAX {k:,.0f} "
                    f"instructions, the floor {f:,.0f}; {lim:g}x would allow "
                    f"{lim * f:,.0f}, {k - lim * f:,.0f} fewer than measured.")
            per = (bd or {}).get("per_call", {})
            if label in per.get("KORVAX", {}):
                kb, fb = per["KORVAX"][label], per["floor"][label]
                diffs = sorted(((kb[g] - fb.get(g, 0), g) for g in kb), reverse=True)[:3]
                text += (" The largest shares of the difference (breakdown below): "
                         + "; ".join(f"{g} {d:+,}" for d, g in diffs) + ".")
            out.append(text)
        elif kind in (KIND_PLAIN, KIND_CYTHON):
            peer = "plain" if kind == KIND_PLAIN else "cython"
            p = ir(cg, label, peer)
            need = SPEEDUP_TARGETS.get(method_of(label), (1.0, 1.0))[peer == "cython"]
            out.append(f"Missed, {code(label)} against {peer}: {p / k:.2f}x; {peer} takes "
                       f"{p:,.0f} instructions a call, KORVAX {k:,.0f}; {need:g}x would need "
                       f"{p / need:,.0f} or fewer.")
        elif kind == KIND_PAIRED:
            r = paired["rows"][label]
            kn, fn = r["median_ns"]["KORVAX"], r["median_ns"]["floor"]
            lim = r["target"]
            resolved = ("the whole interval lies above the limit, so the miss is "
                        "resolved, not noise" if r["ci_low"] > lim else
                        "the interval reaches across the limit, so these runs do not show "
                        "the target met")
            low, high = r.get("spread", [r["median_ratio"]] * 2)
            text = (f"Missed, {code(label)} on the real socket: the paired median is "
                    f"{r['median_ratio']:.3f}x ({low:.3f}x to {high:.3f}x between runs), "
                    f"interval [{r['ci_low']:.3f}x, "
                    f"{r['ci_high']:.3f}x]; {resolved}. A send costs "
                    f"the floor {fn:,.0f} ns here (the kernel's path to a closed port "
                    f"included); {lim:g}x leaves {(lim - 1) * fn:,.0f} ns for KORVAX's "
                    f"work over the floor's, and the blocks measure {kn - fn:,.0f} ns.")
            kr, fr = ir(cg, label, "KORVAX-real"), ir(cg, label, "floor-real")
            ks, fs = ir(cg, label, "KORVAX-spec"), ir(cg, label, "floor-spec")
            if None not in (kr, fr):
                text += (f" Callgrind on the same real socket counts {kr - fr:,.0f} "
                         f"instructions more for KORVAX than for the floor in the process "
                         f"itself ({kr:,.0f} against {fr:,.0f}); on the null sink the "
                         f"difference is {k - ir(cg, label, 'floor'):,.0f}, because there "
                         f"the floor's own attribute load is unspecialised")
                if None not in (ks, fs):
                    text += (f" (on the specialisable sink KORVAX is {ks - fs:,.0f} "
                             f"above the floor)")
                text += (". The real socket's floor loads `sock.sendto` specialised, so "
                         "the gap there is the generic call into the module, the argument "
                         "binding and rendering, and the module's own look-ups, as measured "
                         "in the sections below.")
            out.append(text)
        elif kind == KIND_313:
            k13 = ir(cg313, label, "KORVAX")
            out.append(f"Missed, {code(label)} on 3.13: KORVAX {k13:,.0f} instructions, "
                       f"plain {ir(cg313, label, 'plain'):,.0f}, Cython "
                       f"{ir(cg313, label, 'cython'):,.0f}.")
        elif kind == KIND_LATER:
            text = (f"Missed, {code(label)} on a later version: its KORVAX/floor over "
                    f"3.12's is {c['text']} (3.14 / 3.15).")
            tables = [("3.12", cg)] + [(v, later.get(v)) for v in LATER]
            counts = [(v, ir(t, label, "KORVAX"), ir(t, label, "floor")) for v, t in tables]
            if all(kv is not None and fv is not None for _, kv, fv in counts):
                text += (" KORVAX takes " + " / ".join(f"{kv:,.0f}" for _, kv, _ in counts)
                         + " instructions a call and the floor "
                         + " / ".join(f"{fv:,.0f}" for _, _, fv in counts)
                         + " (" + " / ".join(v for v, _, _ in counts) + "). "
                         "The command's own call stays the interpreter's generic CALL on "
                         "every version, while the floor's is specialised (see the versions "
                         "section): where a version's generic call costs more, the ratio "
                         "moves by that much, and a cheaper command on 3.12 moves it further.")
            out.append(text)
        elif kind == KIND_HEAP:
            out.append(f"Missed, {code(label)}: the heap grew by {c['value']:,} bytes over "
                       f"the measured calls.")
    return [p for para in out for p in (para, "")]


def breakdown_section(bd, cg):
    out = ["## Where a call's instructions go (callgrind, null sink)", ""]
    if not bd:
        return out + ["Not measured in this run (`bench/results/breakdown.json` missing).", ""]
    groups, per_call = bd["groups"], bd["per_call"]
    labels = list(per_call["KORVAX"])
    head = ["where"] + [f"`{label}` KORVAX" for label in labels] + ["floor"]
    body = []
    for g in groups:
        body.append([g] + [f"{per_call['KORVAX'][label][g]:,}" for label in labels]
                    + [f"{per_call['floor'][labels[0]][g]:,}"])
    body.append(["**total**"]
                + [f"**{sum(per_call['KORVAX'][label].values()):,}**" for label in labels]
                + [f"**{sum(per_call['floor'][labels[0]].values()):,}**"])
    out += ["`bench/breakdown.py`: each call in a loop under callgrind at two loop lengths; "
            "the difference per call, sorted by where the instructions ran (\"other\" is "
            "mostly the interpreter's inlined helpers and libc).", "",
            table(head, body), ""]
    k, fl = per_call["KORVAX"], per_call["floor"][labels[0]]
    base = labels[0]
    lines = []
    for label in labels:
        total, ftotal = sum(k[label].values()), sum(fl.values())
        diffs = sorted(((k[label][g] - fl.get(g, 0), g) for g in groups), reverse=True)
        above = [f"{g} {d:+,}" for d, g in diffs if d > 0][:2]
        below = [f"{g} {d:+,}" for d, g in reversed(diffs) if d < 0][:2]
        lines.append(f"- {code(label)}: {total:,} against the floor's {ftotal:,} "
                     f"({total - ftotal:+,}); most above the floor: "
                     + (", ".join(above) or "none")
                     + "; most below it: " + (", ".join(below) or "none") + ".")
    alloc = {label: k[label]["bytes allocation"] - k[base]["bytes allocation"]
             for label in labels[1:]}
    out += ["How the send path keeps close to the floor. A command with values reuses its "
            "datagram's bytes object once the object's reference count is back to one after "
            "`sendto` (a sink that keeps the object holds a reference, and the next call "
            "gets a new one); the handle's attributes are read in place, without "
            "materialising its dict, so the caller's `h.M` stays "
            f"specialised (the timed loop's instructions on 3.12: {loop_body(cg, 'KORVAX')}); "
            "a `METH_FASTCALL` `sendto` is entered directly; a positional call with the right "
            "count binds the argument vector as it is; compact ints are written straight "
            "into the buffer. Per command, from the table:", ""]
    out += lines + [""]
    helpers = "runtime attribute and dict helpers"
    text = (f"The floor's {fl.get(helpers, 0):,} in the {helpers} row is its own "
            f"`sink.sendto` look-up, unspecialised on the null sink (see the specialisable "
            f"sink above). The module-code row is the rendering and the look-ups; the "
            f"interpreter rows include the generic call into the module, which the "
            f"interpreter does not specialise for an extension's own callable type.")
    if alloc:
        text += (f" Allocator instructions above {code(base)}, which sends a constant: "
                 + ", ".join(f"{code(label)} {d:+,}" for label, d in alloc.items()) + ".")
    out += [text, ""]
    return out


def ns_section(data, rows):
    out = []
    if not data:
        return ["## Timed suite (pyperf)", "",
                "Not measured in this run (`bench/results/suite.json` missing).", ""]
    out += ["## Timed suite (pyperf): nanoseconds", "",
            f"Each benchmark runs in its own processes under pyperf (calibration, warm-up); "
            f"each loop iteration holds {UNROLL} unrolled calls. Figures are the median over "
            f"all values in ns per command call, ± the standard deviation. Before timing, the "
            f"suite checks that every peer sends byte-identical datagrams through a recording "
            f"sink. The real socket here aims `broadcast_addr` at a bound socket on 127.0.0.1 "
            f"that is never read (its buffer full, the kernel drops the datagrams).", ""]
    spreads = sorted(d["stdev"] / d["median"] for d in data.values() if d["median"])
    if spreads:
        out += [f"Spread in this run: the relative standard deviation of a benchmark is "
                f"{100 * statistics.median(spreads):.0f}% at the median, "
                f"{100 * spreads[-1]:.0f}% at worst. Differences below it are not meaningful "
                f"here; the instruction counts and the paired ratios above are the figures "
                f"the targets use.", ""]
    for sink in SINKS:
        title = "Null sink" if sink == "null" else "Real socket (127.0.0.1)"
        out += [f"### {title}: ns per call", ""]
        body = []
        for label in LABELS:
            r = rows[sink, label]
            cells = [code(label)]
            for peer in PEERS:
                v, sd = r["ns"][peer], r["sd"][peer]
                cells.append("–" if v is None else f"{fmt_ns(v)} ± {fmt_ns(sd)}")
            cells += [fmt_x(r["plain/K"]), fmt_x(r["cython/K"]), fmt_x(r["K/floor"])]
            body.append(cells)
        out += [table(["call", "KORVAX", "plain", "Cython", "floor",
                       "plain/KORVAX", "Cython/KORVAX", "KORVAX/floor"], body), ""]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", default=str(RESULTS),
                        help="the folder of the results (default: bench/results)")
    parser.add_argument("--suite", help="pyperf's results (default: suite.json there)")
    parser.add_argument("--command", default="./dev bench")
    parser.add_argument("--suite-command",
                        default=".venv/bin/python bench/suite.py --fast"
                        " -o bench/results/suite.json")
    parser.add_argument("--docs", default=str(DOCS))
    args = parser.parse_args()
    suite = Path(args.suite or Path(args.results) / "suite.json")
    data, meta = load_suite(suite) if suite.exists() else ({}, {})
    rows = compute(data)

    def load(name):
        return load_json(name, args.results)

    res = {"callgrind": load("callgrind.json"), "callgrind313": load("callgrind-3.13.json"),
           "later": {v: load(f"callgrind-{v}.json") for v in LATER},
           "paired": load("paired.json"), "heap": load("heap.json"),
           "throughput": load("throughput.json"), "breakdown": load("breakdown.json")}
    docs = Path(args.docs)
    docs.mkdir(parents=True, exist_ok=True)
    text = document(args, data, meta, rows, res)
    (docs / "performance.md").write_text(text, encoding="utf-8")
    (docs / "performance.svg").write_text(svg_chart(res["callgrind"], res["paired"]),
                                          encoding="utf-8")
    checks = targets(res["callgrind"], res["paired"], res["callgrind313"], res["heap"],
                     res["later"])
    print(f"wrote {docs / 'performance.md'} and performance.svg: "
          f"{sum(bool(c['ok']) for c in checks)} of {len(checks)} targets met")


if __name__ == "__main__":
    main()
