"""How fast the simulated box decodes the real handle's datagrams, without loss.

Runs the box (python -m korvax_sim) and a sender (this script with --sender,
which imports KORVAX) as two processes on 127.0.0.1, and for each box mode
(quiet, and logging to a pipe this script drains) raises the paced send rate
until datagrams go missing, then narrows down the highest loss-free rate.
Last, one unpaced tight loop of 100,000 sends shows how many arrive.

    python bench/sim_rate.py [--seconds 2] [--steps 5]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
START = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
TOTAL = re.compile(r"^total (\d+) events")


# --- sender process -------------------------------------------------------------

def sender_main():
    sys.path.insert(0, os.path.dirname(HERE))
    from korvax_sim.handle import handle_for

    handles = {}
    for line in sys.stdin:
        cmd, port, n, rate = line.split()
        port, n, rate = int(port), int(n), float(rate)
        h = handles.get(port) or handles.setdefault(port, handle_for((LOOPBACK, port)))
        t0 = time.perf_counter()
        if cmd == "flood":
            send = h.S_Mouse
            for i in range(n):
                send(i, -i)
        else:
            paced(h, n, rate)
        elapsed = time.perf_counter() - t0
        print(f"sent {n} {elapsed:.6f}", flush=True)


def paced(h, n, rate):
    send = h.S_Mouse
    t0 = time.perf_counter()
    i = 0
    while i < n:
        now = time.perf_counter()
        due = min(n, int((now - t0) * rate) + 1)
        if due <= i:
            wait = t0 + i / rate - now
            if wait > 0.002:
                time.sleep(wait - 0.001)
            continue
        while i < due:  # catch up on what is due, no more
            send(i, -i)
            i += 1


class Sender:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, "--sender"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def run(self, cmd, port, n, rate=0.0):
        self.proc.stdin.write(f"{cmd} {port} {n} {rate}\n")
        self.proc.stdin.flush()
        # The sender's first import of KORVAX prints its discovery lines too.
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("sender died")
            reply = line.split()
            if reply[:1] == ["sent"]:
                return float(reply[2])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


# --- box process ------------------------------------------------------------------

class Box:
    def __init__(self, quiet):
        args = [sys.executable, "-m", "korvax_sim", "--no-announce", "--port", "0"]
        if quiet:
            args.append("--quiet")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                     cwd=os.path.dirname(HERE))
        self.lines = 0
        self.tail = []
        try:
            first = self.proc.stdout.readline()
            self.port = int(START.search(first).group(1))
        except BaseException:
            self.proc.kill()
            self.proc.wait(5)
            raise
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines += 1
            if not line[:1].isdigit():  # the totals, not an event line
                self.tail.append(line.rstrip("\n"))

    def stop(self):
        """The box's own count of decoded events; the box is ended whatever happens."""
        try:
            if os.name == "posix":
                self.proc.send_signal(signal.SIGINT)
            else:
                self.proc.terminate()
            self.proc.wait(30)
        finally:
            if self.proc.poll() is None:  # it did not stop: never left running
                self.proc.kill()
                self.proc.wait(5)
        self._reader.join(30)
        for line in self.tail:
            m = TOTAL.match(line)
            if m:
                return int(m.group(1))
        raise RuntimeError(f"no totals from the box: {self.tail!r}")


def settle(box, quiet, expected, timeout=10.0):
    # Give the box time to take what is still queued for it.
    if quiet:
        time.sleep(0.3)
        return
    deadline = time.monotonic() + timeout
    last, still = -1, 0
    while time.monotonic() < deadline and box.lines - 1 < expected:
        time.sleep(0.05)
        still = still + 1 if box.lines == last else 0
        if still > 6:
            break
        last = box.lines


def trial(sender, quiet, rate, seconds):
    n = max(20000, int(rate * seconds))
    box = Box(quiet)
    try:
        elapsed = sender.run("pace", box.port, n, rate)
        settle(box, quiet, n)
    finally:
        got = box.stop()
    return n, got, n / elapsed


def sweep(attempt, steps, start=5000.0):
    """The highest rate at which attempt(rate) -> (sent, decoded, actual rate) lost nothing.

    Doubles from `start` until the first loss, then narrows for `steps` halvings.
    """
    good, bad = None, None
    rate = start
    while bad is None and rate < 5e6:
        n, got, actual = attempt(rate)
        print(f"    asked {rate:9.0f}/s  sent at {actual:9.0f}/s  {got}/{n} decoded", flush=True)
        if got == n:
            good = actual
            rate *= 2
        else:
            bad = rate
    if bad is None or good is None:
        return good
    low, high = good, bad
    for _ in range(steps):
        mid = (low + high) / 2
        n, got, actual = attempt(mid)
        print(f"    asked {mid:9.0f}/s  sent at {actual:9.0f}/s  {got}/{n} decoded", flush=True)
        if got == n:
            low = max(low, actual)
        else:
            high = mid
    return low


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=2.0, help="length of each paced burst")
    p.add_argument("--steps", type=int, default=5, help="narrowing steps after the first loss")
    p.add_argument("--flood", type=int, default=100000, help="sends in the unpaced loop")
    p.add_argument("--sender", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.sender:
        return sender_main()

    sender = Sender()
    results = {}
    try:
        for quiet in (True, False):
            mode = "quiet" if quiet else "logging to a pipe"
            print(f"box {mode}:", flush=True)
            results[mode] = sweep(
                lambda rate, quiet=quiet: trial(sender, quiet, rate, args.seconds), args.steps)
        box = Box(quiet=True)
        try:
            elapsed = sender.run("flood", box.port, args.flood)
            time.sleep(0.5)
        finally:
            got = box.stop()
    finally:
        sender.close()
    print()
    for mode, rate in results.items():
        print(f"highest loss-free rate, box {mode}: {rate:,.0f} commands/s" if rate else
              f"box {mode}: loss even at the lowest rate")
    print(f"unpaced loop: {args.flood:,} sends in {elapsed:.3f} s ({args.flood / elapsed:,.0f}/s), "
          f"{got:,} decoded by the quiet box ({100 * got / args.flood:.1f}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
