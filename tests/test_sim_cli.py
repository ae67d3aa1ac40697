"""The command line runner in a child process, read through a pipe."""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from contextlib import contextmanager

import pytest

LOOPBACK = "127.0.0.1"
START = re.compile(r"listening on 127\.0\.0\.1:(\d+)")


def start_box(*args, stdout=subprocess.PIPE, **popen):
    """python -m korvax_sim --port 0 with args, its stderr a pipe, UTF-8 text."""
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    return subprocess.Popen([sys.executable, "-m", "korvax_sim", "--port", "0", *args],
                            stdout=stdout, stderr=subprocess.PIPE, text=True, encoding="utf-8",
                            env=env, **popen)


@contextmanager
def box_process(*args, **popen):
    """start_box(*args, **popen): killed if still running at the end of the
    block, its pipes closed."""
    with start_box(*args, **popen) as proc:
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)


class Runner:
    """python -m korvax_sim with its stdout collected line by line."""

    # Only a bound for a run that hangs: every wait ends on a line, not a time.
    LIMIT = 120

    def __init__(self, *args):
        self.proc = start_box(*args)
        self.lines = []
        self._new = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # Printed once the box listens and its signal handlers are in place.
        first = self.wait_line(lambda line: START.search(line))
        self.port = int(START.search(first).group(1))

    def _read(self):
        for line in self.proc.stdout:
            self._new.put(line.rstrip("\n"))
        self._new.put(None)  # end of output

    def wait_line(self, pred):
        """The first line, seen or still to come, for which pred holds."""
        for line in self.lines:
            if pred(line):
                return line
        while True:
            try:
                line = self._new.get(timeout=self.LIMIT)
            except queue.Empty:
                raise AssertionError(f"no such line in {self.lines!r}") from None
            if line is None:
                self._new.put(None)
                raise AssertionError(f"output ended without such a line: {self.lines!r}")
            self.lines.append(line)
            if pred(line):
                return line

    def send(self, *datagrams):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for d in datagrams:
                s.sendto(d, (LOOPBACK, self.port))

    def finish(self, timeout=LIMIT):
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(5)
        self._reader.join(timeout)
        while (line := self._new.get()) is not None:
            self.lines.append(line)
        self._new.put(None)
        with self.proc.stderr:
            self.err = self.proc.stderr.read()
        self.proc.stdout.close()
        return self.proc.returncode

    def totals(self):
        """{verb: count} from the closing summary, and the total line."""
        at = self.lines.index("totals:")
        counts = dict(line.split() for line in self.lines[at + 1:] if line.startswith("  "))
        return {k: int(v) for k, v in counts.items()}, self.lines[-1]


DATAGRAMS = [b"KX-LNK=mouse:move,10,-5", b"KX-LNK=mouse:leftclick", b"KX-LNK=mouse:leftclick",
             b"KX-LNK=key:string,\x1b[31m", b"junk"]


def test_duration_record_and_totals(tmp_path):
    record = tmp_path / "rec.jsonl"
    r = Runner("--no-announce", "--duration", "1.5", "--record", str(record))
    assert "not announcing" in r.lines[0]
    r.send(*DATAGRAMS)
    assert r.finish() == 0
    events = [line[16:] for line in r.lines[1:r.lines.index("totals:")]]
    assert events[:4] == ["pointer move +10 -5", "button left click", "button left click",
                          r"type '\x1b[31m'"]
    assert events[4].startswith("malformed from 127.0.0.1:") and events[4].endswith("b'junk'")
    counts, total = r.totals()
    assert counts == {"leftclick": 2, "move": 1, "string": 1, "malformed": 1}
    m = re.fullmatch(r"total 4 events, 1 malformed, elapsed ([\d.]+) s, rate ([\d.]+) events/s",
                     total)
    assert m and 1.4 < float(m.group(1)) < 5 and float(m.group(2)) > 0
    header, *rows = [json.loads(line) for line in record.read_text("utf-8").splitlines()]
    assert header["screen"] == [1920, 1080] and set(header) == {"time", "screen"}
    assert [r.get("verb", "malformed") for r in rows] == [
        "move", "leftclick", "leftclick", "string", "malformed"]
    assert rows[3]["values"] == ["\x1b[31m"]


def test_quiet_prints_no_events():
    r = Runner("--no-announce", "--quiet", "--duration", "1")
    r.send(*DATAGRAMS[:3])
    assert r.finish() == 0
    assert r.lines[1] == "totals:"
    assert r.totals()[0] == {"leftclick": 2, "move": 1, "malformed": 0}


def test_announces_where_told():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind((LOOPBACK, 0))
        listener.settimeout(5)
        port = listener.getsockname()[1]
        r = Runner("--announce-to", f"{LOOPBACK}:{port}", "--cid", "CLI7", "--interval", "0.05",
                   "--duration", "1")
        assert f"to {LOOPBACK}:{port} every 0.05 s" in r.lines[0]
        first = json.loads(listener.recv(4096))
        assert r.finish() == 0
    assert first == {"cid": "CLI7", "LAN": LOOPBACK}


@pytest.mark.parametrize("args, message", [
    (["--announce-to", "nowhere"], "argument --announce-to: expected HOST:PORT"),
    (["--announce-to", "127.0.0.1:0"], "argument --announce-to: port must be 1 to 65535"),
    (["--announce-to", "999.1.1.1:59188"], "argument --announce-to: not an IPv4 address"),
    (["--interval", "soon"], "argument --interval: not a number"),
    (["--interval", "0"], "argument --interval: must be more than 0"),
    (["--port", "70000"], "argument --port: must be 0 to 65535, got 70000"),
    (["--port", "-1"], "argument --port: must be 0 to 65535"),
    (["--port", "http"], "argument --port: not a port number"),
    (["--duration", "-1"], "argument --duration: must be more than 0"),
    (["--duration", "0"], "argument --duration: must be more than 0"),
    (["--duration", "nan"], "argument --duration: must be more than 0"),
    (["--record", "{tmp}/missing/x.jsonl"], "argument --record: cannot write"),
    (["--screen", "0x1080"], "argument --screen: expected WIDTHxHEIGHT of at least 1x1"),
    (["--screen", "wide"], "argument --screen: expected WIDTHxHEIGHT"),
    (["--view", "70000"], "argument --view: must be 0 to 65535"),
], ids=["announce-to-no-port", "announce-to-port-0", "announce-to-no-address",
        "interval-not-a-number", "interval-zero", "port-too-big", "port-negative",
        "port-not-a-number", "duration-negative",
        "duration-zero", "duration-nan", "record-missing-folder", "screen-zero", "screen-words",
        "view-port-too-big"])
def test_bad_options(tmp_path, args, message):
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    proc = subprocess.run([sys.executable, "-m", "korvax_sim", *args], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 2, proc.stderr
    # The usage, then one line naming the option; no traceback.
    assert proc.stderr.splitlines()[-1].startswith(f"korvax-sim: error: {message}"), proc.stderr
    assert "Traceback" not in proc.stderr and not list(tmp_path.iterdir())


def test_version():
    from korvax_sim import __version__

    proc = subprocess.run([sys.executable, "-m", "korvax_sim", "--version"], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == f"korvax-sim {__version__}\n"
    assert __version__ and " " not in __version__


def test_busy_port_exits_1():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind((LOOPBACK, 0))
        port = str(taken.getsockname()[1])
        proc = subprocess.run(
            [sys.executable, "-m", "korvax_sim", "--port", port, "--duration", "5"],
            capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1 and f"cannot listen on 127.0.0.1:{port}" in proc.stderr


def test_view_from_the_command_line():
    r = Runner("--no-announce", "--view", "--screen", "800x600")
    line = r.wait_line(lambda line: "live view on" in line)
    url = re.fullmatch(r"korvax-sim live view on http://127\.0\.0\.1:(\d+)/", line)
    assert url, line
    r.send(b"KX-LNK=mouse:move,-10,20")
    r.wait_line(lambda line: line.endswith("pointer move -10 +20"))
    with urllib.request.urlopen(f"http://127.0.0.1:{url.group(1)}/state", timeout=30) as answer:
        state = json.load(answer)
    r.proc.terminate()
    assert r.finish() == (0 if os.name == "posix" else 1)
    assert (state["screen"], state["pointer"], state["total"]) == ([800, 600], [390, 320], 1)


def test_busy_view_port_exits_1():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind((LOOPBACK, 0))
        taken.listen()
        port = str(taken.getsockname()[1])
        proc = subprocess.run(
            [sys.executable, "-m", "korvax_sim", "--port", "0", "--view", port, "--duration", "5"],
            capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1 and f"cannot listen on 127.0.0.1:{port} (--view)" in proc.stderr


def test_held_at_exit_listed():
    r = Runner("--no-announce", "--quiet")
    r.send(b"KX-LNK=mouse:leftdown", b"KX-LNK=key:down,a", b"KX-LNK=key:down,65",
           b"KX-LNK=key:down,\x1b", b"KX-LNK=key:up,a")
    r.proc.terminate()
    assert r.finish() == (0 if os.name == "posix" else 1)
    assert r"held at exit: buttons left; keys 65, '\x1b'" in r.lines
    assert r.lines[-1].startswith("total 5 events")


def test_held_at_exit_is_one_short_line():
    # 20 keys of 60 kB each: 16 listed, each cut, the rest counted.
    r = Runner("--no-announce", "--quiet")
    r.send(*[f"KX-LNK=key:down,{chr(97 + i)}".encode() + b"x" * 60000 for i in range(20)])
    r.send(b"KX-LNK=mouse:leftclick")
    r.proc.terminate()
    assert r.finish() == 0
    [line] = [line for line in r.lines if line.startswith("held at exit:")]
    assert len(line) < 1200 and line.endswith(" and 4 more")
    assert "'a" + "x" * 39 + "...'" in line


def test_nothing_held_at_exit():
    r = Runner("--no-announce", "--quiet", "--duration", "0.5")
    assert r.finish() == 0
    assert "held at exit: nothing" in r.lines


def lost_output_run(args, between=None):
    """A box whose output fails: its exit status, stdout lines and stderr."""
    r = Runner("--no-announce", *args)
    if between is not None:
        between()
    r.send(*DATAGRAMS)
    r.send(b"KX-LNK=mouse:leftclick")
    r.proc.send_signal(signal.SIGTERM)
    status = r.finish()
    return status, r.lines, r.err


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_record_on_a_full_disk_is_reported():
    status, lines, err = lost_output_run(["--quiet", "--record", "/dev/full"])
    assert status == 3, err
    # Reported once, the box went on, and the totals say what was lost.
    assert err.count("record output failed") == 1 and "No space left" in err, err
    assert "Traceback" not in err
    assert lines[-1].startswith("total 5 events, 1 malformed")
    assert any(line.startswith("lost: 0 datagrams dropped by the kernel") for line in lines)


@pytest.mark.skipif(os.name != "posix", reason="removing an open file's folder is POSIX only")
def test_record_in_a_removed_folder_is_reported(tmp_path):
    folder = tmp_path / "records"
    folder.mkdir()
    record = folder / "rec.jsonl"

    def remove():
        record.unlink()
        folder.rmdir()

    status, lines, err = lost_output_run(["--quiet", "--record", str(record)], remove)
    assert status == 3, err
    assert "was removed or replaced while the box ran" in err
    assert any(line.startswith("lost:") for line in lines)


@pytest.mark.skipif(os.name != "posix", reason="signals to a child are POSIX only")
def test_stdout_closed_under_the_box():
    # As when piped into `head -1`: the log fails, the box goes on, the totals go to stderr.
    with box_process("--no-announce") as proc:
        port = int(START.search(proc.stdout.readline()).group(1))
        proc.stdout.close()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for d in DATAGRAMS:
                s.sendto(d, (LOOPBACK, port))
        proc.send_signal(signal.SIGTERM)
        err = proc.stderr.read()
        assert proc.wait(Runner.LIMIT) == 3, err
    assert err.count("log output failed") == 1 and "Traceback" not in err, err
    assert "korvax-sim: total 4 events, 1 malformed" in err


@pytest.mark.skipif(os.name != "posix", reason="signals to a child are POSIX only")
def test_paused_stdout_never_stops_receiving(tmp_path):
    # Nobody reads the box's stdout (Ctrl-S, a full pipe) while thousands of
    # lines are due: the record, written apart from it, still gets every one.
    record = tmp_path / "rec.jsonl"
    with box_process("--no-announce", "--record", str(record)) as proc:
        port = int(START.search(proc.stdout.readline()).group(1))
        sent = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(10):
                for _ in range(500):
                    s.sendto(b"KX-LNK=mouse:move,1,-1", (LOOPBACK, port))
                    sent += 1
                deadline = time.monotonic() + Runner.LIMIT
                # Each line in the record is a datagram taken (one header line first).
                while len(record.read_bytes().splitlines()) < sent + 1:
                    assert time.monotonic() < deadline, f"stuck below {sent} taken"
                    time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        out = proc.stdout.read()
        status = proc.wait(Runner.LIMIT)
        assert status in (0, 3), proc.stderr.read()
    assert f"total {sent} events, 0 malformed" in out


# --- ways out -------------------------------------------------------------------

@contextmanager
def blocked_stdout_box(*args):
    """A box whose stdout is a pipe that is full (nobody reads it): its process
    and its port."""
    import fcntl
    r, w = os.pipe()
    with open(r, encoding="utf-8") as reader:
        with box_process(*args, stdout=w) as proc:
            port = int(START.search(reader.readline()).group(1))
            # Filled to the brim with a blocking write of exactly what it
            # holds: the box's next write waits for ever.
            with os.fdopen(w, "wb", buffering=0) as mine:
                mine.write(b"x" * fcntl.fcntl(w, 1032))  # F_GETPIPE_SZ
            yield proc, port


SIGNALS = [sig for sig in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, sig)]


@pytest.mark.skipif(os.name != "posix", reason="signals to a child are POSIX only")
@pytest.mark.parametrize("times", [1, 2], ids=["once", "twice"])
@pytest.mark.parametrize("name", SIGNALS)
def test_every_signal_ends_it_cleanly(name, times):
    sig = getattr(signal, name)
    r = Runner("--no-announce")
    r.send(b"KX-LNK=mouse:wheel,-3")
    r.wait_line(lambda line: line.endswith(" wheel -3"))
    for _ in range(times):
        r.proc.send_signal(sig)
    assert r.finish() == 0
    assert r.totals()[0] == {"wheel": 1, "malformed": 0}
    assert r.lines[-1].startswith("total 1 events, 0 malformed")
    assert "Traceback" not in r.err


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="F_GETPIPE_SZ is Linux's")
@pytest.mark.parametrize("times", [1, 2], ids=["once", "twice"])
@pytest.mark.parametrize("name", SIGNALS)
@pytest.mark.parametrize("quiet", [True, False], ids=["quiet", "logging"])
def test_a_blocked_stdout_skips_the_totals_with_status_3(name, times, quiet):
    with blocked_stdout_box("--no-announce", *(["--quiet"] if quiet else [])) as (proc, port):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"KX-LNK=mouse:wheel,-3", (LOOPBACK, port))
        for _ in range(times):
            proc.send_signal(getattr(signal, name))
        status = proc.wait(Runner.LIMIT)
        err = proc.stderr.read()
    assert status == 3, err
    assert "totals" in err and "Traceback" not in err, err


@pytest.mark.skipif(os.name != "posix", reason="signals to a child are POSIX only")
def test_sigint_ignored_at_start_still_stops_it():
    # As a background job of a shell script starts it.
    with box_process("--no-announce", "--quiet",
                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) as proc:
        START.search(proc.stdout.readline())
        proc.send_signal(signal.SIGINT)
        out = proc.stdout.read()
        assert proc.wait(Runner.LIMIT) == 0
    assert "total 0 events" in out


def test_two_recorded_runs_plot(tmp_path):
    record = tmp_path / "rec.jsonl"
    for text in (b"KX-LNK=mouse:leftclick", b"KX-LNK=key:down,65"):
        r = Runner("--no-announce", "--quiet", "--record", str(record))
        r.send(text)
        r.proc.send_signal(signal.SIGTERM)
        assert r.finish() == 0
    proc = subprocess.run([sys.executable, "-m", "korvax_sim", "plot", str(record)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


def test_a_gap_in_the_record_is_warned_of(tmp_path):
    record = tmp_path / "rec.jsonl"
    record.write_text('{"time": 1.0, "screen": [100, 100]}\n'
                      '{"time": 1.5, "gap": 7}\n', encoding="utf-8")
    proc = subprocess.run([sys.executable, "-m", "korvax_sim", "plot", str(record)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "line 2: 7 lines missing here" in proc.stderr
