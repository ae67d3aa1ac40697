"""Write the "Measured" section of docs/kit.md from bench/results/kit.json."""

import json

from kit_common import BENCH, RESULTS

DOC = BENCH.parent / "docs" / "kit.md"
HEADING = "## Measured"


def us(ns):
    return f"{ns / 1000:,.1f} µs"


def ms(ns):
    return f"{ns / 1e6:,.3f} ms"


def pacing_section(p):
    pacer, naive = p["pacer"], p["naive_sleep"]
    lines = [
        f"Pacing at {p['rate']} Hz for {p['seconds']:g} s, S_Mouse(1, 0) per tick through a KORVAX "
        f"handle to a receiver in another process on loopback, which stamps each datagram as it "
        f"arrives (busy polling, CLOCK_MONOTONIC: `{p['clocks']['monotonic']}` for both sides, "
        f"comparable: {p['clocks']['comparable']}) and decodes it with the simulated box's "
        f"decoder. Lateness is arrival minus the tick's deadline; drift at the end is the "
        f"lateness of the last datagram. Python {p['python']} on {p['platform']}.",
        "",
        "| Loop | Received | Lateness p50 | p99 | p99.9 | max | Drift at the end | CPU s per s |",
        "|---|---|---|---|---|---|---|---|",
    ]
    rows = [("`Pacer`", pacer)]
    if "pacer_spin" in p:
        rows.append(("`Pacer(spin=True)`", p["pacer_spin"]))
    if "pacer_fixed_window" in p:
        rows.append(("`Pacer`, window fixed", p["pacer_fixed_window"]))
    if "pacer_previous" in p:
        rows.append(("`Pacer(timer_slack=False, spin_ns=300_000)`, the previous pacer",
                     p["pacer_previous"]))
    for name, r in rows + [("`time.sleep(1/rate)`", naive)]:
        if "lateness_ns" not in r:
            lines.append(f"| {name} | {r['received']} of {r['sent']} | {r['error']} ||||||")
            continue
        q = r["lateness_ns"]
        lines.append(f"| {name} | {r['received']} of {r['sent']} | {us(q['p50'])} | "
                     f"{us(q['p99'])} | {us(q['p999'])} | {us(q['max'])} | "
                     f"{ms(r['drift_at_end_ns'])} | {r['cpu_s_per_s']:.3f} |")
    t = p["targets"]
    lines += [
        "",
        f"The pacer alone (waiting, no sends) costs {p['pacer_alone_cpu_s_per_s']:.3f} CPU "
        f"seconds per second at {p['rate']} Hz (spin window from {us(p['spin_ns'])}; "
        f"\"window fixed\" keeps it there, max_spin_ns=spin_ns). "
        f"Its own count of late ticks (more than {us(p['late_ns'])} after the deadline when "
        f"wait() returned): {pacer.get('late_ticks')}. "
        + (f"The previous pacer alone costs {p['pacer_previous_alone_cpu_s_per_s']:.3f}; "
           f"the 1 ns timer slack is {'in use' if p.get('timer_slack') else 'not available'} "
           f"here. " if "pacer_previous_alone_cpu_s_per_s" in p else "")
        + f"Targets (drift at the end ≤ {ms(t['drift_at_end_ns_max'])}, p99 ≤ "
        f"{us(t['p99_lateness_ns_max'])}"
        + (f", the pacer alone ≤ {t['cpu_s_per_s_max']:.2f} CPU s per s"
           if "cpu_s_per_s_max" in t else "")
        + f"): {'met' if t['met'] else 'NOT met'}.",
        "",
        f"The naive loop sleeps one period after each send, so every sleep's overshoot and "
        f"every send add up: after {naive['sent']} ticks it is {ms(naive['drift_at_end_ns'])} "
        f"behind; the pacer's deadlines are absolute and its last datagram arrived "
        f"{us(pacer['drift_at_end_ns'])} after its own. The rare late ticks (p99.9 and max) "
        f"come from sleeps that wake milliseconds late on a loaded or virtual machine.",
    ]
    if "loaded" in p:
        lines += modes_section(p)
    return lines


def modes_section(p):
    loaded = p["loaded"]
    lines = [
        "",
        f"Both modes on the machine as it is and loaded by {loaded['workers']} CPU-bound "
        f"worker processes of the same run, one per core (late: more than "
        f"{us(p['late_ns'])} after the deadline when wait() returned):",
        "",
        "| Mode | Machine | Lateness p50 | p99 | p99.9 | max | Late ticks | CPU s per s |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for mode, key in (("default (sleep, then spin)", "pacer"), ("`spin=True`", "pacer_spin")):
        for machine, r in (("as it is", p.get(key)), ("loaded", loaded.get(key))):
            if r is None:
                continue
            if "lateness_ns" not in r:
                lines.append(f"| {mode} | {machine} | {r['error']} ||||||")
                continue
            q = r["lateness_ns"]
            lines.append(f"| {mode} | {machine} | {us(q['p50'])} | {us(q['p99'])} | "
                         f"{us(q['p999'])} | {us(q['max'])} | {r.get('late_ticks')} | "
                         f"{r['cpu_s_per_s']:.3f} |")
    met = p["targets"].get("spin_loaded_met")
    if met is not None:
        lines += ["", f"Target for `spin=True` on the loaded machine (p99 ≤ "
                      f"{us(p['targets']['p99_lateness_ns_max'])}): "
                      f"{'met' if met else 'NOT met'}."]
    return lines


def glide_section(g):
    lines = [
        "",
        f"`glide(h, {g['move'][0]}, {g['move'][1]}, {g['duration_s']:g})` at each rate and ease, "
        f"the moves as the receiver decoded them:",
        "",
        "| Rate | Ease | Steps planned | Received | Sum received | (0, 0) steps "
        "| Last arrival after start | Late ticks |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in g["runs"]:
        lines.append(f"| {r['rate']} | `{r['ease']}` | {r['planned_steps']} | {r['received']} | "
                     f"({r['sum'][0]}, {r['sum'][1]}) | {r['zero_steps']} | "
                     f"{r['last_arrival_after_start_s']:.6f} s | {r['late_ticks']} |")
    lines += ["", f"Every sum exact, no (0, 0) step: {'yes' if g['all_exact'] else 'NO'}."]
    return lines


def main():
    data = json.loads(RESULTS.read_text(encoding="utf-8"))
    text = DOC.read_text(encoding="utf-8")
    head, found, rest = text.partition(HEADING)
    if not found:
        raise SystemExit(f"{DOC.name}: no '{HEADING}' section")
    # The sections after this one stay as they are.
    at = rest.find("\n## ")
    tail = "" if at < 0 else rest[at:]
    body = [
        HEADING, "",
        "`./dev bench-kit` runs bench/kit_pacing.py and bench/kit_glide.py and writes "
        "bench/results/kit.json and this section. Timings depend on the machine and its load: "
        "these are from the last run.",
        "",
    ]
    if "pacing" in data:
        body += pacing_section(data["pacing"])
    if "glide" in data:
        body += glide_section(data["glide"])
    out = head + "\n".join(body) + "\n"
    if tail:
        out += "\n" + tail.lstrip("\n")
    DOC.write_text(out, encoding="utf-8")
    print(f"wrote the {HEADING!r} section of {DOC.name}")


if __name__ == "__main__":
    main()
