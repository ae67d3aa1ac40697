"""Whether the live view can starve the simulated box's receiver.

Runs the box (python -m korvax_sim --quiet --view 0) and a sender as in
bench/sim_rate.py, first finds the highest loss-free rate with the view open
but unused, then sends at that rate again while a third process loads the
view: 64 threads asking for /state back to back and 2,000 connections held
open without a request. Prints both, with what the box lost and how many
polls the view answered.

Then searches the highest loss-free rate under that load as well.

    python bench/view_load.py [--seconds 2] [--steps 4] [--threads 64] [--idle 2000]
"""

import argparse
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sim_rate import TOTAL, Sender  # noqa: E402
from sim_rate import sweep as loss_free  # noqa: E402

START = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
VIEW = re.compile(r"live view on http://127\.0\.0\.1:(\d+)/")


# --- load process -----------------------------------------------------------------

def load_main(port, threads, idle):
    """Loads the view until stdin closes; prints the polls answered and refused."""
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, idle + 256)), hard))
    except (ImportError, ValueError, OSError):
        pass
    # Connections asked for at once, without waiting for the view to take
    # them: those it does not accept wait in the kernel, as a client's would.
    held = []
    for _ in range(idle):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            break
        held.append(s)
    stop = threading.Event()
    counts = {"answered": 0, "busy": 0, "failed": 0}
    lock = threading.Lock()

    def poll():
        while not stop.is_set():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                conn.request("GET", "/state")
                r = conn.getresponse()
                r.read()
                key = "answered" if r.status == 200 else "busy"
            except OSError:
                key = "failed"
            finally:
                conn.close()
            with lock:
                counts[key] += 1

    workers = [threading.Thread(target=poll, daemon=True) for _ in range(threads)]
    for w in workers:
        w.start()
    print(f"loading {len(held)}", flush=True)
    sys.stdin.read()
    stop.set()
    for w in workers:
        w.join(30)
    print(f"polls {counts['answered']} {counts['busy']} {counts['failed']}", flush=True)


class Load:
    def __init__(self, port, threads, idle):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--load", str(port), "--threads", str(threads),
             "--idle", str(idle)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.held = int(self.proc.stdout.readline().split()[1])

    def stop(self):
        self.proc.stdin.close()
        line = self.proc.stdout.readline().split()
        self.proc.wait(60)
        return tuple(int(v) for v in line[1:4])


# --- box process ------------------------------------------------------------------

class Box:
    def __init__(self):
        args = [sys.executable, "-m", "korvax_sim", "--no-announce", "--port", "0", "--quiet",
                "--view", "0"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                     cwd=os.path.dirname(HERE))
        try:
            self.port = int(START.search(self.proc.stdout.readline()).group(1))
            self.view = int(VIEW.search(self.proc.stdout.readline()).group(1))
        except BaseException:
            self.proc.kill()
            self.proc.wait(5)
            raise

    def stop(self):
        try:
            if os.name == "posix":
                self.proc.send_signal(signal.SIGTERM)
            else:
                self.proc.terminate()
            out, _ = self.proc.communicate(timeout=60)
        finally:
            if self.proc.poll() is None:  # it did not stop: never left running
                self.proc.kill()
                self.proc.wait(5)
        for line in out.splitlines():
            m = TOTAL.match(line)
            if m:
                return int(m.group(1))
        raise RuntimeError(f"no totals from the box: {out!r}")


def trial(sender, rate, seconds, load=None):
    n = max(20000, int(rate * seconds))
    box = Box()
    polls = None
    try:
        loader = Load(box.view, *load) if load else None
        try:
            elapsed = sender.run("pace", box.port, n, rate)
            time.sleep(0.3)  # what is still queued for the box
        finally:
            if loader is not None:
                polls = loader.stop()
    finally:
        got = box.stop()
    return n, got, n / elapsed, polls


def sweep(sender, seconds, steps, load=None):
    return loss_free(lambda rate: trial(sender, rate, seconds, load)[:3], steps)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=2.0, help="length of each paced burst")
    p.add_argument("--steps", type=int, default=4, help="narrowing steps after the first loss")
    p.add_argument("--threads", type=int, default=64, help="threads polling /state")
    p.add_argument("--idle", type=int, default=2000, help="connections held without a request")
    p.add_argument("--trials", type=int, default=3, help="loaded trials at the loss-free rate")
    p.add_argument("--rate", type=float, help="skip the sweep: the loss-free rate to load at")
    p.add_argument("--no-loaded-sweep", action="store_true",
                   help="skip the search for the highest loss-free rate under the load")
    p.add_argument("--load", type=int, metavar="PORT", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.load is not None:
        return load_main(args.load, args.threads, args.idle)

    sender = Sender()
    try:
        if args.rate is None:
            print("box with the view open, unused:", flush=True)
            rate = sweep(sender, args.seconds, args.steps)
            if rate is None:
                print("loss even at the lowest rate")
                return 1
        else:
            rate = args.rate
        print(f"box at {rate:,.0f}/s with the view loaded ({args.threads} threads polling "
              f"/state, {args.idle} idle connections):", flush=True)
        lost = []
        for _ in range(args.trials):
            n, got, actual, polls = trial(sender, rate * 0.98, args.seconds,
                                          (args.threads, args.idle))
            lost.append(n - got)
            print(f"    sent at {actual:9.0f}/s  {got}/{n} decoded  polls answered {polls[0]}, "
                  f"turned away {polls[1]}, failed {polls[2]}", flush=True)
        loaded = None
        if not args.no_loaded_sweep:
            print("box with the view loaded:", flush=True)
            loaded = sweep(sender, args.seconds, args.steps, load=(args.threads, args.idle))
    finally:
        sender.close()
    print()
    print(f"highest loss-free rate, view unused: {rate:,.0f} commands/s")
    if loaded is not None:
        print(f"highest loss-free rate, view loaded: {loaded:,.0f} commands/s")
    print(f"at 98% of it with the view loaded: {sum(lost):,} of "
          f"{args.trials * max(20000, int(rate * 0.98 * args.seconds)):,} lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
