"""release_on_exit in a child process: signals, chaining, interpreter exit, undo."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(os.name != "posix", reason="sends POSIX signals")

CHILD = """
import signal, sys
from korvax_kit import Recorder, release_on_exit

mode = sys.argv[1]
h = Recorder(lambda name, args: print("sent", name, flush=True))

def previous(signum, frame):
    print("previous", signum, flush=True)
    sys.exit(3)

if mode == "chained":
    signal.signal(signal.SIGTERM, previous)
elif mode == "ignored":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
reg = release_on_exit(h)
if mode == "undone":
    signal.signal(signal.SIGTERM, previous)  # installed after ours: ours stays in the chain
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    reg.undo()
    reg.undo()
    print("restored", signal.getsignal(signal.SIGTERM) == signal.SIG_DFL, flush=True)
if mode == "undone-inside":
    with release_on_exit(h, signals=[signal.SIGTERM]):
        pass
    print("restored", signal.getsignal(signal.SIGTERM) == reg._on_signal, flush=True)
print("ready", flush=True)
if mode == "exit":
    sys.exit(0)
sys.stdin.readline()  # the test closes stdin once it has seen what it waits for
print("still here", flush=True)
"""

RELEASES = ["sent KeyRel", "sent LeftUp", "sent RightUp", "sent Middleup"]


def run_child(tmp_path, mode, sig=None, until=None):
    """The child's exit code, its stdout lines and its stderr.

    Waits for "ready" before sending `sig`, then for the line `until` (if
    given) before closing the child's stdin, which lets it finish."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(CHILD), encoding="utf-8")
    with subprocess.Popen([sys.executable, str(script), mode], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        lines = []
        for wanted in ("ready", until):
            if wanted is None:
                continue
            for line in proc.stdout:
                lines.append(line.rstrip("\n"))
                if lines[-1] == wanted:
                    break
            if wanted == "ready" and sig is not None:
                proc.send_signal(sig)
        # Through the same buffered reader: communicate() would skip what it read ahead.
        proc.stdin.close()
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.wait(60)
    return proc.returncode, lines + out.splitlines(), err


CASES = [
    # mode, signal, exit code, what the child printed after "ready"
    ("chained", signal.SIGTERM, 3, RELEASES + [f"previous {int(signal.SIGTERM)}"] + RELEASES),
    ("default", signal.SIGTERM, -signal.SIGTERM, RELEASES),
    ("default", signal.SIGINT, None, RELEASES + RELEASES),
    ("ignored", signal.SIGTERM, 0, RELEASES + ["still here"] + RELEASES),
    ("exit", None, 0, RELEASES),
    ("undone", signal.SIGTERM, -signal.SIGTERM, []),
]


@pytest.mark.parametrize("mode, sig, code, after", CASES,
                         ids=[f"{m}-{s.name if s else 'exit'}" for m, s, *_ in CASES])
def test_releases_arrive_and_the_previous_handler_runs(tmp_path, mode, sig, code, after):
    returncode, lines, err = run_child(tmp_path, mode, sig, until=after[3] if after else None)
    ready = lines.index("ready")
    before, out = lines[:ready], "\n".join(lines)
    assert lines[ready + 1:] == after, out + err
    if code is not None:
        assert returncode == code, out + err
    else:  # Python's own SIGINT handler: KeyboardInterrupt, then the exit hook
        assert "KeyboardInterrupt" in err and returncode != 0
    if mode == "undone":
        assert "restored True" in before


def test_a_nested_registration_undone_puts_back_the_outer_handler(tmp_path):
    returncode, lines, err = run_child(tmp_path, "undone-inside", signal.SIGTERM)
    assert lines[0] == "restored True", lines + [err]
    # The outer registration still works, and the undone one sent nothing.
    assert lines[2:] == RELEASES and returncode == -signal.SIGTERM


def test_bad_signals_and_threads():
    import threading

    from korvax_kit import Recorder, release_on_exit
    with pytest.raises(ValueError):
        release_on_exit(Recorder(), signals=[12345])
    with pytest.raises(ValueError, match="at least 1"):
        release_on_exit(Recorder(), repeat=0)
    found = []
    t = threading.Thread(target=lambda: found.append(_try(release_on_exit, Recorder())))
    t.start()
    t.join()
    assert "main thread" in found[0]
    reg = release_on_exit(Recorder(), signals=())  # an exit hook alone works anywhere
    reg.undo()


def _try(fn, *args):
    try:
        fn(*args)
    except RuntimeError as exc:
        return str(exc)
    return "no error"
