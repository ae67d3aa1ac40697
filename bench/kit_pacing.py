"""korvax_kit.Pacer at 1 kHz against a naive time.sleep(1/rate) loop, timed where
the datagrams arrive: python bench/kit_pacing.py [--rate 1000] [--seconds 10]

Each loop sends S_Mouse(1, 0) per tick through a KORVAX handle to a receiver
in another process (kit_receiver.py), which stamps each datagram with
CLOCK_MONOTONIC as it arrives. Tick k of the pacer is due at start + k/rate;
its lateness is arrival - due. The drift at the end is how far behind its
schedule the last datagram arrived; the naive loop's schedule is the same.
The same with the spin window held fixed (max_spin_ns=spin_ns) shows what
widening it buys, and the previous pacer (a 300 µs window, the timer slack
left as it is: timer_slack=False) what the 1 ns timer slack buys. Also
measured: the CPU time per second of the pacer alone (no sends) and of each
loop with its sends (time.process_time over the wall time).

Both modes, the default (sleep, then spin the last stretch) and spin=True
(spin the whole way), run on the machine as it is and then loaded by CPU-bound
workers of this run's own, one per core, stopped at the end whatever happens.
"""

import argparse
import os
import subprocess
import sys
import time

from kit_common import handle, percentile, update_results
from kit_receiver import Receiver, clock_check, describe_platform
from korvax_kit import Pacer
from korvax_kit.pacing import SPIN_NS_WITH_SLACK

TARGET_DRIFT_NS = 1_000_000
TARGET_P99_NS = 100_000
TARGET_CPU_S_PER_S = 0.08
PREVIOUS = {"spin_ns": SPIN_NS_WITH_SLACK, "timer_slack": False}


def paced(h, rate, n, spin_ns, fixed_window=False, **options):
    pacer = Pacer(rate, spin_ns=spin_ns, **options,
                  **({"max_spin_ns": spin_ns} if fixed_window else {}))
    send = h.S_Mouse
    cpu0 = time.process_time()
    start = pacer.start()
    for _ in range(n):
        pacer.wait()
        send(1, 0)
    wall = time.perf_counter_ns() - start
    cpu = time.process_time() - cpu0
    due = [pacer.deadline(k) for k in range(1, n + 1)]
    return due, cpu / (wall / 1e9), {"late_ticks": pacer.late, "max_late_ns": pacer.max_late_ns}


def spinning(h, rate, n, spin_ns):
    return paced(h, rate, n, spin_ns, spin=True)


def fixed(h, rate, n, spin_ns):
    return paced(h, rate, n, spin_ns, fixed_window=True)


def previous(h, rate, n, spin_ns):
    return paced(h, rate, n, **PREVIOUS)


def naive(h, rate, n, spin_ns):
    period = 1 / rate
    send = h.S_Mouse
    cpu0 = time.process_time()
    start = time.perf_counter_ns()
    for _ in range(n):
        send(1, 0)
        time.sleep(period)
    wall = time.perf_counter_ns() - start
    cpu = time.process_time() - cpu0
    due = [start + k * 1_000_000_000 // rate for k in range(n)]
    return due, cpu / (wall / 1e9), {}


def pacer_alone(rate, seconds, spin_ns, **options):
    """CPU seconds per second of a pacer that only waits."""
    pacer = Pacer(rate, spin_ns=spin_ns, **options)
    cpu0 = time.process_time()
    start = pacer.start()
    for _ in range(int(rate * seconds)):
        pacer.wait()
    wall = time.perf_counter_ns() - start
    return (time.process_time() - cpu0) / (wall / 1e9)


class Load:
    """CPU-bound worker processes, one per core this process may use, for the block."""

    def __enter__(self):
        try:
            cores = len(os.sched_getaffinity(0))
        except AttributeError:
            cores = os.cpu_count() or 1
        self.workers = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                        for _ in range(cores)]
        time.sleep(0.5)  # all of them running before the timing starts
        return len(self.workers)

    def __exit__(self, *exc):
        for w in self.workers:
            w.kill()
        for w in self.workers:
            w.wait()


def summary(due, got, cpu_per_s, extra, rate):
    arrived = [t for t, verb, values in got["events"] if verb == "move"]
    n = len(due)
    out = {"sent": n, "received": len(arrived), "malformed": got["malformed"],
           "cpu_s_per_s": round(cpu_per_s, 4), **extra}
    if len(arrived) != n:
        out["error"] = "datagrams lost: lateness not computed"
        return out
    late = [a - d for a, d in zip(arrived, due, strict=True)]
    period = 1e9 / rate
    out.update({
        "lateness_ns": {"p50": percentile(late, 50), "p99": percentile(late, 99),
                        "p999": percentile(late, 99.9), "max": max(late), "min": min(late)},
        # Behind schedule at the end: what the whole run added up to.
        "drift_at_end_ns": late[-1],
        # The same, not counting the first datagram's own delay.
        "drift_first_to_last_ns": round((arrived[-1] - arrived[0]) - (n - 1) * period),
    })
    return out


def pick_cpus():
    """Two CPUs this process may use: the sender's and the receiver's, or None."""
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except AttributeError:
        return None
    if len(allowed) < 2:
        return None
    sender, receiver = allowed[-1], allowed[-2]
    os.sched_setaffinity(0, {sender})
    return [sender, receiver]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--spin-ns", type=int, default=Pacer(1).spin_ns)
    parser.add_argument("--pin", action=argparse.BooleanOptionalAction, default=False,
                        help="sender and receiver on two CPUs of their own (Linux)")
    args = parser.parse_args()
    n = int(args.rate * args.seconds)
    clocks = clock_check()
    result = {"rate": args.rate, "seconds": args.seconds, "clocks": clocks,
              **describe_platform(), "spin_ns": args.spin_ns, "late_ns": Pacer(1).late_ns}
    cpus = pick_cpus() if args.pin else None
    result["pinned_cpus"] = cpus
    with Receiver(cpus[1] if cpus else None) as rx:
        h = handle(rx.address)
        def run(name, loop, into):
            due, cpu, extra = loop(h, args.rate, n, args.spin_ns)
            # The sender goes idle, as it would before its next tick. On a VM
            # that packs tasks onto few vCPUs the receiver may share the
            # sender's vCPU and run only when the sender sleeps.
            time.sleep(0.05)
            into[name] = summary(due, rx.phase(), cpu, extra, args.rate)
            print(name, into[name])

        for name, loop in (("pacer", paced), ("pacer_spin", spinning),
                           ("pacer_fixed_window", fixed), ("pacer_previous", previous),
                           ("naive_sleep", naive)):
            run(name, loop, result)
        loaded = result["loaded"] = {}
        with Load() as workers:
            loaded["workers"] = workers
            print(f"loaded: {workers} CPU-bound workers")
            for name, loop in (("pacer", paced), ("pacer_spin", spinning)):
                run(name, loop, loaded)
        h.sock.close()
    alone = pacer_alone(args.rate, min(3.0, args.seconds), args.spin_ns)
    result["pacer_alone_cpu_s_per_s"] = round(alone, 4)
    result["pacer_previous_alone_cpu_s_per_s"] = round(
        pacer_alone(args.rate, min(3.0, args.seconds), **PREVIOUS), 4)
    result["timer_slack"] = Pacer(1)._prctl is not None
    p, spun = result["pacer"], result["loaded"]["pacer_spin"]
    result["targets"] = {
        "drift_at_end_ns_max": TARGET_DRIFT_NS, "p99_lateness_ns_max": TARGET_P99_NS,
        "cpu_s_per_s_max": TARGET_CPU_S_PER_S,
        # The default mode on the machine as it is.
        "met": bool(clocks["comparable"] and "lateness_ns" in p
                    and abs(p["drift_at_end_ns"]) <= TARGET_DRIFT_NS
                    and p["lateness_ns"]["p99"] <= TARGET_P99_NS
                    # The pacer's own cost: the sends cost the same in every loop.
                    and result["pacer_alone_cpu_s_per_s"] <= TARGET_CPU_S_PER_S),
        # Spinning, loaded: p99 alone (it costs a core by design).
        "spin_loaded_met": bool(clocks["comparable"] and "lateness_ns" in spun
                                and spun["lateness_ns"]["p99"] <= TARGET_P99_NS),
    }
    print("pacer alone, CPU s/s:", result["pacer_alone_cpu_s_per_s"])
    print("targets met: default quiet", result["targets"]["met"],
          "| spin loaded", result["targets"]["spin_loaded_met"])
    update_results("pacing", result)
    return 0 if result["targets"]["met"] and result["targets"]["spin_loaded_met"] else 1


if __name__ == "__main__":
    raise SystemExit(main())
