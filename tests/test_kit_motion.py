"""korvax_kit glides and typing: exact integer steps, on time, on a recording handle."""

import asyncio
from fractions import Fraction

import pytest
from hypothesis import given
from hypothesis import strategies as st

from korvax_kit import (
    Recorder,
    aglide,
    atype_text,
    ease_in_out,
    glide,
    glide_to,
    held_left,
    human,
    linear,
    plan_glide,
    type_text,
)
from test_kit_pacing import FakeTime

EASES = st.one_of(st.just(linear), st.just(ease_in_out),
                  st.integers(0, 2**32).map(human),
                  st.just(lambda t: t * t), st.just(lambda t: 1.3 * t - 0.3 * t * t * t),
                  # Ends at half the way: the last tick still goes the full distance.
                  st.just(lambda t: t / 2))
DURATIONS = st.one_of(st.just(0.0), st.floats(0.0005, 1.5))
RATES = st.one_of(st.sampled_from([125, 500, 1000, 8000]), st.floats(1.0, 8000.0))
DISTANCES = st.one_of(st.integers(-5000, 5000), st.integers(-2**53, 2**53))


def check_plan(plan, dx, dy):
    steps = list(plan.steps())
    assert sum(s.x for s in steps) == dx and sum(s.y for s in steps) == dy
    assert all((s.x, s.y) != (0, 0) for s in steps)
    ticks = [s.tick for s in steps]
    assert ticks == sorted(set(ticks)) and all(1 <= k <= plan.ticks for k in ticks)
    if steps:
        assert ticks[-1] == plan.ticks
    return steps


@given(DISTANCES, DISTANCES, DURATIONS, RATES, EASES)
def test_steps_add_up_exactly_never_zero_last_at_the_end(dx, dy, duration, rate, ease):
    plan = plan_glide(dx, dy, duration, rate=rate, ease=ease)
    steps = check_plan(plan, dx, dy)
    assert bool(steps) == ((dx, dy) != (0, 0))
    if duration == 0:
        assert plan.ticks == 1 and plan.rate is None
    else:
        # The last tick falls at the duration exactly.
        assert plan.ticks / plan.rate == Fraction(duration)
        assert plan.ticks == max(1, round(Fraction(duration) * Fraction(rate)))


@given(st.integers(-3000, 3000), st.integers(-3000, 3000), st.integers(0, 2**64))
def test_the_human_curve_is_the_same_for_the_same_seed(dx, dy, seed):
    a = list(plan_glide(dx, dy, 0.3, ease=human(seed)).steps())
    b = list(plan_glide(dx, dy, 0.3, ease=human(seed)).steps())
    assert a == b


def test_the_human_curve_differs_by_seed_and_from_the_line():
    paths = {tuple(plan_glide(1000, -377, 0.5, ease=human(seed)).steps()) for seed in range(5)}
    assert len(paths) == 5
    assert tuple(plan_glide(1000, -377, 0.5).steps()) not in paths


def test_linear_steps_are_even():
    steps = list(plan_glide(1000, -377, 0.5, rate=1000).steps())
    assert len(steps) == 500
    assert {s.x for s in steps} == {2} and {s.y for s in steps} <= {0, -1}


@pytest.mark.parametrize("ease", [lambda t: t / 2, lambda t: 0.0, lambda t: 3 * t],
                         ids=["ends at half", "never moves", "overshoots"])
def test_the_last_tick_goes_the_full_distance_whatever_the_ease_gives_at_1(ease):
    check_plan(plan_glide(1000, -377, 0.5, rate=1000, ease=ease), 1000, -377)


def test_an_ease_that_stops_early_still_ends_at_the_last_tick():
    plan = plan_glide(10, 0, 1.0, rate=100, ease=lambda t: min(1.0, 4 * t))
    steps = list(plan.steps())
    assert steps[-1].tick == 100 and sum(s.x for s in steps) == 10


BAD_PLANS = [
    ((1.5, 0, 1), {}, TypeError, "dx"), ((True, 0, 1), {}, TypeError, "bool"),
    ((2**60, 0, 1), {}, ValueError, "2\\*\\*53"), ((1, 1, -1), {}, ValueError, ">= 0"),
    ((1, 1, float("inf")), {}, ValueError, "finite"), ((1, 1, "1"), {}, TypeError, "duration"),
    ((1, 1, 1), {"rate": 0}, ValueError, "positive"),
    ((1, 1, 10**6), {"rate": 10**6}, ValueError, "ticks"),
    ((1, 1, 1), {"ease": "linear"}, TypeError, "ease"),
]


@pytest.mark.parametrize("args, kwargs, exc, match", BAD_PLANS,
                         ids=[m.strip("\\") for *_, m in BAD_PLANS])
def test_bad_glides_raise_and_send_nothing(args, kwargs, exc, match):
    h = Recorder()
    with pytest.raises(exc, match=match):
        glide(h, *args, **kwargs)
    assert h.calls == []


def test_an_ease_giving_nan_is_refused():
    with pytest.raises(ValueError, match="not finite"):
        list(plan_glide(5, 5, 0.1, ease=lambda t: float("nan")).steps())


def timed(t):
    """A recorder that notes the fake clock's time with each call."""
    h = Recorder(lambda name, args: h.calls.append(("at", t.now)))
    return h


def sends_and_times(h):
    out, at = [], None
    for call in h.calls:
        if call[0] == "at":
            at = call[1]
        else:
            out.append((call, at))
    return out


@pytest.mark.parametrize("dx, dy, duration, rate", [
    (1000, -377, 0.5, 125), (7, 3, 0.02, 8000), (0, 0, 0.01, 1000), (5, -5, 0, 1000),
])
def test_glide_sends_each_step_at_its_tick(dx, dy, duration, rate):
    t = FakeTime()
    h = timed(t)
    pacer = glide(h, dx, dy, duration, rate=rate, clock=t.clock, sleep=t.sleep)
    plan = plan_glide(dx, dy, duration, rate=rate)
    sent = sends_and_times(h)
    assert [c for c, _ in sent] == [("S_Mouse", s.x, s.y) for s in plan.steps()]
    for (_, at), step in zip(sent, plan.steps(), strict=True):
        due = pacer.deadline(step.tick if plan.rate is not None else 0)
        assert due <= at <= due + t.read
    # The glide lasts its duration, moves or none.
    end = pacer.start_ns + round(duration * 1e9)
    assert end <= t.now < end + 2 * t.read + 10


@pytest.mark.parametrize("start, end", [((10, 20), (1910, 1060)), ((5, 5), (5, 5)),
                                        ((100, 100), (0, 0))])
def test_glide_to_sends_absolute_positions_ending_exactly_at_end(start, end):
    t = FakeTime()
    h = Recorder()
    glide_to(h, start, end, 0.1, frame=(1920, 1080), rate=500, ease=human(7),
             clock=t.clock, sleep=t.sleep)
    assert h.calls[-1] == ("B_Mouse", *end, 1920, 1080)
    assert all(c[0] == "B_Mouse" and c[3:] == (1920, 1080) for c in h.calls)
    positions = [start] + [c[1:3] for c in h.calls]
    assert all(a != b for a, b in zip(positions, positions[1:], strict=False)) or start == end


@pytest.mark.parametrize("kwargs, match", [
    ({"frame": (0, 1080)}, "at least 1"), ({"frame": (1920,)}, "pair"),
    ({"frame": (1920.0, 1080)}, "frame\\[0\\]"), ({"frame": None}, "pair"),
])
def test_glide_to_bad_frames(kwargs, match):
    h = Recorder()
    with pytest.raises((TypeError, ValueError), match=match):
        glide_to(h, (0, 0), (1, 1), 0, **kwargs)
    with pytest.raises(TypeError, match="start"):
        glide_to(h, 0, (1, 1), 0, frame=(10, 10))
    assert h.calls == []


@pytest.mark.parametrize("text, interval, expected", [
    ("hello, 世界", 0, [("KeyCode", "hello, 世界")]),
    ("abc", 0.01, [("KeyCode", "a"), ("KeyCode", "b"), ("KeyCode", "c")]),
    ("", 0, []), ("", 0.5, []),
], ids=["at once", "paced", "empty", "empty paced"])
def test_type_text(text, interval, expected):
    t = FakeTime()
    h = timed(t)
    type_text(h, text, interval=interval, clock=t.clock, sleep=t.sleep)
    sent = sends_and_times(h)
    assert [c for c, _ in sent] == expected
    if interval and sent:
        first = sent[0][1]
        for i, (_, at) in enumerate(sent):
            due = first + round(i * interval * 1e9)
            assert due - t.read <= at < due + t.read


@pytest.mark.parametrize("text, interval, exc", [
    (b"abc", 0, TypeError), (None, 0, TypeError), ("a\udcff", 0.1, UnicodeEncodeError),
    ("abc", -0.1, ValueError), ("abc", float("inf"), ValueError),
])
def test_type_text_bad_arguments(text, interval, exc):
    h = Recorder()
    with pytest.raises(exc):
        type_text(h, text, interval=interval)
    assert h.calls == []


# --- asyncio ----------------------------------------------------------------

def test_aglide_and_atype_text_send_what_the_sync_forms_send():
    h = Recorder()

    async def main():
        await aglide(h, 37, -11, 0.02, rate=1000, ease=ease_in_out)
        await atype_text(h, "hi", interval=0.001)
    asyncio.run(main())
    moves = [("S_Mouse", s.x, s.y) for s in plan_glide(37, -11, 0.02, ease=ease_in_out).steps()]
    assert h.calls == moves + [("KeyCode", "h"), ("KeyCode", "i")]


@pytest.mark.parametrize("run", [
    pytest.param(lambda h: aglide(h, 10_000, 10_000, 3600, rate=10), id="aglide"),
    pytest.param(lambda h: atype_text(h, "x" * 1000, interval=3600), id="atype_text"),
])
def test_a_cancelled_async_form_stops_and_the_hold_around_it_releases(run):
    async def main():
        first = asyncio.Event()
        h = Recorder(lambda name, args: first.set() if name in ("S_Mouse", "KeyCode") else None)

        async def drag():
            async with held_left(h):
                await run(h)
        task = asyncio.create_task(drag())
        await first.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return h.calls
    calls = asyncio.run(main())
    assert calls[0] == ("LeftDown",) and calls[-1] == ("LeftUp",)
    assert len(calls) == 3  # the one step sent before the cancel, nothing after
