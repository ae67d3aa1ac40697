"""The live view under hostile clients: does the page still get its polls, and the box its moves?

Runs the box (python -m korvax_sim --quiet --view 0), a page that polls
/state every 100 ms as the real page does (same-origin, one poll after the
other), a move sender at --rate, and one hostile load at a time in a process
of its own:

  none        nothing else
  slowloris   8 sockets, each sending one header byte every 1.5 s, reconnecting when closed
  bomb        8 clients sending requests of 97 headers of 65 KB each, back to back
  cross-site  8 clients sending another site's no-cors GETs of /state, back to back

(--clients: another number of sockets or clients than 8.)

For each it prints the polls answered (and refused or failed), the box's CPU
time and peak RSS, the moves lost and, for slowloris, the longest a socket
stayed open.

    python bench/view_hostile.py [--seconds 10] [--rate 20000] [--cases slowloris,bomb]
        [--tree DIR]   (run the box from another checkout, e.g. to compare)
"""

import argparse
import http.client
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sim_rate import TOTAL, Sender  # noqa: E402

LOOPBACK = "127.0.0.1"
START = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
VIEW = re.compile(r"live view on http://127\.0\.0\.1:(\d+)/")
CASES = ("none", "slowloris", "bomb", "cross-site")
CLIENTS = 8


# --- hostile loads, in a process of their own --------------------------------------

def slowloris(port, stop, report):
    head = f"GET /state HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\n".encode()
    socks = {}
    longest = 0.0

    def open_one():
        s = socket.create_connection((LOOPBACK, port), timeout=5)
        s.sendall(head)
        socks[s] = time.monotonic()

    for _ in range(CLIENTS):
        open_one()
    while not stop.wait(1.5):
        for s in list(socks):
            gone = False
            ready, _, _ = select.select([s], [], [], 0)
            if ready:
                try:
                    gone = True
                    s.recv(65536)
                except OSError:
                    pass
            if not gone:
                try:
                    s.send(b"X")
                except OSError:
                    gone = True
            if gone:
                longest = max(longest, time.monotonic() - socks.pop(s))
                s.close()
                try:
                    open_one()
                except OSError:
                    pass
    now = time.monotonic()
    longest = max([longest] + [now - t for t in socks.values()])
    report(f"longest open {longest:.1f}")


def bomb(port, stop, report):
    header = b"X-Bomb: " + b"a" * (65000 - 10) + b"\r\n"
    request = (f"GET /state HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\n".encode()
               + header * 97 + b"\r\n")
    sent = [0]

    def one():
        while not stop.is_set():
            try:
                with socket.create_connection((LOOPBACK, port), timeout=5) as s:
                    s.sendall(request)
                    while s.recv(65536):
                        pass
            except OSError:
                pass
            sent[0] += 1

    run_threads(one, stop)
    report(f"requests {sent[0]}")


def cross_site(port, stop, report):
    sent = [0]

    def one():
        while not stop.is_set():
            conn = http.client.HTTPConnection(LOOPBACK, port, timeout=5)
            try:
                conn.request("GET", "/state", headers={
                    "Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site",
                    "Sec-Fetch-Mode": "no-cors"})
                conn.getresponse().read()
            except OSError:
                pass
            finally:
                conn.close()
            sent[0] += 1

    run_threads(one, stop)
    report(f"requests {sent[0]}")


def run_threads(target, stop):
    threads = [threading.Thread(target=target, daemon=True) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    stop.wait()
    for t in threads:
        t.join(10)


def load_main(case, port):
    stop = threading.Event()
    said = []
    work = {"slowloris": slowloris, "bomb": bomb, "cross-site": cross_site}[case]
    t = threading.Thread(target=work, args=(port, stop, said.append), daemon=True)
    t.start()
    print("loading", flush=True)
    sys.stdin.read()
    stop.set()
    t.join(30)
    print(said[0] if said else "", flush=True)


# --- the page, the box --------------------------------------------------------------

class Page:
    """Polls /state as the page does: one after the other, 100 ms apart."""

    def __init__(self, port):
        self.port = port
        self.counts = {"answered": 0, "refused": 0, "failed": 0}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=5)
            try:
                conn.request("GET", "/state?ints=text", headers={
                    "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors"})
                r = conn.getresponse()
                r.read()
                self.counts["answered" if r.status == 200 else "refused"] += 1
            except OSError:
                self.counts["failed"] += 1
            finally:
                conn.close()
            self.stop.wait(0.1)

    def close(self):
        self.stop.set()
        self.thread.join(10)
        return self.counts


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Box:
    def __init__(self, tree):
        args = [sys.executable, "-m", "korvax_sim", "--no-announce", "--port", "0", "--quiet",
                "--view", "0"]
        env = dict(os.environ, PYTHONPATH=tree)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, encoding="utf-8",
                                     cwd=tree, env=env)
        self.port = int(START.search(self.proc.stdout.readline()).group(1))
        self.view = int(VIEW.search(self.proc.stdout.readline()).group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=60)
        for line in out.splitlines():
            m = TOTAL.match(line)
            if m:
                return int(m.group(1))
        raise RuntimeError(f"no totals from the box: {out!r}")


def trial(sender, tree, case, rate, seconds):
    box = Box(tree)
    loader = None
    try:
        if case != "none":
            loader = subprocess.Popen([sys.executable, __file__, "--load", case, str(box.view),
                                       "--clients", str(CLIENTS)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            loader.stdout.readline()
        page = Page(box.view)
        cpu0, t0 = cpu_seconds(box.proc.pid), time.monotonic()
        n = int(rate * seconds)
        sender.run("pace", box.port, n, rate)
        time.sleep(0.5)  # what is still queued for the box
        polls = page.close()
        cpu = cpu_seconds(box.proc.pid) - cpu0
        wall = time.monotonic() - t0
        rss = peak_rss_mib(box.proc.pid)
        note = ""
        if loader is not None:
            loader.stdin.close()
            note = loader.stdout.readline().strip()
            loader.wait(60)
    finally:
        got = box.stop()
    return {"polls": polls, "wall": wall, "cpu": cpu, "rss": rss, "lost": n - got, "sent": n,
            "note": note}


def main():
    global CLIENTS
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0, help="length of each case")
    p.add_argument("--rate", type=float, default=20000.0, help="moves per second sent")
    p.add_argument("--cases", default=",".join(CASES),
                   help="comma-separated, of " + ", ".join(CASES))
    p.add_argument("--tree", default=os.path.dirname(HERE), help="checkout the box runs from")
    p.add_argument("--clients", type=int, default=CLIENTS, help="hostile sockets or clients")
    p.add_argument("--load", nargs=2, metavar=("CASE", "PORT"), help=argparse.SUPPRESS)
    args = p.parse_args()
    CLIENTS = args.clients
    if args.load:
        return load_main(args.load[0], int(args.load[1]))
    sender = Sender()
    try:
        print(f"{'case':<11} {'polls ok':>8} {'refused':>7} {'failed':>6} {'of ~':>5} "
              f"{'cpu %':>6} {'peak MiB':>8} {'moves lost':>14}  note", flush=True)
        for case in args.cases.split(","):
            r = trial(sender, os.path.abspath(args.tree), case, args.rate, args.seconds)
            polls = r["polls"]
            print(f"{case:<11} {polls['answered']:>8} {polls['refused']:>7} {polls['failed']:>6} "
                  f"{int(r['wall'] * 10):>5} {100 * r['cpu'] / r['wall']:>6.0f} "
                  f"{r['rss']:>8.0f} {r['lost']:>6}/{r['sent']:<7}  {r['note']}", flush=True)
    finally:
        sender.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
