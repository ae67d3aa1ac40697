"""Recording what a person does at this machine's keyboard and mouse, as a record that
replay() (and korvax-sim plot) read: korvax-ctl record FILE.

This is the one module of the kit that needs more than the standard library:
pynput (the extra ``korvax-link[capture]``), imported only when listening
starts. What the listeners report is turned into the box's commands by
Translator, which knows nothing of pynput, so its rules are tested alone:

- moves are absolute, B_Mouse(x, y, w, h) with this screen as the frame: a
  listener reports positions, and a position replays where the person
  pointed whatever the other machine's pointer speed and acceleration, and
  wherever its pointer was when the replay began; relative steps would add
  those errors up, and lose the pushes against a screen edge;
- the left and middle buttons as downs and ups; the right button as one
  RightClick when pressed (the box has no right-button press without
  release); the wheel's vertical steps;
- keys as downs and ups, by the box's names (a typed "!" is digit1, with the
  shift that was recorded before it); a key held down is recorded once, as
  the other machine repeats a held key itself;
- with `fold_text`, a run of printable keys typed with no modifier but
  shift becomes one KeyCode of the text, at the time of its first key;
- what the box cannot be told (another mouse button, a sideways scroll, a
  key outside its vocabulary) is named as it happens and counted, never
  dropped without a word;
- the stop chord is not recorded: the downs of a chord's first keys are
  held back until the chord is complete (then dropped) or broken (then
  written, at their own times); so is ctrl+c, which ends a recording from
  its terminal. The record ends by releasing whatever it left down, so a
  replay of it leaves nothing held.
"""

from __future__ import annotations

import importlib
import math
import os
import signal
import sys
import threading
import time
from collections import Counter
from collections.abc import Callable, Iterable
from types import FrameType, ModuleType
from typing import IO, Any, NamedTuple

from korvax_sim.arrival import Event
from korvax_sim.grammar import decode
from korvax_sim.record import event_json, header_json

from ._args import positive_number
from ._handle import Key
from ._keys import split_keys

DEFAULT_STOP = "ctrl+shift+f12"
# Where a record's lines say they came from (a box writes the sender's address).
SOURCE = ("capture", 0)

# pynput's names for the special keys -> the box's.
PYNPUT_KEYS: dict[str, str] = {
    "alt": "alt", "alt_l": "lalt", "alt_r": "ralt", "alt_gr": "ralt",
    "backspace": "backspace", "caps_lock": "capslock", "cmd": "win", "cmd_l": "lwin",
    "cmd_r": "rwin", "ctrl": "ctrl", "ctrl_l": "lctrl", "ctrl_r": "rctrl",
    "delete": "delete", "down": "down", "end": "end", "enter": "enter", "esc": "esc",
    "home": "home", "left": "left", "page_down": "pagedown", "page_up": "pageup",
    "right": "right", "shift": "shift", "shift_l": "lshift", "shift_r": "rshift",
    "space": "space", "tab": "tab", "up": "up", "insert": "insert", "menu": "menu",
    "num_lock": "numlock", "pause": "pause", "print_screen": "printscreen",
    "scroll_lock": "scrolllock", "media_play_pause": "playpause",
    "media_volume_mute": "volumemute", "media_volume_down": "volumedown",
    "media_volume_up": "volumeup", "media_previous": "prevtrack", "media_next": "nexttrack",
    **{f"f{n}": f"f{n}" for n in range(1, 25)},
}
# A character typed with shift -> the key it is on (the US layout).
_SHIFTED = dict(zip("!@#$%^&*()_+{}|:\"~<>?",
                    ["digit1", "digit2", "digit3", "digit4", "digit5", "digit6", "digit7",
                     "digit8", "digit9", "digit0", "minus", "equals", "leftbracket",
                     "rightbracket", "backslash", "semicolon", "quote", "backquote", "comma",
                     "period", "slash"], strict=True))
_GENERIC = {"lctrl": "ctrl", "rctrl": "ctrl", "lshift": "shift", "rshift": "shift",
            "lalt": "alt", "ralt": "alt", "lwin": "win", "rwin": "win"}
_MODIFIERS = frozenset({"ctrl", "alt", "win"})
# The datagram text of each command the translator writes.
_TEXTS: dict[str, Callable[..., str]] = {
    "B_Mouse": lambda x, y, w, h: f"KX-LNK=mouse:absmove,{x},{y}, {w}, {h}",
    "LeftDown": lambda: "KX-LNK=mouse:leftdown", "LeftUp": lambda: "KX-LNK=mouse:leftup",
    "RightClick": lambda: "KX-LNK=mouse:rightclick",
    "Middledown": lambda: "KX-LNK=mouse:middledown",
    "Middleup": lambda: "KX-LNK=mouse:middleup",
    "Wheel": lambda n: f"KX-LNK=mouse:wheel,{n}",
    "KeyDown": lambda k: f"KX-LNK=key:down,{k}", "KeyUp": lambda k: f"KX-LNK=key:up,{k}",
    "KeyCode": lambda text: f"KX-LNK=key:string,{text}",
}


def generic(name: Key) -> Key:
    """A modifier without its side (rshift -> shift); any other key as it is."""
    return _GENERIC.get(name, name) if isinstance(name, str) else name


def char_key(char: str) -> str | None:
    """The box's name of the key a typed character is on, or None."""
    from ._keys import check_key

    if len(char) != 1:
        return None
    if "a" <= char.lower() <= "z" and char.isascii():
        return char.lower()
    if char.isascii() and char.isdigit():
        return f"digit{char}"
    if char in _SHIFTED:
        return _SHIFTED[char]
    try:
        key = check_key(char)
    except ValueError:
        return None
    return key if isinstance(key, str) else None


def parse_chord(chord: str) -> frozenset[Key]:
    """The keys of a chord such as "ctrl+shift+f12", sides ignored; UnknownKey if one is not
    a key."""
    keys = split_keys((chord,), "stop")
    return frozenset(generic(k) for k in keys)


class Command(NamedTuple):
    """One command of a record: its time (time.time()), the handle method and its values."""

    time: float
    method: str
    args: tuple[object, ...]
    char: str | None = None  # for a key: the character it typed, if printable
    repeat: bool = False  # a key's down again while held (the local auto-repeat)


def line(c: Command) -> str:
    """The record line of a command, as a box that received it would write it."""
    cmd = decode(_TEXTS[c.method](*c.args).encode("utf-8"))
    return event_json(Event(c.time, SOURCE, cmd))


class Translator:
    """Listener events in, the box's commands out (to `emit`), in time order.

    `note` gets one sentence the first time something cannot be recorded.
    Not thread-safe: one caller at a time (record() holds a lock).
    """

    def __init__(self, screen: tuple[int, int], emit: Callable[[Command], object], *,
                 stop: frozenset[Key] = frozenset(), fold_text: bool = False,
                 note: Callable[[str], object] = lambda message: None) -> None:
        self.screen = screen
        self._emit_out = emit
        self.stop = stop
        self._chords = [c for c in (stop, frozenset({"ctrl", "c"})) if c]
        self.fold_text = fold_text
        self._note = note
        self.stopped = False  # the stop chord was pressed
        self.unknown: Counter[str] = Counter()
        self.count = 0
        self._position: tuple[int, int] | None = None
        self._buttons: list[str] = []  # left and middle, as recorded down
        self._right_at: tuple[int, int] | None = None
        self._down: list[Key] = []  # keys recorded down (or held back)
        # Downs held back while they may be the start of a chord, and what follows them.
        self._pending: list[Command] = []
        self._maybe: list[tuple[Key, Key]] = []  # (key, its generic name) held back
        # Folding typed text.
        self._run: list[str] = []
        self._run_time = 0.0
        self._folded: set[Key] = set()
        self._shifts: list[Command] = []  # shift downs not yet written
        self._absorbed: set[Key] = set()  # shifts down whose down went into a run

    # --- what the listeners report ----------------------------------------------

    def move(self, t: float, x: int, y: int) -> None:
        w, h = self.screen
        point = (min(max(int(x), 0), w - 1), min(max(int(y), 0), h - 1))
        if point != self._position:
            self._position = point
            self._out(Command(t, "B_Mouse", (point[0], point[1], w, h)), resolve=False)

    def button(self, t: float, x: int, y: int, name: str, pressed: bool) -> None:
        self.move(t, x, y)
        if name in ("left", "middle"):
            down, up = ("LeftDown", "LeftUp") if name == "left" else ("Middledown", "Middleup")
            if pressed and name not in self._buttons:
                self._buttons.append(name)
                self._out(Command(t, down, ()))
            elif not pressed and name in self._buttons:
                self._buttons.remove(name)
                self._out(Command(t, up, ()))
        elif name == "right":
            if pressed:
                self._right_at = self._position
                self._out(Command(t, "RightClick", ()))
            elif self._right_at is not None and self._right_at != self._position:
                self._unknown("right-button drag", "a right-button drag is recorded as a "
                              "click where it began: the box has no right-button press "
                              "without release")
        elif pressed:
            self._unknown(f"mouse button {name}", f"mouse button {name!r} is not recorded: "
                          "the box has left, right and middle only")

    def scroll(self, t: float, x: int, y: int, dx: int, dy: int) -> None:
        self.move(t, x, y)
        if dy:
            self._out(Command(t, "Wheel", (int(dy),)))
        if dx:
            self._unknown("sideways scroll", "a sideways scroll is not recorded: the box's "
                          "wheel is up and down only")

    def key(self, t: float, pressed: bool, name: Key | None, char: str | None = None,
            label: str = "") -> None:
        """A key went down or up: `name` in the box's vocabulary (None: it has none;
        `label` then names it), `char` the printable character it typed, if any."""
        if name is None:
            if pressed:
                self._unknown(f"key {label}", f"key {label} is not recorded: the box's "
                              "vocabulary has no name for it")
            return
        if char is not None and not (len(char) == 1 and char.isprintable()):
            char = None
        g = generic(name)
        if pressed:
            if name in self._down:
                if self.fold_text and char is not None:
                    self._out(Command(t, "KeyDown", (name,), char, repeat=True), resolve=False)
                return
            held = {m for _, m in self._maybe} | {g}
            if held == self.stop:
                self.stopped = True
                self._drop_maybe()
                self._flush()
                return
            self._down.append(name)
            if any(held <= chord for chord in self._chords):
                self._maybe.append((name, g))
                self._pending.append(Command(t, "KeyDown", (name,), char))
                return
            self._out(Command(t, "KeyDown", (name,), char))
        elif name in self._down:
            self._down.remove(name)
            self._out(Command(t, "KeyUp", (name,), char))

    def finish(self, t: float, interrupted: bool) -> None:
        """The end of the recording at `t`: what it left down is released there.
        `interrupted` (Ctrl-C): a chord's first keys still held back were that
        ctrl+c, and are left out."""
        if interrupted:
            self._drop_maybe()
        self._flush()
        for name in reversed(list(self._down)):
            self.key(t, False, name)
        for b in reversed(list(self._buttons)):
            self.button(t, *(self._position or (0, 0)), b, False)
        self._end_run()
        self._write_shifts()

    # --- the chord's hold-back ---------------------------------------------------

    def _drop_maybe(self) -> None:
        for name, _ in self._maybe:
            self._pending = [c for c in self._pending
                             if not (c.method == "KeyDown" and c.args == (name,))]
            if name in self._down:
                self._down.remove(name)
        self._maybe.clear()

    def _flush(self) -> None:
        pending, self._pending = self._pending, []
        self._maybe.clear()
        for c in pending:
            self._fold(c)

    def _out(self, c: Command, resolve: bool = True) -> None:
        """`c` after whatever is held back; a move or a key's repeat does not end the
        hold-back (a chord may be pressed while the pointer moves), anything else does."""
        if self._pending:
            if not resolve:
                self._pending.append(c)
                return
            self._flush()
        self._fold(c)

    # --- folding typed text ------------------------------------------------------

    def _fold(self, c: Command) -> None:
        if not self.fold_text:
            if not c.repeat:
                self._write(c)
            return
        name: Key | None = None
        if c.method in ("KeyDown", "KeyUp") and isinstance(c.args[0], int | str):
            name = c.args[0]
        if c.method == "KeyDown" and name is not None:
            g = generic(name)
            if c.char is not None and not self._modifiers():
                self._absorbed.update(shift.args[0] for shift in self._shifts
                                      if isinstance(shift.args[0], int | str))
                self._shifts.clear()
                if not self._run:
                    self._run_time = c.time
                self._run.append(c.char)
                self._folded.add(name)
                return
            if c.repeat:
                return
            if g == "shift":
                self._shifts.append(c)
                return
        elif c.method == "KeyUp" and name is not None:
            if name in self._folded:
                self._folded.discard(name)
                return
            if name in self._absorbed:
                self._absorbed.discard(name)
                return
        self._end_run()
        self._write_shifts()
        for s in sorted(self._absorbed, key=str):  # still held: down again, for what follows
            self._write(Command(c.time, "KeyDown", (s,)))
        self._absorbed.clear()
        self._write(c)

    def _modifiers(self) -> bool:
        """A modifier other than shift is down (a shortcut, not text)."""
        return any(generic(k) in _MODIFIERS for k in self._down)

    def _end_run(self) -> None:
        if self._run:
            text, self._run = "".join(self._run), []
            self._write(Command(self._run_time, "KeyCode", (text,)))

    def _write_shifts(self) -> None:
        shifts, self._shifts = self._shifts, []
        for s in shifts:
            self._write(s)

    def _write(self, c: Command) -> None:
        self.count += 1
        self._emit_out(c)

    def _unknown(self, label: str, sentence: str) -> None:
        if label not in self.unknown:
            self._note(sentence)
        self.unknown[label] += 1


# --- listening with pynput ---------------------------------------------------------


class CaptureUnavailable(RuntimeError):
    """This machine's keyboard and mouse cannot be listened to here; the message says why."""


def _pynput() -> tuple[ModuleType, ModuleType]:
    try:
        keyboard = importlib.import_module("pynput.keyboard")
        mouse = importlib.import_module("pynput.mouse")
    except ModuleNotFoundError as exc:
        if exc.name is not None and exc.name.split(".")[0] == "pynput":
            raise CaptureUnavailable("recording needs pynput: pip install "
                                     "'korvax-link[capture]'") from None
        raise CaptureUnavailable(f"cannot listen to this machine's keyboard and mouse: "
                                 f"{exc}") from None
    except Exception as exc:  # pynput's backends fail as they load (no display, say)
        raise CaptureUnavailable(f"cannot listen to this machine's keyboard and mouse: "
                                 f"{exc}") from None
    return keyboard, mouse


def screen_size() -> tuple[int, int]:
    """This machine's screen in pixels (the primary one), as the listeners count them."""
    try:
        if sys.platform == "win32":
            import ctypes

            metrics = ctypes.windll.user32.GetSystemMetrics  # type: ignore[attr-defined, unused-ignore]
            return int(metrics(0)), int(metrics(1))
        if sys.platform == "darwin":
            quartz: Any = importlib.import_module("Quartz")
            display = quartz.CGMainDisplayID()
            return int(quartz.CGDisplayPixelsWide(display)), int(quartz.CGDisplayPixelsHigh(
                display))
        xlib: Any = importlib.import_module("Xlib.display")
        d = xlib.Display()
        try:
            s = d.screen()
            return int(s.width_in_pixels), int(s.height_in_pixels)
        finally:
            d.close()
    except Exception as exc:
        raise CaptureUnavailable(f"cannot tell this screen's size ({exc}); give it: "
                                 "--screen WxH") from None


def _key_of(key: Any) -> tuple[Key | None, str | None, str]:
    """A pynput key as (the box's name or None, the character it typed, a label)."""
    name = getattr(key, "name", None)
    if isinstance(name, str):  # a pynput Key: a special key
        return PYNPUT_KEYS.get(name), " " if name == "space" else None, name
    char = getattr(key, "char", None)
    if isinstance(char, str) and char:
        return char_key(char), char, repr(char)
    return None, None, f"<{getattr(key, 'vk', '?')}>"


class Captured(NamedTuple):
    """What record() wrote: how many commands, over how long, why it stopped, the screen,
    and what it could not record (a name for each, with a count)."""

    commands: int
    seconds: float
    stopped_by: str
    screen: tuple[int, int]
    unknown: dict[str, int]


def record(target: str | os.PathLike[str] | IO[str], *, stop: str = DEFAULT_STOP,
           duration: float | None = None, fold_text: bool = False,
           screen: tuple[int, int] | None = None, overwrite: bool = False,
           say: Callable[[str], object] = print) -> Captured:
    """Record this machine's keyboard and mouse into `target` until the `stop` chord is
    pressed, `duration` seconds pass, or SIGINT/SIGTERM (Ctrl-C) arrives.

    Nothing is recorded before `say` was told that recording has begun. A
    path is created anew (FileExistsError unless `overwrite`). Signals are
    taken only when called from the main thread.
    """
    stop_keys = parse_chord(stop)
    if duration is not None and not (math.isfinite(duration) and duration > 0):
        raise ValueError(f"duration must be a positive number of seconds, not {duration!r}")
    keyboard, mouse = _pynput()
    size = screen if screen is not None else screen_size()
    if isinstance(target, str | os.PathLike):
        out: IO[str] = open(target, "w" if overwrite else "x", encoding="utf-8")
        owned = True
    else:
        out, owned = target, False
    lock = threading.Lock()
    armed = False
    wall, perf = time.time(), time.perf_counter()

    def now() -> float:
        return wall + (time.perf_counter() - perf)

    def emit(c: Command) -> None:
        out.write(line(c) + "\n")
        out.flush()  # a record cut short by a crash keeps what it had

    translator = Translator(size, emit, stop=stop_keys, fold_text=fold_text, note=say)
    done = threading.Event()

    failed: list[BaseException] = []

    def guarded(call: Callable[..., None], arity: int) -> Callable[..., None]:
        # pynput adds whether the event was injected when a callback takes more: it
        # is not wanted (xdotool's events, and a remote desktop's, are the person's).
        def on_event(*args: Any) -> None:
            with lock:
                if not armed or done.is_set():
                    return
                try:
                    # Stamped under the lock: the two listeners' events are written in
                    # the order of their times, as replay needs.
                    call(now(), *args[:arity])
                except Exception as exc:  # a listener that raises stops: end it all, say why
                    failed.append(exc)
                    done.set()
                if translator.stopped:
                    done.set()
        return on_event

    def keyed(pressed: bool) -> Callable[..., None]:
        def call(t: float, key: Any) -> None:
            translator.key(t, pressed, *_key_of(key))
        return call

    def clicked(t: float, x: int, y: int, button: Any, pressed: bool) -> None:
        translator.button(t, x, y, str(getattr(button, "name", button)), pressed)

    listeners = [
        keyboard.Listener(on_press=guarded(keyed(True), 1),
                          on_release=guarded(keyed(False), 1)),
        mouse.Listener(on_move=guarded(translator.move, 2), on_click=guarded(clicked, 4),
                       on_scroll=guarded(translator.scroll, 4)),
    ]
    signalled: list[int] = []

    def on_signal(signum: int, frame: FrameType | None) -> None:
        signalled.append(signum)  # only noted: the loop below ends at its next look

    previous: dict[int, Any] = {}
    how = "duration"
    try:
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                previous[sig] = signal.signal(sig, on_signal)
        for listener in listeners:
            listener.start()
        for listener in listeners:
            listener.wait()
        start = now()
        out.write(header_json(start, size) + "\n")
        out.flush()
        limit = f", or after {duration:g} s" if duration is not None else ""
        say(f"recording to {getattr(out, 'name', 'the record')} (screen {size[0]}x{size[1]}); "
            f"stop with {stop}, Ctrl-C here{limit}")
        with lock:
            armed = True
        deadline = None if duration is None else time.monotonic() + duration
        while not done.wait(0.02):
            if signalled:
                how = signal.Signals(signalled[0]).name
                break
            if deadline is not None and time.monotonic() >= deadline:
                break
        with lock:
            done.set()
            if translator.stopped:
                how = stop
            end = now()
            translator.finish(end, interrupted=bool(signalled) and not translator.stopped)
    finally:
        for listener in listeners:
            listener.stop()
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if owned:
            out.close()
    if failed:
        raise failed[0]
    return Captured(translator.count, end - start, how, size, dict(translator.unknown))


def main_record(argv: Iterable[str]) -> int:
    """korvax-ctl record FILE [--stop CHORD] [--duration S] [--fold-text] [--screen WxH]."""
    from .ctl import _fail, _Parser, _say, _screen

    p = _Parser(prog="korvax-ctl record", description=(
        "Record this machine's keyboard and mouse as a record that korvax-ctl replay sends "
        "to a box. Everything typed is in it, passwords included."))
    p.add_argument("file")
    p.add_argument("--stop", default=DEFAULT_STOP, metavar="CHORD",
                   help=f"the keys that end the recording, not recorded (default {DEFAULT_STOP})")
    p.add_argument("--duration", type=positive_number, metavar="S", help="stop after S seconds")
    p.add_argument("--fold-text", action="store_true",
                   help="record a run of typed characters as one text (KeyCode)")
    p.add_argument("--screen", type=_screen, metavar="WxH",
                   help="this screen's size, if it cannot be found")
    p.add_argument("--overwrite", action="store_true", help="replace FILE if it exists")
    args = p.parse_args(list(argv))
    try:
        parse_chord(args.stop)
    except ValueError as exc:
        _fail(f"record --stop: {exc}")
    if not args.overwrite and os.path.lexists(args.file):
        _fail(f"record: {args.file} exists; remove it or give --overwrite")
    try:
        got = record(args.file, stop=args.stop, duration=args.duration,
                     fold_text=args.fold_text, screen=args.screen, overwrite=args.overwrite,
                     say=_say)
    except FileExistsError:
        _fail(f"record: {args.file} exists; remove it or give --overwrite")
    except CaptureUnavailable as exc:
        _fail(f"record: {exc}", 1)
    except OSError as exc:
        _fail(f"record: {exc}", 1)
    _say(f"recorded {got.commands} command(s) in {got.seconds:.1f} s to {args.file} "
         f"(stopped by {got.stopped_by})")
    if got.unknown:
        _say("not recorded: " + ", ".join(f"{what} x{n}" for what, n in got.unknown.items()))
    return 0
