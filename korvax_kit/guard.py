"""A handle around a handle: a pause after every command, a time limit and a stop signal.

pyautogui's PAUSE and fail-safe, in the form that fits a box that only
receives: the pointer is on another machine, so there is no corner to throw
it into; the stop is a time limit, a signal or a call of stop().
"""

from __future__ import annotations

import asyncio
import signal
import threading
import time
import weakref
from collections.abc import Callable
from types import FrameType
from typing import Self

from . import _gate, _owed, _pause
from ._checks import check_seconds, wrong_type
from ._commands import HOLDS, KEYED, RELEASES, Commands
from ._gate import Stopped
from ._handle import FullHandle
from ._keys import check_key
from ._release import Releasing, release_everything

_Previous = Callable[[int, FrameType | None], object] | int | None
_Release = Callable[[], None]
# What a release lets go of: "the left button", "the middle button", "key 'shift'".
_BUTTON_OF = {"LeftDown": "the left button", "LeftUp": "the left button",
              "Middledown": "the middle button", "Middleup": "the middle button"}


def _what(name: str, args: tuple[object, ...]) -> str:
    return f"key {args[0]!r}" if name in ("KeyDown", "KeyUp") else _BUTTON_OF[name]


def _time_up(ref: weakref.ref[Guard], reason: str) -> None:
    # The timer holds the guard weakly: a guard nobody holds is collected, and
    # its __del__ ends the timer.
    g = ref()
    if g is not None and not g._closed:  # a close cut short by Ctrl-C left the timer
        g.stop(reason)


def _pass_on(previous: _Previous, signum: int, frame: FrameType | None) -> None:
    if callable(previous):
        previous(signum, frame)
    elif previous == signal.SIG_DFL:
        signal.signal(signum, signal.SIG_DFL)
        signal.raise_signal(signum)


def _signal_handler(ref: weakref.ref[Guard], previous: _Previous
                    ) -> Callable[[int, FrameType | None], None]:
    def on_signal(signum: int, frame: FrameType | None) -> None:
        g = ref()
        if g is None or g._closed:  # a guard gone or closed off the main thread
            _pass_on(previous, signum, frame)
            return
        g._on_signal(signum, frame)
    return on_signal


def _finish(timer: threading.Timer | None, signum: int | None,
            handler: Callable[[int, FrameType | None], None] | None, previous: _Previous,
            down: dict[str, tuple[_Release, int | None]]) -> None:
    """What close() does, for a guard collected without it (it holds no guard)."""
    if timer is not None:
        timer.cancel()
    on_main = threading.current_thread() is threading.main_thread()
    for release, token in reversed(down.copy().values()):
        try:
            release()
        except Exception:  # at exit the handle may be gone already
            pass
        if token is not None and on_main:
            _owed.paid(token)
    if signum is not None and on_main and signal.getsignal(signum) is handler:
        signal.signal(signum, previous if previous is not None else signal.SIG_DFL)


def _loop_running() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


class Guard(Releasing, Commands):
    """Has all 22 command methods; each goes to `h`, then the pause is taken.

    - ``pause``: seconds to sleep after every command (a kit call such as
      glide() or type_text() is one command: its own steps are paced, the
      pause comes once after it). Like pyautogui's PAUSE, set once. In a
      coroutine a command does not sleep (that would stop every other
      task): ``await g.apause()`` takes the pause there, and the kit's async
      functions take it themselves.
    - ``time_limit``: seconds from the making of the guard after which it
      stops (see stop()), from a timer thread.
    - ``stop_signal``: a signal (e.g. ``signal.SIGUSR1``) that stops it and
      raises Stopped in the main thread, wherever the script is; its handler
      is set when the guard is made, so it must be made in the main thread.
    - ``check_keys``: KeyPress, KeyDown and KeyUp keys are checked against
      the kit's vocabulary (see use_keys), as the kit's own functions do.
    - ``sleep``: what takes the pause (time.sleep unless given; one given is
      called in a coroutine too).

    The time limit and the stop signal run from the guard's making, whether
    or not it is used with ``with``; close() ends them, as does the end of
    its ``with`` or ``async with`` block, and the collection of a guard
    never closed (or the interpreter's exit).
    Whatever went down through the guard and is still down (KeyDown keys,
    LeftDown, Middledown) is let go of on every way out: close(), the end
    of the block (an exception, KeyboardInterrupt), a stop. A Ctrl-C on the
    main thread lets go of it before KeyboardInterrupt is raised, wherever
    it lands. A closed guard refuses every command but the releases.
    A Guard is entered once; entering it again raises RuntimeError.
    """

    def __init__(self, h: FullHandle, *, pause: float = 0.0, time_limit: float | None = None,
                 stop_signal: int | None = None, check_keys: bool = True,
                 sleep: Callable[[float], object] | None = None) -> None:
        self.h = h
        self._sleep = sleep
        self.pause = check_seconds(pause, "pause")
        self.time_limit = None if time_limit is None else check_seconds(time_limit,
                                                                        "time_limit")
        if stop_signal is not None and (isinstance(stop_signal, bool)
                                        or not isinstance(stop_signal, int)):
            raise wrong_type("stop_signal", "a signal number or None", stop_signal)
        self.stop_signal = None if stop_signal is None else signal.Signals(stop_signal)
        if self.stop_signal is not None and \
                threading.current_thread() is not threading.main_thread():
            raise RuntimeError("a Guard with stop_signal must be made in the main thread")
        self.check_keys = bool(check_keys)
        self.stopped: str | None = None
        """Why the guard stopped, or None while it runs."""
        self._timer: threading.Timer | None = None
        self._handler: Callable[[int, FrameType | None], None] | None = None
        self._previous: _Previous = None
        self._entered = False
        self._stopping = False
        self._lock = _owed.HeldOff()
        # What went down through the guard and is not up: what -> (its release,
        # the token of the release owed on Ctrl-C), oldest first.
        self._down: dict[str, tuple[_Release, int | None]] = {}
        # Tokens of releases sent off the main thread, paid by the main thread.
        self._unpaid: list[int] = []
        self._closed = False
        ref = weakref.ref(self)
        if self.stop_signal is not None:
            self._handler = _signal_handler(ref, signal.getsignal(self.stop_signal))
            self._previous = signal.signal(self.stop_signal, self._handler)
        if self.time_limit is not None:
            limit = self.time_limit
            self._timer = threading.Timer(limit, _time_up,
                                          (ref, f"the time limit of {limit:g} s was reached"))
            self._timer.daemon = True
            self._timer.start()
        # A guard never closed ends its limits and lets go when it is collected
        # (or at exit). close() detaches this, so that a closed guard runs no
        # Python code when it goes: code run there would swallow a Ctrl-C.
        self._finalizer = weakref.finalize(self, _finish, self._timer, self.stop_signal,
                                           self._handler, self._previous, self._down)

    # --- life cycle ---------------------------------------------------------

    def __enter__(self) -> Self:
        if self._entered:
            raise RuntimeError(f"this {type(self).__name__} was entered already: make a new one")
        self._entered = True
        if self._closed:
            raise RuntimeError(f"this {type(self).__name__} was closed: make a new one")
        return self

    def close(self) -> None:
        """End the time limit and the stop signal, and let go of what went down
        through the guard and is still down, the last pressed first.

        A stop under way finishes its releases first. Closing twice does
        nothing. The first release that failed is raised after the others.
        """
        failed = self._end()
        if failed is not None:
            raise failed

    def _end(self) -> BaseException | None:
        if self._closed:
            self._settle()
            return None
        self._closed = True
        self._finalizer.detach()
        timer = self._timer
        if timer is not None:
            timer.cancel()
            if self._stopping and timer is not threading.current_thread():
                timer.join()  # a stop under way has sent its releases
        failed = self._release_down()
        # Past the guard the wrapped handle takes presses again; the guard
        # itself stays stopped (and closed).
        if self._stopping and _gate.closed(self.h) == self.stopped:
            _gate.reopen(self.h)
        on_main = threading.current_thread() is threading.main_thread()
        if self.stop_signal is not None and on_main \
                and signal.getsignal(self.stop_signal) is self._handler:
            signal.signal(self.stop_signal,
                          self._previous if self._previous is not None else signal.SIG_DFL)
        self._settle()
        return failed

    def _on_signal(self, signum: int, frame: FrameType | None) -> None:
        why = f"signal {signal.Signals(signum).name}"
        self.stop(why)
        raise Stopped(f"stopped: {why}")

    def stop(self, reason: str = "stop() was called") -> None:
        """Stop: every later command but the releases raises Stopped, and everything
        is released now (KeyRel, LeftUp, RightUp, Middleup).

        The kit's holds and presses on the wrapped handle stop too. A script
        that is sleeping or computing goes on until its next command (the
        stop signal interrupts it at once). Stopping twice does nothing.
        """
        with self._lock:
            if self._stopping:
                return
            self._stopping = True
        # Closed first: from here no press gets out, and the releases come after
        # every press that did.
        _gate.close(self, reason)
        _gate.close(self.h, reason)
        release_everything(self.h, 1)
        # Everything is up: what went down through the guard is forgotten, now
        # that its release has gone out.
        for what, (_, token) in self._down.copy().items():
            self._down.pop(what, None)
            self._pay(token)
        self.stopped = reason

    # --- what is down -------------------------------------------------------

    def _pay(self, token: int | None) -> None:
        if token is None:
            return
        if threading.current_thread() is threading.main_thread():
            _owed.paid(token)
        else:  # only the main thread may put the SIGINT handler back
            self._unpaid.append(token)

    def _settle(self) -> None:
        if self._unpaid and threading.current_thread() is threading.main_thread():
            while self._unpaid:
                _owed.paid(self._unpaid.pop())

    def _release_down(self) -> BaseException | None:
        """Let go of what is down, the last pressed first, once, without a pause."""
        first: BaseException | None = None
        for _, (release, token) in reversed(self._down.copy().items()):
            try:
                release()
            except BaseException as exc:  # handed to the caller, which raises it
                if first is None:
                    first = exc
            self._pay(token)
        return first

    def _press(self, name: str, args: tuple[object, ...], send: Callable[..., None]) -> None:
        what = _what(name, args)
        if what in self._down:  # down already: its release is owed already
            _gate.press(self, lambda: send(*args))
            return
        up = getattr(self.h, HOLDS[name])
        up_args = args
        down = self._down  # not self: a guard dropped with something down is collected

        def release() -> None:
            up(*up_args)
            down.pop(what, None)  # forgotten once its release has gone out

        # Owed before it is sent: a Ctrl-C from here on lets go of it first.
        token = _owed.owe(release, what)
        self._down[what] = (release, token)
        try:
            _gate.press(self, lambda: send(*args))
        except Stopped:  # refused: nothing was sent
            self._down.pop(what, None)
            self._pay(token)
            raise

    def _let_go(self, name: str, args: tuple[object, ...]) -> None:
        """Forget what a release that has gone out let go of."""
        if name == "KeyRel":
            gone = [what for what in self._down.copy() if what.startswith("key ")]
        elif name == "RightUp":
            return
        else:
            gone = [_what(name, args)]
        for what in gone:
            entry = self._down.pop(what, None)
            if entry is not None:
                self._pay(entry[1])

    # --- sending ------------------------------------------------------------

    def _kit_pause(self) -> None:
        if not self.pause:
            return
        if self._sleep is not None:
            self._sleep(self.pause)
        elif not _loop_running():  # a blocking sleep would stop every task: apause() there
            time.sleep(self.pause)

    async def _kit_apause(self) -> None:
        if self.pause:
            await asyncio.sleep(self.pause)

    async def apause(self) -> None:
        """The pause, awaited (asyncio.sleep): after a command in a coroutine."""
        await self._kit_apause()

    def _command(self, name: str, *args: object) -> None:
        self._settle()
        if name in KEYED and self.check_keys:
            args = (check_key(args[0], "e"),)
        send = getattr(self.h, name)
        if name in RELEASES:
            send(*args)  # releases go out even after a stop or close, and take no pause then
            self._let_go(name, args)
            if self.stopped is not None or self._closed:
                return
        elif self._closed and self.stopped is None:
            raise Stopped(f"this {type(self).__name__} was closed: make a new one")
        elif name in HOLDS:
            self._press(name, args, send)
        else:
            _gate.press(self, lambda: send(*args))
        if not _pause.inside.get():
            self._kit_pause()
