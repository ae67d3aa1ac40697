"""./dev demo: the simulated box and a first script, side by side on this machine.

The box (korvax_sim) listens on 127.0.0.1:59180 and announces itself to
127.0.0.1:59188; examples/first_script.py imports KORVAX, which finds the box
in its announcement, and sends its commands. Every line the box prints is one
datagram it decoded. Nothing leaves this machine.
"""

import os
import pathlib
import subprocess
import sys
import time

from korvax_sim import SimulatedBox

SCRIPT = pathlib.Path(__file__).with_name("first_script.py")
EXPECTED = 10  # datagrams the script sends: LeftClick2 sends two


def say(who: str, line: str) -> None:
    print(f"{who:>6} | {line}", flush=True)


def main() -> int:
    try:
        box = SimulatedBox(log=lambda line: say("box", line), cid="DEMO")
        box.start()
    except OSError as exc:
        print(f"cannot listen on 127.0.0.1:59180 ({exc}); is another box running?")
        return 1
    try:
        assert box.address is not None  # bound by start()
        say("box", f"listening on {box.address[0]}:{box.address[1]}, announcing to "
                   f"{box.announce_to[0]}:{box.announce_to[1]} every {box.interval} s")
        start = time.perf_counter()
        env = dict(os.environ, PYTHONIOENCODING="utf-8", PYTHONUNBUFFERED="1")
        with subprocess.Popen([sys.executable, str(SCRIPT)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, encoding="utf-8",
                              env=env) as script:
            assert script.stdout is not None  # stdout=PIPE
            for line in script.stdout:
                say("script", line.rstrip("\n"))
        took = time.perf_counter() - start
        try:
            box.wait_for(EXPECTED, timeout=5)
        except TimeoutError:
            pass
        state = box.state
    finally:
        box.close()
    say("demo", f"script exited with {script.returncode} after {took:.2f} s")
    say("demo", f"box decoded {state.total} commands ({state.malformed_count} malformed); "
                f"VID {state.vid} PID {state.pid}, buttons held {sorted(state.buttons)}, "
                f"keys held {sorted(state.keys, key=str)}")
    clean = not state.malformed_count
    return 0 if script.returncode == 0 and state.total == EXPECTED and clean else 1


if __name__ == "__main__":
    sys.exit(main())
