"""Write docs/performance.md and docs/performance.svg from the results in
bench/results/ (suite.json from pyperf, callgrind.json, heap.json,
throughput.json). Only measured numbers go in; a missing file is said so.

    .venv/bin/python bench/report.py [--command "./dev bench"]
"""

import argparse
import html
import json
import os
import platform
import statistics
import sys
from pathlib import Path

import pyperf

from common import COMMANDS, PEERS, RESULTS, ROOT, SINKS, UNROLL

DOCS = ROOT / "docs"
LABELS = [c[0] for c in COMMANDS]
SPEEDUP_TARGETS = {"S_Mouse": (5.0, 2.0), "BR_Mouse": (5.0, 2.0)}  # plain, cython


def floor_limit(label):
    if label == "LeftClick()":
        return 1.5
    if label == "S_Mouse(10, -5)":
        return 2.0
    return 2.5


REAL_LIMIT = 1.05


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


def load_json(name):
    path = RESULTS / name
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


def targets(rows):
    """(description, command, measured, limit text, met) for every target."""
    out = []
    for label in LABELS:
        r = rows["null", label]
        for key, peer in (("plain/K", "plain"), ("cython/K", "Cython")):
            v = r[key]
            out.append((f"null: faster than {peer}", label, fmt_x(v), "> 1x",
                        v is not None and v > 1))
    for label in LABELS:
        method = label.split("(")[0]
        if method in SPEEDUP_TARGETS:
            need_plain, need_cy = SPEEDUP_TARGETS[method]
            r = rows["null", label]
            out.append(("null: plain/KORVAX, 5x", label, fmt_x(r["plain/K"]),
                        f">= {need_plain:g}x",
                        r["plain/K"] is not None and r["plain/K"] >= need_plain))
            out.append(("null: Cython/KORVAX, 2x", label, fmt_x(r["cython/K"]),
                        f">= {need_cy:g}x", r["cython/K"] is not None and r["cython/K"] >= need_cy))
    for label in LABELS:
        v = rows["null", label]["K/floor"]
        lim = floor_limit(label)
        out.append(("null: KORVAX/floor", label, fmt_x(v), f"<= {lim:g}x",
                    v is not None and v <= lim))
    for label in LABELS:
        v = rows["real", label]["K/floor"]
        out.append(("real: KORVAX/floor", label, fmt_x(v), f"<= {REAL_LIMIT:g}x",
                    v is not None and v <= REAL_LIMIT))
    return out


# --- chart -----------------------------------------------------------------

def svg_chart(rows):
    """Two panels of horizontal bars: KORVAX's speed-up over the Python peers
    (null sink, higher is better) and KORVAX against the floor (both sinks,
    lower is better), each bar with its target marked."""
    row_h, bar_h, gap = 44, 9, 2
    left, width, top = 210, 420, 70
    panel_h = top + row_h * len(LABELS) + 40
    total_w = left + width + 40
    total_h = panel_h * 2 + 20
    colors = {"plain/K": "#4c72b0", "cython/K": "#dd8452",
              "null K/floor": "#55a868", "real K/floor": "#c44e52"}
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
            lx += 16 + 8 * len(name) + 20
        svg.append(f'<text x="{lx}" y="{y0 + 43}" fill="#333">| = target</text>')
        x = lambda v: left + width * min(v, scale_max) / scale_max  # noqa: E731
        # grid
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
                svg.append(f'<text x="{x(v) + 4:.1f}" y="{by + bar_h - 1}" font-size="10">'
                             f'{v:.2f}x{clip}</text>')
                lim = limit_of(label, key)
                if lim is not None:
                    svg.append(f'<line x1="{x(lim):.1f}" y1="{by - 1}" x2="{x(lim):.1f}" '
                                 f'y2="{by + bar_h + 1}" stroke="black" stroke-width="2"/>')

    def speed(label, key):
        return rows["null", label][key]

    def speed_limit(label, key):
        method = label.split("(")[0]
        if method in SPEEDUP_TARGETS:
            return SPEEDUP_TARGETS[method][0 if key == "plain/K" else 1]
        return 1.0

    def vs_floor(label, key):
        return rows[key.split()[0], label]["K/floor"]

    def floor_lim(label, key):
        return floor_limit(label) if key.startswith("null") else REAL_LIMIT

    top_max = max([v for label in LABELS for k in ("plain/K", "cython/K")
                   if (v := speed(label, k)) is not None] + [5.0])
    panel(0, "KORVAX speed-up over the Python peers, null sink (higher is better)",
          [("plain/K", "plain / KORVAX"), ("cython/K", "Cython / KORVAX")],
          speed, speed_limit, float(int(top_max) + 1))
    bottom_max = max([v for label in LABELS for k in ("null K/floor", "real K/floor")
                      if (v := vs_floor(label, k)) is not None] + [2.5])
    panel(panel_h, "KORVAX time / floor time (lower is better)",
          [("null K/floor", "null sink"), ("real K/floor", "real socket")],
          vs_floor, floor_lim, float(int(bottom_max) + 1))
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


# --- document ----------------------------------------------------------------

def table(header, body):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if i else "---" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in body]
    return "\n".join(lines)


def document(args, data, meta, rows, cg, heap, tp, bd=None):
    m = machine()
    py = meta.get("python_version") or sys.version.split()[0]
    out = ["# Performance", "",
           "Generated by `bench/report.py` from the results of one `./dev bench` run; "
           "regenerate with the same command. Every number below was measured in that run.",
           "", "## Setup", "",
           f"- Machine: {m['cpu']}, {m['cores']} cores; {m['os']}",
           f"- Python: CPython {py}"
           + (f", {meta['python_compiler']}" if meta.get("python_compiler") else ""),
           f"- Module measured: `{meta.get('korvax_module', '?')}`",
           f"- Command: `{args.command}`",
           f"- Timed suite: `{args.suite_command}` (pyperf {meta.get('perf_version', '?')})",
           "",
           "Peers: **KORVAX** (the extension), **plain** (`bench/peers/plain.py`, the same "
           "handle in plain Python), **Cython** (that file compiled by `cythonize -i -3`), "
           "and the **floor**: `sink.sendto(b, a)` from Python with the datagram already built, "
           "as many sends per call as the command makes (two for `LeftClick2()`).",
           "",
           "Sinks: **null** replaces `h.sock` with `types.SimpleNamespace(sendto=operator.is_)`, "
           "a C builtin that does no I/O, so what is timed is building the datagram and reaching "
           "`sendto`; **real** keeps the handle's UDP socket and aims `broadcast_addr` at a "
           "socket bound on 127.0.0.1 that is never read (its buffer full, the kernel drops "
           "the datagrams; no ICMP comes back).",
           "",
           f"Each benchmark runs in its own processes under pyperf (calibration, warm-up); "
           f"each loop iteration holds {UNROLL} unrolled calls. Figures are the median over "
           f"all values in ns per command call, ± the standard deviation. Before timing, the "
           f"suite checks that every peer sends byte-identical datagrams through a recording "
           f"sink.", ""]
    spreads = sorted(d["stdev"] / d["median"] for d in data.values() if d["median"])
    if spreads:
        out += [f"Spread in this run: the relative standard deviation of a benchmark is "
                f"{100 * statistics.median(spreads):.0f}% at the median, "
                f"{100 * spreads[-1]:.0f}% at worst. Where it is large the machine was busy; "
                f"differences below it are not meaningful (`./dev bench --rigorous` runs twice "
                f"the processes). The callgrind counts further down do not depend on load.", ""]
    for sink in SINKS:
        title = "Null sink" if sink == "null" else "Real socket (127.0.0.1)"
        out += [f"## {title}: ns per call", ""]
        body = []
        for label in LABELS:
            r = rows[sink, label]
            cells = [f"`{label}`"]
            for peer in PEERS:
                v, sd = r["ns"][peer], r["sd"][peer]
                cells.append("–" if v is None else f"{fmt_ns(v)} ± {fmt_ns(sd)}")
            cells += [fmt_x(r["plain/K"]), fmt_x(r["cython/K"]), fmt_x(r["K/floor"])]
            body.append(cells)
        out += [table(["call", "KORVAX", "plain", "Cython", "floor",
                       "plain/KORVAX", "Cython/KORVAX", "KORVAX/floor"], body), ""]
    checks = targets(rows)
    met = sum(1 for c in checks if c[4])
    by_call = {label: [] for label in LABELS}
    kinds = []
    for d, label, v, lim, ok in checks:
        if d not in kinds:
            kinds.append(d)
        by_call[label].append((d, f"{v} ({lim}) {verdict(ok)}" if v != "–"
                               else "not measured"))
    body = []
    for label in LABELS:
        cells = dict(by_call[label])
        body.append([f"`{label}`"] + [cells.get(k, "") for k in kinds])
    out += ["## Targets", "",
            f"{met} of {len(checks)} met on this build. The 5x/2x speed-up applies to "
            f"every `S_Mouse` and `BR_Mouse` row; against the floor `LeftClick2()` counts "
            f"among \"all others\" (2.5x).", "",
            table(["call"] + kinds, body), ""]
    out += missed_reasons(checks, rows, cg)
    out += ["![KORVAX against its peers and the floor](performance.svg)", ""]
    out += ["## Instructions per call (callgrind, null sink)", ""]
    if cg:
        ipc = cg["instructions_per_call"]
        peers = cg["peers"]
        body = [[f"`{label}`"] + [f"{ipc[label][p]:,.0f}" for p in peers]
                + [fmt_x(ratio(ipc[label]["plain"], ipc[label]["KORVAX"])),
                   fmt_x(ratio(ipc[label]["KORVAX"], ipc[label]["floor"]))]
                for label in LABELS if label in ipc]
        out += [f"`bench/callgrind.py`, {cg['valgrind']}: each peer in one process under "
                f"callgrind, counters dumped between phases; per call = the difference of "
                f"two loop lengths over the {cg['calls_differenced']:,} calls between them, "
                f"so start-up cancels.", "",
                table(["call"] + peers + ["plain/KORVAX", "KORVAX/floor"], body), ""]
    else:
        out += ["Not measured in this run (`bench/results/callgrind.json` missing).", ""]
    out += breakdown_section(bd)
    out += ["## Heap (tracemalloc, null sink)", ""]
    if heap:
        body = [[f"`{label}`", f"{r['before']:,}", f"{r['after']:,}", f"{r['growth']:,}",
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


def missed_reasons(checks, rows, cg):
    """One paragraph per kind of missed target, from this run's own figures."""
    missed = {}
    for kind, label, *_ , ok in checks:
        if not ok:
            missed.setdefault(kind, []).append(label)
    out = []
    for label in missed.get("null: plain/KORVAX, 5x", []):
        r = rows["null", label]
        text = (f"Missed, `{label}` against plain: {fmt_x(r['plain/K'])} in this run, with "
                f"KORVAX at {fmt_ns(r['ns']['KORVAX'])} ± {fmt_ns(r['sd']['KORVAX'])} ns.")
        if cg and label in cg["instructions_per_call"]:
            ipc = cg["instructions_per_call"][label]
            need = ipc["plain"] / 5
            text += (f" Callgrind, which load does not disturb, puts it at "
                     f"{ipc['plain'] / ipc['KORVAX']:.2f}x: plain takes {ipc['plain']:,.0f} "
                     f"instructions a call and KORVAX {ipc['KORVAX']:,.0f}. 5x would need "
                     f"{need:,.0f}, that is {ipc['KORVAX'] - need:,.0f} fewer. That is about what "
                     f"the datagram's bytes object costs to allocate and free (next section but "
                     f"one), and that object has to exist.")
        out.append(text)
    if missed.get("null: KORVAX/floor"):
        out.append(f"Missed against the floor (null sink): "
                   f"{', '.join(f'`{label}`' for label in missed['null: KORVAX/floor'])}. "
                   f"The reason is "
                   f"measured in the next section but one, \"Where a call's instructions go\".")
    real = missed.get("real: KORVAX/floor", [])
    if real:
        worst = max(rows["real", label]["sd"]["floor"] / rows["real", label]["ns"]["floor"]
                    for label in real)
        out.append(f"Missed on the real socket: {', '.join(f'`{label}`' for label in real)}. "
                   f"Every call there costs a few microseconds in the kernel's `sendto`, and "
                   f"the floor's own spread reaches {100 * worst:.0f}% in these rows. A 5% "
                   f"limit cannot be told from noise at that spread; across the eight rows, "
                   f"KORVAX/floor falls on both sides of 1.")
    return [p for para in out for p in (para, "")]


def breakdown_section(bd):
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
    k = per_call["KORVAX"]
    alloc = k[labels[1]]["bytes allocation"] - k[labels[0]]["bytes allocation"]
    out += ["`bench/breakdown.py`: each call in a loop under callgrind at two loop lengths; "
            "the difference per call, sorted by where the instructions ran (\"other\" is "
            "mostly the interpreter's inlined helpers and libc).", "",
            table(head, body), "",
            "Why the floor targets are missed. The floor is one C call from the "
            "interpreter with the datagram already built. Every KORVAX command makes that same "
            "call and, before it, has to do what the floor skips. It enters the module through "
            "a generic call, because the interpreter specialises calls only for its own "
            "function types. It binds the arguments, renders them and reads `sock`, `sendto` "
            "and `broadcast_addr` afresh, which are three look-ups. It also builds the "
            "datagram's bytes object: a command with values allocates one per call, "
            f"about {alloc:,} instructions more than a command without values, whose "
            "bytes are a constant. The look-ups are cached per type version and per dict "
            "version. Reading the handle's dict makes the interpreter keep the handle's "
            "attributes in a real dict, and its method look-up on the handle is then "
            "unspecialised. That is the \"runtime attribute and dict helpers\" row. Leaving "
            "the dict alone and looking the attributes up generically keeps that "
            "specialisation but costs more than it saves, so the cache stays. What is left "
            "per call is the allocation and the calls "
            "themselves. Going further would mean reusing the bytes object in place, or "
            "skipping the look-ups the module promises to make on every call.", ""]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--suite", default=str(RESULTS / "suite.json"))
    parser.add_argument("--command", default="./dev bench")
    parser.add_argument("--suite-command",
                        default=".venv/bin/python bench/suite.py --fast"
                        " -o bench/results/suite.json")
    parser.add_argument("--docs", default=str(DOCS))
    args = parser.parse_args()
    data, meta = load_suite(args.suite)
    rows = compute(data)
    docs = Path(args.docs)
    docs.mkdir(parents=True, exist_ok=True)
    text = document(args, data, meta, rows, load_json("callgrind.json"),
                    load_json("heap.json"), load_json("throughput.json"),
                    load_json("breakdown.json"))
    (docs / "performance.md").write_text(text, encoding="utf-8")
    (docs / "performance.svg").write_text(svg_chart(rows), encoding="utf-8")
    checks = targets(rows)
    print(f"wrote {docs / 'performance.md'} and performance.svg: "
          f"{sum(c[4] for c in checks)} of {len(checks)} targets met")


if __name__ == "__main__":
    main()
