"""Let go of everything: now, at interpreter exit, on SIGINT, SIGTERM and SIGHUP."""

from __future__ import annotations

import atexit
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterable
from types import FrameType, TracebackType

from . import _gate
from ._handle import Handle
from ._pause import one_command
from ._release import check_repeat, release_everything

_Previous = Callable[[int, FrameType | None], object] | int | None
# The signals a script is ended by: Ctrl-C, kill, and its terminal closed
# (or its ssh dropped), where the system has that one.
EXIT_SIGNALS: tuple[signal.Signals, ...] = (
    signal.SIGINT, signal.SIGTERM, *((signal.SIGHUP,) if hasattr(signal, "SIGHUP") else ()))


@one_command
def release_all(h: Handle, *, repeat: int = 1) -> None:
    """KeyRel, LeftUp, RightUp, Middleup (each round `repeat` times).

    All four are sent even if one fails; the first failure is raised after.
    """
    failed = release_everything(h, check_repeat(repeat, "repeat"))
    if failed is not None:
        raise failed


class ExitRelease:
    """What release_on_exit installed; undo() takes it away again.

    Also a context manager: the handlers are in place inside the block and
    undone after it (the block's end itself sends nothing).
    """

    def __init__(self, h: Handle, signals: tuple[signal.Signals, ...], repeat: int) -> None:
        self._h = h
        self._repeat = repeat
        self._signals = signals
        self._previous: dict[signal.Signals, _Previous] = {}
        self._told = False
        self.active = False

    def _install(self) -> None:
        if self._signals and threading.current_thread() is not threading.main_thread():
            raise RuntimeError("release_on_exit() with signals must be called from the main "
                               "thread (pass signals=() elsewhere)")
        try:
            for sig in self._signals:
                previous = signal.getsignal(sig)
                if previous == signal.SIG_IGN:
                    # Ignored stays ignored: nothing of ours runs on it, and
                    # children started later inherit the ignore.
                    continue
                self._previous[sig] = previous
                signal.signal(sig, self._on_signal)
        except BaseException:
            self._restore_signals()
            raise
        atexit.register(self._at_exit)
        self.active = True

    def _release(self, why: str) -> None:
        # No new presses through the kit from here on (a daemon thread's hold
        # may still be looping); the releases below always go out.
        _gate.close(self._h, why)
        # Nothing may stop the exit from going on, so a failed send is not
        # raised; but a key may now stay down, and that must be said.
        failed = release_everything(self._h, self._repeat)
        if failed is not None and not self._told:
            self._told = True
            held = _gate.held_now(self._h)
            what = (f"held through the kit: {', '.join(held)}" if held else
                    "the kit holds nothing, but keys or buttons sent down by hand may be held")
            try:
                sys.stderr.write(f"korvax_kit: the release on {why} could not be sent "
                                 f"({type(failed).__name__}: {failed}); the box may still "
                                 f"hold what this script pressed ({what})\n")
                sys.stderr.flush()
            except (OSError, ValueError, AttributeError):
                pass  # no stderr left to tell

    def _at_exit(self) -> None:
        if self.active:
            self._release("exit")

    def _on_signal(self, signum: int, frame: FrameType | None) -> None:
        if self.active:
            self._release(signal.Signals(signum).name)
        previous = self._previous.get(signal.Signals(signum), signal.SIG_DFL)
        if callable(previous):
            previous(signum, frame)
            # The previous handler returned: the program carries on, and may press again.
            _gate.reopen(self._h)
        elif previous == signal.SIG_IGN:
            _gate.reopen(self._h)
            return
        else:
            # The default action (or a handler set outside Python): put the
            # default back and take the signal again, so the process ends the
            # way it would have without us.
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)

    def _restore_signals(self) -> None:
        for sig, previous in self._previous.items():
            # A handler the user installed after ours stays in place.
            if signal.getsignal(sig) == self._on_signal:
                signal.signal(sig, previous if previous is not None else signal.SIG_DFL)
        # A handler installed after ours may still call ours: the previous
        # handlers stay known, and inactive, ours only passes the signal on.

    def undo(self) -> None:
        """Unregister the exit hook and put back the previous signal handlers.

        A handler someone installed after ours stays; ours, still called by it,
        then only passes the signal on. Undoing twice does nothing.
        """
        if not self.active:
            return
        self.active = False
        atexit.unregister(self._at_exit)
        self._restore_signals()

    def __enter__(self) -> ExitRelease:
        return self

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.undo()


def release_on_exit(h: Handle, *, signals: Iterable[int] = EXIT_SIGNALS,
                    repeat: int = 1) -> ExitRelease:
    """Run release_all(h) at interpreter exit and on each of `signals`
    (SIGINT, SIGTERM and, where it exists, SIGHUP).

    The earlier handler of each signal runs after the release: Python's
    KeyboardInterrupt for SIGINT, a handler of yours, or the default action
    (the signal is raised again with the default in place, so the process
    ends by the signal as before). A signal that was ignored (SIG_IGN) when
    this is called stays ignored: no handler is set for it. Signal handlers
    can only be set from the main thread.

    Once the release has begun the kit's holds, presses and clicks on `h`
    send no new presses (they raise Stopped; releases still go out), so a
    thread still running cannot press a key after it. A release that cannot
    be sent (the socket already closed) is said on stderr, once.
    """
    wanted = tuple(signal.Signals(s) for s in signals)
    registration = ExitRelease(h, wanted, check_repeat(repeat, "repeat"))
    registration._install()
    return registration
