"""Ticks on absolute deadlines: sleep until shortly before each, spin the rest."""

from __future__ import annotations

import asyncio
import ctypes
import sys
import time
from collections.abc import Callable
from fractions import Fraction

from ._checks import check_int, check_ns, check_rate, wrong_value

# The timer slack of the pacing thread while it sleeps: Linux lets a sleep
# end up to the slack (50 µs by default) late so that wake-ups can be merged.
TIMER_SLACK_NS = 1
# prctl()'s arguments, made once: converting them on each call would cost
# three times as much (a few µs a tick at 1 kHz).
_SET = ctypes.c_int(29)  # PR_SET_TIMERSLACK
_GET = ctypes.c_int(30)  # PR_GET_TIMERSLACK
_ZERO = ctypes.c_ulong(0)
_ONE_NS = ctypes.c_ulong(TIMER_SLACK_NS)


def _load_prctl() -> Callable[..., int] | None:
    """Linux's prctl() if this thread's timer slack can be read; None elsewhere."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    prctl.restype = ctypes.c_int
    if prctl(_GET, _ZERO, _ZERO, _ZERO, _ZERO) <= 0:
        return None
    return prctl


_prctl = _load_prctl()

# How long before a deadline the sleep ends and the spin begins. With the
# timer slack at 1 ns a Linux sleep overshoots by a few tens of microseconds;
# elsewhere (or with the slack kept) sleeps overshoot by more, and on a busy
# machine by well over a hundred now and then.
SPIN_NS = 60_000 if _prctl is not None else 300_000
# Today's window where the slack stays as it is.
SPIN_NS_WITH_SLACK = 300_000
# After a sleep that overshot its deadline the spin window grows by half, up
# to this; each tick on time then shrinks it back by 1/16 of the excess. On a
# busy machine this keeps the window near what the sleeps need (a faster
# growth, or a slower return, spins far more for the same lateness).
MAX_SPIN_NS = 2_000_000
# A tick that returns later than this after its deadline counts as late.
LATE_NS = 100_000

Rate = int | float | Fraction
# A rate whose ticks, up to any count a caller plans, are all due at the start.
ALL_AT_ONCE = Fraction(10**18)


class Pacer:
    """Tick k is due at start + k / rate, whatever happened at the ticks before.

    Deadlines are absolute (time.perf_counter_ns by default), so time spent
    between ticks, or a sleep that overshoots, never adds up into drift: a
    late tick is followed by ticks that catch up. wait() sleeps until
    `spin_ns` before the deadline and spins on the clock for the rest.

    Where sleeps overshoot by more than that (a loaded machine, a virtual
    one whose idle CPUs take long to wake), a sleep that ended past its
    deadline widens the spin window by half (`spin_window_ns`, at most
    `max_spin_ns`), and every tick after it narrows the window back toward
    `spin_ns`: more CPU while the sleeps are unreliable, little otherwise.
    `max_spin_ns=spin_ns` turns this off.

    On Linux each sleep runs with the thread's timer slack at 1 ns
    (prctl PR_SET_TIMERSLACK), put back right after, so that the sleep
    ends close to when it was asked to and the spin can be short: 60 µs
    (`spin_ns`), about 0.05 CPU-seconds per second at 1 kHz. Elsewhere, or
    with ``timer_slack=False``, the window is 300 µs as before.

    The clock (integer nanoseconds) and the sleep (seconds) can be replaced,
    for tests or for another time base.
    """

    def __init__(self, rate: Rate, *, spin_ns: int | None = None,
                 max_spin_ns: int = MAX_SPIN_NS, late_ns: int = LATE_NS,
                 timer_slack: bool = True, clock: Callable[[], int] = time.perf_counter_ns,
                 sleep: Callable[[float], object] = time.sleep) -> None:
        period = 1_000_000_000 / check_rate(rate)
        self._prctl = _prctl if timer_slack else None
        if spin_ns is None:
            spin_ns = SPIN_NS if self._prctl is not None else SPIN_NS_WITH_SLACK
        self._num, self._den = period.numerator, period.denominator
        for name, value in (("spin_ns", spin_ns), ("max_spin_ns", max_spin_ns),
                            ("late_ns", late_ns)):
            check_ns(value, name)
        if max_spin_ns < spin_ns:
            raise wrong_value("max_spin_ns", f"at least spin_ns ({spin_ns})", max_spin_ns)
        self.spin_ns = spin_ns
        self.max_spin_ns = max_spin_ns
        self.spin_window_ns = spin_ns
        """How long before the next deadline the sleep ends."""
        self.late_ns = late_ns
        self._clock = clock
        self._sleep = sleep
        self.start_ns: int | None = None
        self.tick = 0
        """The index of the last tick waited for (0 right after start)."""
        self.ticks = 0
        """How many waits returned."""
        self.late = 0
        """How many of them returned more than late_ns after their deadline."""
        self.max_late_ns = 0

    @classmethod
    def every(cls, seconds: float, count: int, *, clock: Callable[[], int] = time.perf_counter_ns,
              sleep: Callable[[float], object] = time.sleep) -> Pacer:
        """A pacer for `count` ticks `seconds` apart, tick 0 at once (not started).

        With nothing to wait for (`seconds` 0 or fewer than two ticks) every
        tick is due at the start, so a loop waits on it either way.
        """
        rate = 1 / Fraction(seconds) if seconds and count > 1 else ALL_AT_ONCE
        return cls(rate, clock=clock, sleep=sleep)

    @property
    def period_ns(self) -> Fraction:
        return Fraction(self._num, self._den)

    def start(self, at_ns: int | None = None) -> int:
        """Make tick 0 due now (or at `at_ns` on the clock); the start time."""
        self.start_ns = self._clock() if at_ns is None else at_ns
        self.tick = 0
        return self.start_ns

    def deadline(self, tick: int) -> int:
        """When tick `tick` is due, on the clock (starts the pacer if needed)."""
        if self.start_ns is None:
            self.start()
        assert self.start_ns is not None
        return self.start_ns + tick * self._num // self._den

    def _next(self, tick: int | None) -> tuple[int, int]:
        if tick is None:
            tick = self.tick + 1
        else:
            tick = check_int(tick, "tick", 0)
        return tick, self.deadline(tick)

    def _count(self, tick: int, deadline: int, now: int) -> int:
        self.tick = tick
        self.ticks += 1
        late = now - deadline
        if late > self.late_ns:
            self.late += 1
        if late > self.max_late_ns:
            self.max_late_ns = late
        return late

    def wait(self, tick: int | None = None) -> int:
        """Return at the deadline of `tick` (default: the next one); how late, in ns.

        A deadline already past returns at once. The first wait starts the
        pacer if start() was not called.
        """
        tick, deadline = self._next(tick)
        clock = self._clock
        now = clock()
        left = deadline - now
        window = self.spin_window_ns
        overslept = False
        if left > window:
            prctl = self._prctl
            if prctl is None:
                self._sleep((left - window) / 1e9)
            else:
                slack = prctl(_GET, _ZERO, _ZERO, _ZERO, _ZERO)
                prctl(_SET, _ONE_NS, _ZERO, _ZERO, _ZERO)
                try:
                    self._sleep((left - window) / 1e9)
                finally:
                    prctl(_SET, ctypes.c_ulong(slack), _ZERO, _ZERO, _ZERO)
            now = clock()
            overslept = now > deadline
        if overslept:
            self.spin_window_ns = min(self.max_spin_ns, max(window * 3 // 2, window + 1))
        else:
            self.spin_window_ns = window - ((window - self.spin_ns) >> 4)
        while now < deadline:
            now = clock()
        return self._count(tick, deadline, now)

    async def await_tick(self, tick: int | None = None) -> int:
        """wait() for asyncio: an asyncio.sleep, no spin, so other tasks run.

        The deadlines stay absolute (no drift); the event loop's timer
        (about a millisecond) bounds how close to each one it wakes.
        """
        tick, deadline = self._next(tick)
        left = deadline - self._clock()
        if left <= 0:
            await asyncio.sleep(0)  # a cancellation point even when behind
        # The loop's timers may fire a little early: sleep again until due.
        while left > 0:
            await asyncio.sleep(left / 1e9)
            left = deadline - self._clock()
        return self._count(tick, deadline, deadline - left)
