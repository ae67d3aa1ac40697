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
from collections.abc import Callable
from types import FrameType, TracebackType

from . import _gate, _pause
from ._checks import check_seconds, wrong_type
from ._commands import KEYED, RELEASES, Commands
from ._gate import Stopped
from ._handle import FullHandle
from ._keys import check_key
from ._release import release_everything

_Previous = Callable[[int, FrameType | None], object] | int | None


class Guard(Commands):
    """Has all 22 command methods; each goes to `h`, then the pause is taken.

    - ``pause``: seconds to sleep after every command (a kit call such as
      glide() or type_text() is one command: its own steps are paced, the
      pause comes once after it). Like pyautogui's PAUSE, set once.
    - ``time_limit``: seconds from the start of the guard after which it
      stops (see stop()), from a timer thread.
    - ``stop_signal``: a signal (e.g. ``signal.SIGUSR1``) that stops it and
      raises Stopped in the main thread, wherever the script is.
    - ``check_keys``: KeyPress, KeyDown and KeyUp keys are checked against
      the kit's vocabulary (see use_keys), as the kit's own functions do.
    - ``sleep``: what takes the pause (time.sleep; asyncio code gets
      asyncio.sleep after the kit's async functions).

    Use it as a context manager: the timer and the signal handler are taken
    away when the block ends, after a stop under way has sent its releases;
    the guard itself stays stopped, the wrapped handle takes the kit's
    presses again.
    A Guard is entered once; entering it again raises RuntimeError.
    """

    def __init__(self, h: FullHandle, *, pause: float = 0.0, time_limit: float | None = None,
                 stop_signal: int | None = None, check_keys: bool = True,
                 sleep: Callable[[float], object] = time.sleep) -> None:
        self.h = h
        self._sleep = sleep
        self.pause = check_seconds(pause, "pause")
        self.time_limit = None if time_limit is None else check_seconds(time_limit,
                                                                        "time_limit")
        if stop_signal is not None and (isinstance(stop_signal, bool)
                                        or not isinstance(stop_signal, int)):
            raise wrong_type("stop_signal", "a signal number or None", stop_signal)
        self.stop_signal = None if stop_signal is None else signal.Signals(stop_signal)
        self.check_keys = bool(check_keys)
        self.stopped: str | None = None
        """Why the guard stopped, or None while it runs."""
        self._timer: threading.Timer | None = None
        self._previous: _Previous = None
        self._entered = False
        self._stopping = False
        self._lock = threading.Lock()

    # --- life cycle ---------------------------------------------------------

    def __enter__(self) -> Guard:
        if self._entered:
            raise RuntimeError(f"this {type(self).__name__} was entered already: make a new one")
        self._entered = True
        if self.stop_signal is not None:
            if threading.current_thread() is not threading.main_thread():
                raise RuntimeError("a Guard with stop_signal must be entered in the main thread")
            self._previous = signal.signal(self.stop_signal, self._on_signal)
        if self.time_limit is not None:
            limit = self.time_limit
            self._timer = threading.Timer(limit, self.stop,
                                          (f"the time limit of {limit:g} s was reached",))
            self._timer.daemon = True
            self._timer.start()
        return self

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if self._timer is not None:
            self._timer.cancel()
            if self._stopping:
                self._timer.join()  # a stop under way has sent its releases
            self._timer = None
        # Past the guarded block the wrapped handle takes presses again; the
        # guard itself stays stopped.
        if self._stopping and _gate.closed(self.h) == self.stopped:
            _gate.reopen(self.h)
        if self.stop_signal is not None and signal.getsignal(self.stop_signal) == self._on_signal:
            signal.signal(self.stop_signal,
                          self._previous if self._previous is not None else signal.SIG_DFL)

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
        self.stopped = reason

    # --- sending ------------------------------------------------------------

    def _kit_pause(self) -> None:
        if self.pause:
            self._sleep(self.pause)

    async def _kit_apause(self) -> None:
        if self.pause:
            await asyncio.sleep(self.pause)

    def _command(self, name: str, *args: object) -> None:
        if name in KEYED and self.check_keys:
            args = (check_key(args[0], "e"),)
        send = getattr(self.h, name)
        if name in RELEASES:
            send(*args)  # releases go out even after a stop, and take no pause then
            if self.stopped is not None:
                return
        else:
            _gate.press(self, lambda: send(*args))
        if not _pause.inside.get():
            self._kit_pause()
