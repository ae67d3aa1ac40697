"""release_on_exit in a child process: signals, chaining, interpreter exit, undo."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from korvax_kit import Recorder, hotkey, release_on_exit

pytestmark = pytest.mark.skipif(os.name != "posix", reason="sends POSIX signals")

CHILD = """
import signal, sys
from korvax_kit import Recorder, release_on_exit

mode = sys.argv[1]
h = Recorder(lambda name, args: print("sent", name, flush=True))
if mode == "closed":
    # As after `with h.sock:` has closed the socket: every send fails.
    socket_closed = False

    def send(name, args):
        if socket_closed:
            raise OSError(9, "Bad file descriptor")
    h = Recorder(send)

def previous(signum, frame):
    print("previous", signum, flush=True)
    sys.exit(3)

if mode == "chained":
    signal.signal(signal.SIGTERM, previous)
elif mode == "ignored":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
reg = release_on_exit(h)
if mode == "ignored":
    import subprocess
    inherited = subprocess.run([sys.executable, "-c", "import signal; "
                                "print(signal.getsignal(signal.SIGTERM) == signal.SIG_IGN)"],
                               capture_output=True, text=True).stdout.strip()
    print("still ignored", signal.getsignal(signal.SIGTERM) == signal.SIG_IGN, inherited,
          flush=True)
if mode == "user-after":
    signal.signal(signal.SIGTERM, previous)  # the user's handler, installed after ours
    reg.undo()
    print("kept", signal.getsignal(signal.SIGTERM) is previous, flush=True)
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
if mode == "closed":
    from korvax_kit import held
    held(h, "w").__enter__()  # left down: the socket closes under it
    socket_closed = True
print("ready", flush=True)
if mode in ("exit", "closed"):
    sys.exit(0)
# The test closes stdin once it has seen what it waits for. The wait has a
# time-out: a signal that arrives just before a blocking read begins has run
# its C handler already, and the read would never return to let the Python
# handler run.
import select
while not select.select([sys.stdin], [], [], 0.05)[0]:
    pass
sys.stdin.readline()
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
        # A child that never says what is waited for is ended, and the test
        # fails on what it did say.
        watchdog = threading.Timer(60, proc.kill)
        watchdog.start()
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
        watchdog.cancel()
    return proc.returncode, lines + out.splitlines(), err


CASES = [
    # mode, signal, exit code, what the child printed after "ready"
    ("chained", signal.SIGTERM, 3, RELEASES + [f"previous {int(signal.SIGTERM)}"] + RELEASES),
    ("default", signal.SIGTERM, -signal.SIGTERM, RELEASES),
    ("default", signal.SIGINT, None, RELEASES + RELEASES),
    # A closed terminal or a dropped ssh: released by default too.
    *([("default", signal.SIGHUP, -signal.SIGHUP, RELEASES)] if hasattr(signal, "SIGHUP")
      else []),
    # An ignored signal stays ignored: nothing runs on it, the exit still releases.
    ("ignored", signal.SIGTERM, 0, ["still here"] + RELEASES),
    # undo() leaves a handler the user installed after ours in place; ours, which it
    # no longer calls, sends nothing.
    ("user-after", signal.SIGTERM, 3, [f"previous {int(signal.SIGTERM)}"]),
    ("exit", None, 0, RELEASES),
    ("undone", signal.SIGTERM, -signal.SIGTERM, []),
]


@pytest.mark.parametrize("mode, sig, code, after", CASES,
                         ids=[f"{m}-{s.name if s else 'exit'}" for m, s, *_ in CASES])
def test_releases_arrive_and_the_previous_handler_runs(tmp_path, mode, sig, code, after):
    until = after[3] if len(after) > 3 and after[0] != "still here" else None
    returncode, lines, err = run_child(tmp_path, mode, sig, until=until)
    ready = lines.index("ready")
    before, out = lines[:ready], "\n".join(lines)
    assert lines[ready + 1:] == after, out + err
    if code is not None:
        assert returncode == code, out + err
    else:  # Python's own SIGINT handler: KeyboardInterrupt, then the exit hook
        assert "KeyboardInterrupt" in err and returncode != 0
    if mode == "undone":
        assert "restored True" in before
    if mode == "ignored":  # for this process and for the children it starts later
        assert "still ignored True True" in before
    if mode == "user-after":
        assert "kept True" in before


def test_a_release_that_cannot_be_sent_is_said_on_stderr_once(tmp_path):
    returncode, lines, err = run_child(tmp_path, "closed")
    said = [line for line in err.splitlines() if line.startswith("korvax_kit:")]
    assert returncode == 0 and len(said) == 1, err
    assert "release on exit could not be sent (OSError" in said[0] and "key 'w'" in said[0]


DAEMON = """
import atexit, sys, threading
from korvax_kit import Recorder, Stopped, held, release_on_exit

h = Recorder()
stopped = threading.Event()


def worker():
    try:
        while True:
            with held(h, "shift"):
                pass
    except Stopped:
        stopped.set()


def after_the_release():  # registered first, so it runs after the kit's exit hook
    stopped.wait(10)
    calls = list(h.calls)
    first = calls.index(("KeyRel",))
    print("stopped", stopped.is_set(), "downs after", calls[first:].count(("KeyDown", "shift")))


atexit.register(after_the_release)
release_on_exit(h, signals=())
t = threading.Thread(target=worker, daemon=True)
t.start()
while len(h.calls) < 100:  # the worker is looping
    pass
"""


def test_a_daemon_thread_presses_nothing_after_the_exit_release(tmp_path):
    script = tmp_path / "daemon.py"
    script.write_text(DAEMON, encoding="utf-8")
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=60)
    assert proc.stdout.strip() == "stopped True downs after 0", proc.stdout + proc.stderr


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


def test_after_the_users_handler_returns_the_handle_takes_presses_again():
    """The exit release closes the handle to presses; a handler of the user's that
    returns means the program goes on, so the presses come back."""
    r = Recorder()
    seen = []
    before = signal.signal(signal.SIGUSR1, lambda signum, frame: seen.append(signum))
    try:
        release = release_on_exit(r, signals=(signal.SIGUSR1,))
        try:
            signal.raise_signal(signal.SIGUSR1)
            hotkey(r, "a")
        finally:
            release.undo()
    finally:
        signal.signal(signal.SIGUSR1, before)
    assert seen == [signal.SIGUSR1]
    assert r.calls == [("KeyRel",), ("LeftUp",), ("RightUp",), ("Middleup",),
                       ("KeyDown", "a"), ("KeyUp", "a")]
