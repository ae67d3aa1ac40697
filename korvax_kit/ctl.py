"""korvax-ctl: drive a box from the shell, one chain of actions per call.

    korvax-ctl --to 192.168.1.50 --id KXDV7R2M450A1 do moveto 960 540 click key ctrl+a type hi
    korvax-ctl --to IP --id ID replay session.jsonl --speed 2
    korvax-ctl record session.jsonl
    korvax-ctl discover --json

The whole chain is parsed and checked before anything is sent (exit 2 and
one line naming the fault), then each action is sent as it comes. What the
chain presses is noted as held before its datagram is sent and forgotten
only after its release has been sent; SIGINT, SIGTERM and SIGHUP are taken
by a handler that sends those releases itself before it stops the chain, so
wherever the signal lands nothing the chain pressed stays down.
"""

from __future__ import annotations

import argparse
import atexit
import difflib
import math
import os
import re
import signal
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from types import FrameType
from typing import TYPE_CHECKING

from ._args import PROG, _fail, _Parser, _say, _screen, positive_number
from ._checks import MAX_DISTANCE
from ._handle import FullHandle, Key
from ._keys import split_keys

if TYPE_CHECKING:
    from .replay import Recording

COMMAND_PORT = 59180
DEFAULT_SCREEN = (1920, 1080)
# Longest sleep or glide a chain takes, in seconds: time.sleep refuses far longer ones.
MAX_SECONDS = 86400.0
BUTTONS = ("left", "right", "middle")


class ChainError(ValueError):
    """A chain that cannot run as written; the message is the one line shown."""


# --- the chain, as parsed --------------------------------------------------------


@dataclass(frozen=True)
class Action:
    """One action of a chain: its verb, its values and its options."""

    verb: str
    values: tuple[object, ...] = ()
    repeat: int = 1
    interval: float = 0.0
    duration: float = 0.0


# verb -> (positional value names, options it takes, usage)
_SYNTAX: dict[str, tuple[tuple[str, ...], tuple[str, ...], str]] = {
    "move": (("DX", "DY"), (), "move DX DY"),
    "moveto": (("X", "Y"), ("--duration",), "moveto X Y [--duration S]"),
    "click": ((), ("--repeat", "--interval"),
              "click [left|right|middle] [--repeat N] [--interval S]"),
    "down": ((), (), "down [left|middle]"),
    "up": ((), (), "up [left|right|middle]"),
    "wheel": (("N",), (), "wheel N"),
    "key": (("NAME",), (), "key NAME (a combination: ctrl+c; a key code: code:N)"),
    "keydown": (("NAME",), (), "keydown NAME"),
    "keyup": (("NAME",), (), "keyup NAME"),
    "type": (("TEXT",), (), "type TEXT"),
    "sleep": (("S",), (), "sleep S"),
    "release": ((), (), "release"),
}
ACTIONS = tuple(_SYNTAX)
_INT = re.compile(r"[+-]?[0-9]+")


def _int(word: str, what: str, usage: str, minimum: int | None = None) -> int:
    if not _INT.fullmatch(word):
        raise ChainError(f"{usage}: {what} must be a whole number, not {word!r}")
    n = int(word)
    if abs(n) > MAX_DISTANCE:
        raise ChainError(f"{usage}: {what} must be at most 2**53 in size, not {word}")
    if minimum is not None and n < minimum:
        raise ChainError(f"{usage}: {what} must be at least {minimum}, not {word}")
    return n


def _seconds(word: str, what: str, usage: str) -> float:
    try:
        value = float(word)
    except ValueError:
        raise ChainError(f"{usage}: {what} must be a number of seconds, not {word!r}") from None
    if not math.isfinite(value) or not 0 <= value <= MAX_SECONDS:
        raise ChainError(f"{usage}: {what} must be 0 to {MAX_SECONDS:g} seconds, not {word}")
    return value


_CODE = re.compile(r"code:([0-9]+)")


def _keys(word: str, usage: str) -> tuple[Key, ...]:
    """The keys of a word: names and combinations as the kit takes them, and code:N for
    key code N (on a command line every value is text, and a lone digit is ambiguous)."""
    parts = word.split("+")
    keys: tuple[object, ...] = (word,)
    if "" not in parts and any(_CODE.fullmatch(p) for p in parts):
        keys = tuple(int(m.group(1)) if (m := _CODE.fullmatch(p)) else p for p in parts)
    try:
        return tuple(split_keys(keys, "key"))
    except ValueError as exc:  # UnknownKey, with its suggestion, or an empty name
        hint = "; code:N sends key code N" if "ambiguous" in str(exc) else ""
        raise ChainError(f"{usage}: {exc}{hint}") from None


def parse_chain(words: Sequence[str]) -> list[Action]:
    """The actions of a chain, every value checked; ChainError (one line) at the first fault."""
    if not words:
        raise ChainError(f"do needs at least one action: {', '.join(ACTIONS)}")
    actions: list[Action] = []
    i = 0
    while i < len(words):
        verb = words[i]
        if verb not in _SYNTAX:
            close = difflib.get_close_matches(verb, ACTIONS, n=1, cutoff=0.6)
            hint = f"; did you mean {close[0]!r}?" if close else f"; actions: {', '.join(ACTIONS)}"
            raise ChainError(f"unknown action {verb!r} (word {i + 1} after do){hint}")
        names, options, usage = _SYNTAX[verb]
        i += 1
        values: list[str] = []
        for name in names:
            if i >= len(words):
                raise ChainError(f"{usage}: {name} is missing")
            values.append(words[i])
            i += 1
        button = ""
        if verb in ("click", "down", "up") and i < len(words) and words[i] in BUTTONS:
            button = words[i]
            i += 1
        given: dict[str, str] = {}
        while i < len(words) and words[i].startswith("--"):
            option = words[i]
            if option not in options:
                takes = f"; {verb} takes {', '.join(options)}" if options else ""
                raise ChainError(f"{usage}: unknown option {option!r}{takes}")
            if i + 1 >= len(words):
                raise ChainError(f"{usage}: {option} needs a value")
            given[option] = words[i + 1]
            i += 2
        actions.append(_action(verb, values, button or "left", given, usage))
    return actions


def _action(verb: str, values: list[str], button: str, given: dict[str, str],
            usage: str) -> Action:
    if verb == "move":
        return Action(verb, (_int(values[0], "DX", usage), _int(values[1], "DY", usage)))
    if verb == "moveto":
        duration = _seconds(given.get("--duration", "0"), "--duration", usage)
        return Action(verb, (_int(values[0], "X", usage), _int(values[1], "Y", usage)),
                      duration=duration)
    if verb == "click":
        return Action(verb, (button,), repeat=_int(given.get("--repeat", "1"), "--repeat",
                                                   usage, 1),
                      interval=_seconds(given.get("--interval", "0"), "--interval", usage))
    if verb == "down" and button == "right":
        raise ChainError(f"{usage}: the box has no right-button press without release; "
                         "use 'click right'")
    if verb in ("down", "up"):
        return Action(verb, (button,))
    if verb == "wheel":
        return Action(verb, (_int(values[0], "N", usage),))
    if verb in ("key", "keydown", "keyup"):
        return Action(verb, _keys(values[0], f"{verb} {values[0]}"))
    if verb == "type":
        try:
            values[0].encode("utf-8")
        except UnicodeEncodeError:
            raise ChainError(f"{usage}: the text is not valid UTF-8") from None
        return Action(verb, (values[0],))
    if verb == "sleep":
        return Action(verb, (_seconds(values[0], "S", usage),))
    return Action(verb)  # release


# --- running it ------------------------------------------------------------------


class Signalled(BaseException):
    """The chain was stopped by a signal; what it held was released before this was raised."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_UPS = {"left": "LeftUp", "middle": "Middleup"}
_Handler = Callable[[int, FrameType | None], object] | int | None


@dataclass
class Runner:
    """Runs actions on a handle, knowing at every moment what they hold.

    `keys` and `buttons` are what is down, or may be: an entry is added
    before its press is sent and removed only after its release was sent.
    The signal handler releases what they name, so a signal between any
    two instructions leaves nothing down. `everything` makes it send
    release_all's four releases instead (for a replay, whose presses this
    runner does not see).
    """

    h: FullHandle
    screen: tuple[int, int] = DEFAULT_SCREEN
    sleep: Callable[[float], object] = time.sleep
    everything: bool = False
    keys: list[Key] = field(default_factory=list)
    buttons: list[str] = field(default_factory=list)
    position: tuple[int, int] | None = None
    done: int = 0
    released: list[str] = field(default_factory=list)
    _stopping: bool = False

    # --- the releases, from the handler or after a failure ---------------------

    def _release_calls(self) -> list[tuple[str, Callable[[], None]]]:
        if self.everything:
            h = self.h
            return [("every key", h.KeyRel), ("left button", h.LeftUp),
                    ("right button", h.RightUp), ("middle button", h.Middleup)]
        calls: list[tuple[str, Callable[[], None]]] = [
            (f"key {k!r}", _bound(self.h.KeyUp, k)) for k in reversed(self.keys)]
        calls += [(f"{b} button", getattr(self.h, _UPS[b])) for b in reversed(self.buttons)]
        return calls

    def release_held(self) -> list[str]:
        """Send the release of everything held; what was released. Changes no state,
        so a second signal in the middle of it only sends the same releases again."""
        calls = self._release_calls()
        for _, release in calls:
            try:
                release()
            except Exception:  # noqa: BLE001 - the others must still go out
                pass
        return [what for what, _ in calls]

    def on_signal(self, signum: int, frame: FrameType | None) -> None:
        self.released = self.release_held()
        if self._stopping:
            return  # one stop only: a second signal released again, and that is all
        self._stopping = True
        raise Signalled(signum)

    @contextmanager
    def signals(self) -> Iterator[None]:
        """Our handler on SIGINT, SIGTERM and SIGHUP (where they exist) inside the block.

        A signal ignored when the block starts stays ignored (a background
        job's SIGINT, say). Main thread only, as every Python signal handler.
        """
        wanted = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                  if hasattr(signal, name)]
        before: dict[int, _Handler] = {}
        try:
            for sig in wanted:
                previous = signal.getsignal(sig)
                if previous == signal.SIG_IGN:
                    continue
                before[sig] = previous
                signal.signal(sig, self.on_signal)
            yield
        finally:
            for sig, previous in before.items():
                signal.signal(sig, previous if previous is not None else signal.SIG_DFL)

    # --- the actions -----------------------------------------------------------

    def run(self, actions: Sequence[Action]) -> None:
        """Send each action in turn. On any exception the chain's holds are released
        first (a signal's handler has done it already), then it goes on."""
        try:
            for action in actions:
                self._do(action)
                self.done += 1
        except Signalled:
            raise
        except BaseException:
            self.released = self.release_held()
            raise

    def _press_key(self, k: Key) -> None:
        if k not in self.keys:
            self.keys.append(k)
        self.h.KeyDown(k)

    def _release_key(self, k: Key) -> None:
        self.h.KeyUp(k)
        while k in self.keys:
            self.keys.remove(k)

    def _press_button(self, b: str) -> None:
        if b not in self.buttons:
            self.buttons.append(b)
        (self.h.LeftDown if b == "left" else self.h.Middledown)()

    def _release_button(self, b: str) -> None:
        {"left": self.h.LeftUp, "right": self.h.RightUp, "middle": self.h.Middleup}[b]()
        while b in self.buttons:
            self.buttons.remove(b)

    def _clamped(self, x: int, y: int) -> tuple[int, int]:
        w, h = self.screen
        return min(max(x, 0), w - 1), min(max(y, 0), h - 1)

    def _do(self, a: Action) -> None:
        h = self.h
        verb, values = a.verb, a.values
        if verb == "move":
            dx, dy = values
            assert isinstance(dx, int) and isinstance(dy, int)
            h.S_Mouse(dx, dy)
            if self.position is not None:
                self.position = self._clamped(self.position[0] + dx, self.position[1] + dy)
        elif verb == "moveto":
            x, y = values
            assert isinstance(x, int) and isinstance(y, int)
            self._moveto(self._clamped(x, y), a.duration)
        elif verb == "click":
            click = {"left": h.LeftClick, "right": h.RightClick, "middle": h.Middleclick}[
                str(values[0])]
            for n in range(a.repeat):
                if n and a.interval:
                    self.sleep(a.interval)
                click()
        elif verb == "down":
            self._press_button(str(values[0]))
        elif verb == "up":
            self._release_button(str(values[0]))
        elif verb == "wheel":
            assert isinstance(values[0], int)
            h.Wheel(values[0])
        elif verb == "key":
            keys = [k for k in values if isinstance(k, int | str)]
            if len(keys) == 1:
                h.KeyPress(keys[0])  # one datagram: the box presses and lets go
            else:
                for k in keys:
                    self._press_key(k)
                for k in reversed(keys):
                    self._release_key(k)
        elif verb == "keydown":
            for key in values:
                assert isinstance(key, int | str)
                self._press_key(key)
        elif verb == "keyup":
            for key in reversed(values):
                assert isinstance(key, int | str)
                self._release_key(key)
        elif verb == "type":
            if values[0]:
                h.KeyCode(str(values[0]))
        elif verb == "sleep":
            assert isinstance(values[0], float)
            self.sleep(values[0])
        elif verb == "release":
            from .exits import release_all

            release_all(h)
            self.keys.clear()
            self.buttons.clear()

    def _moveto(self, target: tuple[int, int], duration: float) -> None:
        w, hgt = self.screen
        if duration <= 0:
            self.h.B_Mouse(target[0], target[1], w, hgt)
            self.position = target
            return
        start = self.position
        if start is None:
            # Nothing says where the pointer is: start the glide at the centre, in the open.
            start = (w // 2, hgt // 2)
            self.h.B_Mouse(start[0], start[1], w, hgt)
        from .motion import glide_to

        self.position = None  # unknown while gliding, should the glide be cut short
        glide_to(self.h, start, target, duration, frame=(w, hgt))
        self.position = target


def _bound(method: Callable[[Key], None], k: Key) -> Callable[[], None]:
    def call() -> None:
        method(k)
    return call


# --- the command line ------------------------------------------------------------


def _port(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port 1 to 65535, got {text!r}")
    return int(text)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description=(
        "Drive a box from the shell: a chain of actions, a replay of a record, a recording "
        "of this machine's keyboard and mouse, or finding the box."),
        epilog=("actions: " + "; ".join(usage for _, _, usage in _SYNTAX.values())
                + ". Without --to and --id the box is found by its announcement first."))
    p.add_argument("--to", metavar="IP", help="the box's address")
    p.add_argument("--id", metavar="ID", help="the box's device ID")
    p.add_argument("--port", type=_port, default=COMMAND_PORT,
                   help=f"the box's command port (default {COMMAND_PORT})")
    p.add_argument("--screen", type=_screen, default=DEFAULT_SCREEN, metavar="WxH",
                   help="the box's screen, the frame of moveto (default 1920x1080)")
    p.add_argument("--dry-run", action="store_true",
                   help="print each datagram (as a bytes literal) instead of sending it; "
                        "finds no box")
    p.add_argument("command", choices=("do", "replay", "record", "discover"),
                   help="do ACTION..., replay FILE [--speed X], record FILE [--stop CHORD] "
                        "[--duration S] [--fold-text], discover [--timeout S] [--json]; "
                        "COMMAND --help for each")
    p.add_argument("rest", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    return p


def _replay_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=f"{PROG} replay", description="Send a record again, at its times.")
    p.add_argument("file")
    p.add_argument("--speed", type=positive_number, default=1.0, help="times faster (default 1)")
    p.add_argument("--across-gaps", action="store_true",
                   help="replay a record with gaps (lines the box could not write), "
                        "with a warning for each")
    return p


class _Printer:
    """Stands in for the handle's socket in a dry run: each datagram on one line."""

    def sendto(self, data: bytes, address: object) -> int:
        sys.stdout.write(f"{bytes(data)!r}\n")
        sys.stdout.flush()
        return len(data)


def _handle(args: argparse.Namespace) -> FullHandle:
    """A handle for the box named (or found); in a dry run one whose sends are printed."""
    if (args.to is None) != (args.id is None):
        _fail("give both --to IP and --id ID, or neither (then the box is found first)")
    ip, device_id = args.to, args.id
    if args.dry_run:
        ip, device_id = ip or "127.0.0.1", device_id or "KXDV7R2M450SIM1"
    elif ip is None:
        try:
            from .discovery import discover  # type: ignore[import-not-found, unused-ignore]
        except ImportError:
            _fail("finding the box is not available here; give --to IP and --id ID")
        found = discover(quiet=True)
        if found is None:
            _fail("no box announced itself; give --to IP and --id ID", 1)
        ip, device_id = str(found[0]), str(found[1])
        _say(f"found the box {device_id} at {ip}")
    from .connect import connect

    h = connect(ip, device_id)
    h.broadcast_addr = (ip, args.port)
    if args.dry_run:
        h.sock.close()
        h.sock = _Printer()  # type: ignore[assignment, unused-ignore]
    else:
        # Closed on the way out, whichever way that is, not left to the collector.
        atexit.register(h.sock.close)
    return h  # type: ignore[return-value, unused-ignore]


def _end(runner: Runner, stopped: Signalled | None) -> int:
    """Say how the chain ended; end the process by the signal that stopped it, if one did."""
    if stopped is None:
        return 0
    what = ", ".join(runner.released) or "nothing was held"
    _say(f"stopped by {stopped} after {runner.done} action(s); released: {what}")
    if os.name == "posix":
        sys.stdout.flush()
        signal.signal(stopped.signum, signal.SIG_DFL)
        os.kill(os.getpid(), stopped.signum)
    return 128 + stopped.signum


def _run_chain(args: argparse.Namespace) -> int:
    if args.rest[:1] in (["-h"], ["--help"]):
        print(f"usage: {PROG} [--to IP --id ID] [--port P] [--screen WxH] [--dry-run] do "
              "ACTION...\nactions:\n" + "\n".join(f"  {u}" for _, _, u in _SYNTAX.values()))
        return 0
    try:
        actions = parse_chain(args.rest)
    except ChainError as exc:
        _fail(str(exc))

    runner = Runner(_handle(args), args.screen, time.sleep)
    stopped: Signalled | None = None
    try:  # around the handlers' whole time: a signal may also land as they are put back
        with runner.signals():
            try:
                runner.run(actions)
            except Exception as exc:
                what = ", ".join(runner.released) or "nothing was held"
                _fail(f"action {runner.done + 1} ({actions[runner.done].verb}) failed: "
                      f"{type(exc).__name__}: {exc}; released: {what}", 1)
    except Signalled as exc:
        stopped = exc
    if stopped is None and (runner.keys or runner.buttons):
        held = [f"key {k!r}" for k in runner.keys] + [f"{b} button" for b in runner.buttons]
        _say(f"still held, as the chain left it: {', '.join(held)} "
             "(keyup, up or release lets go)")
    return _end(runner, stopped)


def _run_replay(args: argparse.Namespace) -> int:
    options = _replay_parser().parse_args(args.rest)
    from .replay import load_recording, replay

    try:
        with warnings.catch_warnings(record=True) as gaps:
            warnings.simplefilter("always", RuntimeWarning)
            recording: Recording = load_recording(options.file,
                                                  across_gaps=options.across_gaps)
        for gap in gaps:
            _say(f"replay: warning: {gap.message}")
    except (OSError, ValueError) as exc:
        _fail(f"replay: {exc}")

    runner = Runner(_handle(args), args.screen, everything=True)
    stopped: Signalled | None = None
    started = time.perf_counter()
    try:
        with runner.signals():
            try:
                done = replay(runner.h, recording, options.speed)
            except Exception as exc:
                runner.release_held()
                _fail(f"replay failed: {type(exc).__name__}: {exc}; released everything", 1)
    except Signalled as exc:
        stopped = exc
    if stopped is None:
        took = time.perf_counter() - started
        _say(f"replayed {done.sent} command(s) in {took:.3f} s, {done.pacer.late} late")
    return _end(runner, stopped)


def main(argv: list[str] | None = None) -> int:
    try:
        return _main(sys.argv[1:] if argv is None else argv)
    except KeyboardInterrupt:  # before a chain's own handlers, or after: nothing is held
        _say("interrupted")
        return 128 + signal.SIGINT


def _main(argv: list[str]) -> int:
    args = _parser().parse_args(argv)
    if args.command == "discover":
        try:
            from .discovery import main_discover  # type: ignore[import-not-found, unused-ignore]
        except ImportError:
            _fail("discover is not available in this installation")
        status: int = main_discover(list(args.rest))
        return status
    if args.command == "record":
        from .capture import main_record

        return main_record(list(args.rest))
    if args.command == "replay":
        return _run_replay(args)
    return _run_chain(args)


if __name__ == "__main__":
    sys.exit(main())
