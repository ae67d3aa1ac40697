"""korvax_kit.Pacer, against an injected clock and sleep (nothing here waits for real time
except the asyncio case, which checks only that no tick comes early)."""

import asyncio
import math
import sys
from fractions import Fraction

import pytest
from hypothesis import given
from hypothesis import strategies as st

from korvax_kit import Pacer

MS = 1_000_000


class FakeTime:
    """A clock that moves `read` ns per reading, and a sleep that moves it by the
    time asked plus `overshoot` ns; `work(ns)` is time the caller spends."""

    def __init__(self, start=5 * 10**12, read=1_000, overshoot=0):
        self.now, self.read, self.overshoot = start, read, overshoot
        self.sleeps = []
        self.reads = 0

    def clock(self):
        self.now += self.read
        self.reads += 1
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += round(seconds * 1e9) + self.overshoot

    def work(self, ns):
        self.now += ns

    def pacer(self, rate, **kw):
        return Pacer(rate, clock=self.clock, sleep=self.sleep, **kw)


def test_sleeps_until_the_spin_window_then_spins_to_the_deadline():
    t = FakeTime()
    p = t.pacer(1000, spin_ns=200_000)
    start = p.start()
    late = p.wait()
    # One sleep ending 200 us before the deadline, then spinning reads.
    assert len(t.sleeps) == 1
    assert t.sleeps[0] == pytest.approx((MS - 200_000 - t.read) / 1e9)
    assert start + MS <= t.now < start + MS + t.read
    assert 0 <= late < t.read and (p.tick, p.ticks, p.late) == (1, 1, 0)


@given(st.lists(st.integers(0, 990_000), min_size=1, max_size=200))
def test_deadlines_are_absolute_whatever_the_work_between_ticks(work):
    t = FakeTime()
    p = t.pacer(1000)
    start = p.start()
    for k, ns in enumerate(work, 1):
        t.work(ns)
        late = p.wait()
        assert start + k * MS <= t.now < start + k * MS + t.read
        assert late < t.read
    assert p.late == 0 and p.ticks == len(work)


def test_late_ticks_are_counted_and_caught_up_without_sleeping():
    t = FakeTime()
    p = t.pacer(1000, late_ns=100_000)
    start = p.start()
    t.work(int(3.5 * MS))  # the caller overran three and a half periods
    for _ in range(3):
        p.wait()
    assert t.sleeps == [] and p.late == 3
    assert p.max_late_ns >= int(1.5 * MS)
    p.wait()  # tick 4 is in the future again: a sleep, on time
    assert len(t.sleeps) == 1 and p.late == 3
    assert start + 4 * MS <= t.now < start + 4 * MS + t.read


def test_a_sleep_that_overshoots_past_the_deadline_is_a_late_tick():
    t = FakeTime(overshoot=350_000)
    p = t.pacer(1000, spin_ns=200_000, late_ns=100_000)
    p.start()
    late = p.wait()
    assert late > 100_000 and p.late == 1 and p.max_late_ns == late


def test_an_oversleep_widens_the_spin_window_and_on_time_ticks_narrow_it():
    t = FakeTime(overshoot=400_000)
    p = t.pacer(1000, spin_ns=200_000, max_spin_ns=700_000)
    p.start()
    widths = []
    for _ in range(3):
        p.wait()
        widths.append(p.spin_window_ns)
    # 200 us -> 300 us (still overslept) -> 450 us: on time, 1/16 of the excess narrower.
    assert widths == [300_000, 450_000, 450_000 - (250_000 >> 4)] and p.late == 2
    t.overshoot = 0
    for _ in range(2000):
        p.wait()
    assert p.late == 2 and 200_000 <= p.spin_window_ns < 210_000
    capped = FakeTime(overshoot=400_000).pacer(1000, spin_ns=200_000, max_spin_ns=250_000)
    capped.wait(1)
    assert capped.spin_window_ns == 250_000
    # Sleeps end where the window says: the last one 1 ms - window - one clock read early.
    assert t.sleeps[-1] == pytest.approx((MS - p.spin_window_ns - t.read) / 1e9, abs=1e-6)


def test_a_window_wider_than_the_period_still_narrows():
    t = FakeTime(overshoot=2 * MS)
    p = t.pacer(1000, spin_ns=100_000, max_spin_ns=4 * MS)
    p.start()
    while p.spin_window_ns < MS:
        p.wait()
    t.overshoot = 0
    for _ in range(3000):
        p.wait()  # pure spinning at first: no sleep, yet the window shrinks
    assert p.spin_window_ns < 110_000


def test_within_tolerance_is_not_late():
    t = FakeTime(overshoot=250_000)
    p = t.pacer(1000, spin_ns=200_000, late_ns=100_000)
    p.start()
    assert 0 < p.wait() <= 100_000 and p.late == 0


@given(st.one_of(st.integers(1, 10**6), st.fractions(min_value=Fraction(1, 1000),
                                                    max_value=10**6),
                 st.floats(1e-3, 1e6)),
       st.integers(0, 10**7))
def test_deadline_is_start_plus_tick_over_rate_exactly(rate, tick):
    p = Pacer(rate, clock=lambda: 0)
    p.start(at_ns=123)
    assert p.deadline(tick) == 123 + math.floor(tick * Fraction(10**9) / Fraction(rate))


def test_explicit_ticks_and_lazy_start():
    t = FakeTime()
    p = t.pacer(100)
    p.wait(3)  # starts the pacer at the first wait
    assert p.tick == 3 and p.start_ns is not None
    assert p.start_ns + 30 * MS <= t.now < p.start_ns + 30 * MS + t.read
    p.wait(0)  # a past tick returns at once
    assert p.tick == 0 and p.late == 1


@pytest.mark.parametrize("kwargs, exc", [
    ({"rate": 0}, ValueError), ({"rate": -5}, ValueError), ({"rate": float("nan")}, ValueError),
    ({"rate": float("inf")}, ValueError), ({"rate": True}, TypeError),
    ({"rate": "1000"}, TypeError),
    ({"rate": 1000, "spin_ns": -1}, ValueError), ({"rate": 1000, "late_ns": 0.5}, TypeError),
    ({"rate": 1000, "spin_ns": 10, "max_spin_ns": 5}, ValueError),
], ids=["zero", "negative", "nan", "inf", "bool", "str", "spin", "late", "max spin"])
def test_bad_arguments(kwargs, exc):
    with pytest.raises(exc):
        Pacer(**kwargs)


@pytest.mark.parametrize("tick, exc", [(-1, ValueError), (1.0, TypeError), (True, TypeError)])
def test_bad_tick(tick, exc):
    with pytest.raises(exc, match="tick"):
        FakeTime().pacer(10).wait(tick)


def test_await_tick_never_returns_before_its_deadline():
    async def run():
        p = Pacer(1000)
        p.start()
        return [await p.await_tick() for _ in range(20)], p
    lates, p = asyncio.run(run())
    assert all(late >= 0 for late in lates) and p.tick == 20


def _slack():
    import ctypes

    return ctypes.CDLL(None).prctl(30, 0, 0, 0, 0)  # PR_GET_TIMERSLACK


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux timer slack")
@pytest.mark.parametrize("timer_slack, during, spin", [(True, 1, 60_000),
                                                       (False, None, 300_000)])
def test_the_sleeps_run_with_a_1_ns_timer_slack_put_back_after(timer_slack, during, spin):
    before = _slack()
    seen = []
    t = FakeTime()
    p = Pacer(100, timer_slack=timer_slack, clock=t.clock,
              sleep=lambda s: (seen.append(_slack()), t.sleep(s)))
    assert p.spin_ns == spin
    p.wait(1)
    assert seen == [before if during is None else during] and _slack() == before


@pytest.mark.parametrize("seconds, count, apart_ns", [
    (0.25, 3, 250 * MS), (0, 3, 0), (0.25, 1, 0), (0.25, 0, 0),
], ids=["paced", "no interval", "one tick", "no tick"])
def test_every_paces_count_ticks_seconds_apart_the_first_at_once(seconds, count, apart_ns):
    t = FakeTime()
    p = Pacer.every(seconds, count, clock=t.clock, sleep=t.sleep)
    start = p.start()
    assert [p.deadline(k) - start for k in range(max(count, 3))] == [
        k * apart_ns for k in range(max(count, 3))]
