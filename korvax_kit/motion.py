"""Glides: a move split into integer steps paced over a duration, never a pixel lost."""

from __future__ import annotations

import math
import random
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import NamedTuple, Protocol

from ._checks import (
    check_distance,
    check_duration,
    check_point,
    check_rate,
    check_real,
    check_size,
    wrong_type,
    wrong_value,
)
from ._handle import Handle
from ._pause import one_async_command, one_command
from .pacing import ALL_AT_ONCE, Pacer, Rate

Path = Callable[[float], tuple[float, float]]
MAX_TICKS = 100_000_000


class Ease(Protocol):
    """Where the pointer is at each moment of a glide by (dx, dy).

    prepare() returns a function of t in [0, 1] giving the offset from the
    start; it is called once per glide. The glide rounds its values and
    ends at (dx, dy) exactly whatever it returns at t = 1.
    """

    def prepare(self, dx: int, dy: int) -> Path: ...


class Linear:
    """Constant speed along the straight line."""

    def prepare(self, dx: int, dy: int) -> Path:
        return lambda t: (t * dx, t * dy)

    def __repr__(self) -> str:
        return "linear"


class EaseInOut:
    """Along the straight line, slow at both ends (a half cosine)."""

    def prepare(self, dx: int, dy: int) -> Path:
        def at(t: float) -> tuple[float, float]:
            s = (1.0 - math.cos(math.pi * t)) / 2.0
            return s * dx, s * dy
        return at

    def __repr__(self) -> str:
        return "ease_in_out"


@dataclass(frozen=True)
class Progress:
    """An ease from a function of t in [0, 1] to the fraction of the way done."""

    function: Callable[[float], float]

    def prepare(self, dx: int, dy: int) -> Path:
        f = self.function

        def at(t: float) -> tuple[float, float]:
            s = f(t)
            return s * dx, s * dy
        return at


@dataclass(frozen=True)
class Human:
    """A curved path with a slight wobble and an uneven speed, from a seed.

    The path is a cubic Bézier curve whose two control points sit off the
    straight line by up to `bend` times its length, plus a perpendicular
    wobble of up to `wobble` pixels that fades out at both ends; the speed
    rises quickly and falls slowly. Everything random comes from
    random.Random(seed), drawn afresh for each glide: the same seed gives
    the same path for the same (dx, dy). seed=None draws a new path each time.
    """

    seed: int | None = None
    bend: float = 0.15
    wobble: float = 1.5

    def __post_init__(self) -> None:
        if self.seed is not None and (isinstance(self.seed, bool)
                                      or not isinstance(self.seed, int)):
            raise wrong_type("seed", "an int or None", self.seed)
        check_real(self.bend, "bend")
        check_real(self.wobble, "wobble")

    def prepare(self, dx: int, dy: int) -> Path:
        rng = random.Random(self.seed)
        length = math.hypot(dx, dy)
        if length == 0:
            return lambda t: (0.0, 0.0)
        ux, uy = dx / length, dy / length
        b1 = rng.uniform(-1.0, 1.0) * self.bend * length
        b2 = rng.uniform(-1.0, 1.0) * self.bend * length
        amplitude = min(self.wobble, 0.02 * length)
        k1, k2 = rng.uniform(1.5, 3.5), rng.uniform(4.0, 7.0)
        p1, p2 = rng.uniform(0.0, math.tau), rng.uniform(0.0, math.tau)
        skew = rng.uniform(0.65, 0.85)

        def at(t: float) -> tuple[float, float]:
            # Time warp: the half-cosine ease on t**skew peaks before halfway.
            s = (1.0 - math.cos(math.pi * t ** skew)) / 2.0
            # Control points at 1/3 and 2/3 along the line: the along part is s itself.
            off = 3.0 * s * (1.0 - s) * ((1.0 - s) * b1 + s * b2)
            off += amplitude * math.sin(math.pi * s) * (
                0.6 * math.sin(math.tau * k1 * s + p1) + 0.4 * math.sin(math.tau * k2 * s + p2))
            return s * dx - off * uy, s * dy + off * ux
        return at


def human(seed: int | None = None, *, bend: float = 0.15, wobble: float = 1.5) -> Human:
    """A human-like ease, the same path for the same seed (see Human)."""
    return Human(seed, bend, wobble)


linear = Linear()
ease_in_out = EaseInOut()

EaseLike = Ease | Callable[[float], float]


def _as_ease(ease: object) -> Ease:
    if callable(getattr(ease, "prepare", None)):
        return ease  # type: ignore[return-value]
    if callable(ease):
        return Progress(ease)
    raise wrong_type("ease", "an Ease (linear, ease_in_out, human(seed)) or a function of t",
                     ease)


class Step(NamedTuple):
    """A move of (x, y), due at tick `tick` of the glide's pacer."""

    tick: int
    x: int
    y: int


@dataclass(frozen=True)
class GlidePlan:
    """The steps of a glide by (dx, dy): `ticks` ticks at `rate` per second.

    steps() yields the moves: integers that add up to exactly (dx, dy), none
    of them (0, 0), at strictly increasing ticks in 1..ticks, the last one at
    tick `ticks` (the end of the duration). A tick whose rounded position
    did not change sends nothing. With a zero duration there is one tick,
    due at once.
    """

    dx: int
    dy: int
    ticks: int
    rate: Fraction | None
    """Ticks per second (the asked rate, adjusted so the last tick falls at
    the end of the duration); None for a zero duration."""
    ease: Ease

    def steps(self) -> Iterator[Step]:
        n, dx, dy = self.ticks, self.dx, self.dy
        if dx == 0 and dy == 0:
            return
        at = self.ease.prepare(dx, dy)
        px = py = 0
        pending: Step | None = None
        for i in range(1, n + 1):
            if i == n:
                x, y = dx, dy
            else:
                fx, fy = at(i / n)
                if not (math.isfinite(fx) and math.isfinite(fy)):
                    raise ValueError(f"the ease gave a point that is not finite at t={i / n}")
                x, y = round(fx), round(fy)
            if x != px or y != py:
                if pending is not None:
                    yield pending
                pending = Step(i, x - px, y - py)
                px, py = x, y
        # The move that reaches the end goes at the last tick, even when the
        # ease got there earlier (rounding), so the glide lasts its duration.
        assert pending is not None
        yield pending._replace(tick=n)


def plan_glide(dx: int, dy: int, duration: float, *, rate: Rate = 1000,
               ease: EaseLike = linear) -> GlidePlan:
    """The steps glide() would send, without sending them."""
    dx, dy = check_distance(dx, "dx"), check_distance(dy, "dy")
    seconds = check_duration(duration)
    asked = check_rate(rate)
    checked = _as_ease(ease)
    if seconds == 0:
        return GlidePlan(dx, dy, 1, None, checked)
    ticks = max(1, round(seconds * asked))
    if ticks > MAX_TICKS:
        raise wrong_value("duration * rate", f"at most {MAX_TICKS} ticks", ticks)
    return GlidePlan(dx, dy, ticks, ticks / seconds, checked)


def _schedule(plan: GlidePlan, steps: Iterable[Step]) -> Iterator[tuple[int, Step | None]]:
    """Each tick to wait for and the step to send then; last, with no step, the end
    of the duration when no step falls there (nothing, or nothing more, to move)."""
    last = 0
    for step in steps:
        last = step.tick
        yield (0 if plan.rate is None else step.tick), step
    if plan.rate is not None and last < plan.ticks:
        yield plan.ticks, None


def _started(plan: GlidePlan, clock: Callable[[], int],
             sleep: Callable[[float], object]) -> Pacer:
    # A zero duration: every tick is due at the start.
    pacer = Pacer(ALL_AT_ONCE if plan.rate is None else plan.rate, clock=clock, sleep=sleep)
    pacer.start()
    return pacer


def run_glide(plan: GlidePlan, send: Callable[[Step], object],
              steps: Iterable[Step] | None = None, *,
              clock: Callable[[], int] = time.perf_counter_ns,
              sleep: Callable[[float], object] = time.sleep) -> Pacer:
    """Send a planned glide: send(step) at each step's tick, and the whole duration taken.

    `steps` are the plan's own unless given: steps at the plan's ticks, changed
    on the way (kept on a screen, made absolute). Returns the Pacer used.
    """
    pacer = _started(plan, clock, sleep)
    for tick, step in _schedule(plan, plan.steps() if steps is None else steps):
        pacer.wait(tick)
        if step is not None:
            send(step)
    return pacer


async def arun_glide(plan: GlidePlan, send: Callable[[Step], object],
                     steps: Iterable[Step] | None = None, *,
                     clock: Callable[[], int] = time.perf_counter_ns) -> Pacer:
    """run_glide() for asyncio: each tick awaited, cancellable between steps."""
    pacer = _started(plan, clock, time.sleep)
    for tick, step in _schedule(plan, plan.steps() if steps is None else steps):
        await pacer.await_tick(tick)
        if step is not None:
            send(step)
    return pacer


@one_command
def glide(h: Handle, dx: int, dy: int, duration: float, *, rate: Rate = 1000,
          ease: EaseLike = linear, clock: Callable[[], int] = time.perf_counter_ns,
          sleep: Callable[[float], object] = time.sleep) -> Pacer:
    """Move by (dx, dy) over `duration` seconds as S_Mouse steps, `rate` per second.

    The steps add up to exactly (dx, dy), none is (0, 0), and the last one
    goes at `duration` after the call (see GlidePlan). Returns the Pacer
    used: its `late` counts the steps that went out late. `clock` and `sleep`
    are the Pacer's.
    """
    plan = plan_glide(dx, dy, duration, rate=rate, ease=ease)
    return run_glide(plan, lambda step: h.S_Mouse(step.x, step.y), clock=clock, sleep=sleep)


class _To(NamedTuple):
    plan: GlidePlan
    x0: int
    y0: int
    w: int
    h: int


def _plan_to(start: tuple[int, int], end: tuple[int, int], duration: float, frame: object,
             rate: Rate, ease: EaseLike) -> _To:
    x0, y0 = check_point(start, "start")
    x1, y1 = check_point(end, "end")
    w, h = check_size(frame, "frame")
    return _To(plan_glide(x1 - x0, y1 - y0, duration, rate=rate, ease=ease), x0, y0, w, h)


def _positions(to: _To) -> Iterator[Step]:
    """Absolute positions at each step; the end itself once if start is end."""
    x, y = to.x0, to.y0
    moved = False
    for step in to.plan.steps():
        x, y = x + step.x, y + step.y
        moved = True
        yield Step(step.tick, x, y)
    if not moved:
        yield Step(to.plan.ticks, x, y)


@one_command
def glide_to(h: Handle, start: tuple[int, int], end: tuple[int, int], duration: float, *,
             frame: tuple[int, int], rate: Rate = 1000, ease: EaseLike = linear,
             clock: Callable[[], int] = time.perf_counter_ns,
             sleep: Callable[[float], object] = time.sleep) -> Pacer:
    """Glide from `start` to `end` as B_Mouse(x, y, w, h) positions in `frame` (w, h).

    Nothing is read back from the box, so `start` is where the caller says
    the pointer is. The positions follow glide()'s steps and the last one is
    `end` exactly, at `duration`; with start == end, end is sent once then.
    """
    to = _plan_to(start, end, duration, frame, rate, ease)
    return run_glide(to.plan, lambda pos: h.B_Mouse(pos.x, pos.y, to.w, to.h), _positions(to),
                     clock=clock, sleep=sleep)


@one_async_command
async def aglide(h: Handle, dx: int, dy: int, duration: float, *, rate: Rate = 1000,
                 ease: EaseLike = linear,
                 clock: Callable[[], int] = time.perf_counter_ns) -> Pacer:
    """glide() for asyncio: awaits each tick (Pacer.await_tick), cancellable between steps.

    A cancelled glide stops at once: the moves sent so far stay sent, no
    step is sent twice or cut in half.
    """
    plan = plan_glide(dx, dy, duration, rate=rate, ease=ease)
    return await arun_glide(plan, lambda step: h.S_Mouse(step.x, step.y), clock=clock)


@one_async_command
async def aglide_to(h: Handle, start: tuple[int, int], end: tuple[int, int], duration: float,
                    *, frame: tuple[int, int], rate: Rate = 1000, ease: EaseLike = linear,
                    clock: Callable[[], int] = time.perf_counter_ns) -> Pacer:
    """glide_to() for asyncio."""
    to = _plan_to(start, end, duration, frame, rate, ease)
    return await arun_glide(to.plan, lambda pos: h.B_Mouse(pos.x, pos.y, to.w, to.h),
                            _positions(to), clock=clock)
