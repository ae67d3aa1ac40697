"""A pointer that knows where it is: the positions the script has sent it to."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Iterator

from . import _gate, _pause
from ._checks import (
    check_distance,
    check_int,
    check_seconds,
    check_size,
    wrong_type,
    wrong_value,
)
from ._handle import FullHandle
from ._pause import one_async_command, one_command
from .holds import Hold, held_left, held_middle
from .motion import EaseLike, GlidePlan, Step, arun_glide, linear, plan_glide, run_glide
from .pacing import Pacer, Rate

BUTTONS = ("left", "right", "middle")
# A glide's plan, the steps to send for it and what sends each.
Glide = tuple[GlidePlan, Iterable[Step], Callable[[Step], None]]


def _clamp(v: int, top: int) -> int:
    return 0 if v < 0 else top if v > top else v


def _coordinate(value: object, name: str) -> int:
    """An int, or a float rounded as Python's round() does (half to even)."""
    if isinstance(value, float):
        if not math.isfinite(value):
            raise wrong_value(name, "a finite number", value)
        return check_distance(round(value), name)
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise wrong_type(name, "an int or a float", value)
    return check_distance(value, name)


def _unknown(duration: float) -> ValueError:
    return ValueError(
        f"the pointer's position is unknown, so a move over {duration:g} s has no start: "
        f"make it with Pointer(h, screen=..., position=(x, y)) or call jump_to(x, y) first")


class Pointer:
    """Where the script has put the pointer on a screen of (w, h) pixels.

    The box reports nothing, so `position` is what this object sent: None
    until the first move_to(), which is one absolute move (B_Mouse with the
    screen as its frame, sent at once); with the position unknown a move
    over a duration is refused (there is nowhere to start it from), and
    jump_to() is the absolute move. Later moves are relative glides
    (S_Mouse steps, exact sums) from the known position. Coordinates may be
    floats: they are rounded with round(), half to even, as pyautogui does.
    Every target, and every point of a glide's path, is clamped to the
    screen as the simulated box clamps it (0 to w - 1, 0 to h - 1), so the
    box ends where `position` says. Only this object's own moves are known:
    a move sent by other means makes `position` wrong until the next
    jump_to() or move_to() with ``absolute=True``.
    """

    def __init__(self, h: FullHandle, screen: tuple[int, int] = (1920, 1080), *,
                 position: tuple[float, float] | None = None, rate: Rate = 1000,
                 ease: EaseLike = linear) -> None:
        self.h = h
        self.screen = check_size(screen, "screen")
        self.position: tuple[int, int] | None = None
        """The pointer's position as sent, or None while unknown."""
        if position is not None:
            self.position = self._clamped(*position)
        self.rate = rate
        self.ease = ease

    # A Guard's pause comes once after each of these calls, as after a kit function.
    def _kit_pause(self) -> None:
        _pause.pause(self.h)

    async def _kit_apause(self) -> None:
        await _pause.apause(self.h)

    def _clamped(self, x: object, y: object) -> tuple[int, int]:
        w, h = self.screen
        return (_clamp(_coordinate(x, "x"), w - 1), _clamp(_coordinate(y, "y"), h - 1))

    # --- planning -------------------------------------------------------------

    def _plan(self, target: tuple[int, int], duration: float, ease: EaseLike | None
              ) -> tuple[GlidePlan, tuple[int, int]]:
        assert self.position is not None
        x0, y0 = self.position
        plan = plan_glide(target[0] - x0, target[1] - y0, duration, rate=self.rate,
                          ease=self.ease if ease is None else ease)
        return plan, (x0, y0)

    def _steps(self, plan: GlidePlan, start: tuple[int, int]) -> Iterator[Step]:
        """The plan's steps with every point of the path kept on the screen."""
        w, h = self.screen
        x, y = start
        sent_x, sent_y = start
        for step in plan.steps():
            x, y = x + step.x, y + step.y
            cx, cy = _clamp(x, w - 1), _clamp(y, h - 1)
            if (cx, cy) != (sent_x, sent_y):
                yield Step(step.tick, cx - sent_x, cy - sent_y)
                sent_x, sent_y = cx, cy

    def _absolute_steps(self, plan: GlidePlan, start: tuple[int, int]) -> Iterator[Step]:
        """The plan's points as absolute positions (clamped), the end once if it is
        the start."""
        moved = False
        x, y = start
        for step in self._steps(plan, start):
            x, y = x + step.x, y + step.y
            moved = True
            yield Step(step.tick, x, y)
        if not moved:
            yield Step(plan.ticks, x, y)

    def _absolute(self, target: tuple[int, int]) -> None:
        w, h = self.screen
        self.h.B_Mouse(target[0], target[1], w, h)
        self.position = target

    def _at(self, pos: Step) -> None:
        self._absolute((pos.x, pos.y))

    def _step(self, step: Step) -> None:
        self.h.S_Mouse(step.x, step.y)
        if self.position is not None:
            self.position = (self.position[0] + step.x, self.position[1] + step.y)

    # --- moves ----------------------------------------------------------------

    @one_command
    def move_to(self, x: float, y: float, duration: float = 0.0, ease: EaseLike | None = None,
                *, absolute: bool = False) -> None:
        """Go to (x, y), clamped to the screen, over `duration` seconds.

        A glide that ends there exactly at `duration`: relative steps, or
        with ``absolute=True`` absolute positions (B_Mouse), which take hold
        of the position again after moves sent by other means. With the
        position unknown, a zero duration is one absolute move, sent at
        once, and any other duration raises ValueError.
        """
        self._glide(self._to(x, y, duration, ease, absolute))

    @one_command
    def jump_to(self, x: float, y: float) -> None:
        """One absolute move to (x, y), clamped to the screen, sent at once."""
        self._absolute(self._clamped(x, y))

    @one_command
    def move(self, dx: float, dy: float, duration: float = 0.0,
             ease: EaseLike | None = None) -> None:
        """Glide by (dx, dy) over `duration` seconds (clamped to the screen when the
        position is known; with it unknown the steps go out as planned)."""
        self._glide(self._by(dx, dy, duration, ease))

    def _to(self, x: object, y: object, duration: float, ease: EaseLike | None,
            absolute: bool = False) -> Glide | None:
        """The checks, then the glide to (x, y) and its steps kept on the screen;
        None once it was one absolute move, already sent."""
        target = self._clamped(x, y)
        seconds = check_seconds(duration, "duration")
        if self.position is None:
            if seconds:
                raise _unknown(seconds)
            self._absolute(target)
            return None
        plan, start = self._plan(target, duration, ease)
        if absolute:
            return plan, self._absolute_steps(plan, start), self._at
        return plan, self._steps(plan, start), self._step

    def _by(self, dx: object, dy: object, duration: float, ease: EaseLike | None) -> Glide | None:
        dx, dy = _coordinate(dx, "dx"), _coordinate(dy, "dy")
        check_seconds(duration, "duration")
        if self.position is None:
            plan = plan_glide(dx, dy, duration, rate=self.rate,
                              ease=self.ease if ease is None else ease)
            return plan, plan.steps(), self._step
        x0, y0 = self.position
        return self._to(x0 + dx, y0 + dy, duration, ease)

    def _glide(self, glide: Glide | None) -> None:
        if glide is not None:
            run_glide(glide[0], glide[2], glide[1])

    async def _aglide(self, glide: Glide | None) -> None:
        if glide is not None:
            await arun_glide(glide[0], glide[2], glide[1])

    # --- buttons --------------------------------------------------------------

    def _button(self, button: object) -> Callable[[], None]:
        if button == "left":
            return self.h.LeftClick
        if button == "right":
            return self.h.RightClick
        if button == "middle":
            return self.h.Middleclick
        raise wrong_value("button", "'left', 'right' or 'middle'", button)

    def _hold(self, button: object) -> Hold:
        if button == "left":
            return held_left(self.h)
        if button == "middle":
            return held_middle(self.h)
        if button == "right":
            raise wrong_value("button", "'left' or 'middle' (the box has no right-button "
                              "press without release)", button)
        raise wrong_value("button", "'left' or 'middle'", button)

    def _click_args(self, x: float | None, y: float | None, clicks: object, interval: object,
                    button: object) -> tuple[Callable[[], None], int, float]:
        if (x is None) != (y is None):
            raise wrong_value("x and y", "both given or both None", (x, y))
        if x is not None:
            self._clamped(x, y)
        return self._button(button), check_int(clicks, "clicks", 0), check_seconds(
            interval, "interval")

    @one_command
    def click(self, x: float | None = None, y: float | None = None, clicks: int = 1,
              interval: float = 0.0, button: str = "left") -> None:
        """Move to (x, y) if given (at once), then click `clicks` times, `interval` apart."""
        send, count, seconds = self._click_args(x, y, clicks, interval, button)
        if x is not None and y is not None:
            self._glide(self._to(x, y, 0.0, None))
        pacer = Pacer.every(seconds, count)
        for i in range(count):
            pacer.wait(i)
            _gate.press(self.h, send)

    @one_command
    def drag_to(self, x: float, y: float, duration: float = 0.0, button: str = "left",
                ease: EaseLike | None = None) -> None:
        """Hold `button` ("left" or "middle"), move to (x, y), let go: on every way out.

        Everything is checked before the press: with the position unknown a
        drag over a duration raises ValueError, as move_to() does.
        """
        hold = self._drag_checks(x, y, duration, button)
        with hold:
            self._glide(self._to(x, y, duration, ease))

    @one_command
    def drag_rel(self, dx: float, dy: float, duration: float = 0.0, button: str = "left",
                 ease: EaseLike | None = None) -> None:
        """Hold `button`, glide by (dx, dy) as move() does, let go: on every way out."""
        hold = self._hold(button)
        _coordinate(dx, "dx"), _coordinate(dy, "dy")
        check_seconds(duration, "duration")
        with hold:
            self._glide(self._by(dx, dy, duration, ease))

    @one_command
    def scroll(self, clicks: int, x: float | None = None, y: float | None = None,
               interval: float = 0.0) -> None:
        """Move to (x, y) if given (at once), then turn the wheel by `clicks`.

        With no interval that is one Wheel(clicks), as pyautogui's scroll()
        is one event; with one, `abs(clicks)` Wheel(1) or Wheel(-1), the first
        at once and each next `interval` seconds later.
        """
        count, seconds = self._scroll_args(clicks, x, y, interval)
        if x is not None and y is not None:
            self._glide(self._to(x, y, 0.0, None))
        turns, amount, pacer = self._wheel_turns(count, seconds)
        for i in range(turns):
            pacer.wait(i)
            _gate.press(self.h, lambda: self.h.Wheel(amount))

    def _drag_checks(self, x: object, y: object, duration: object, button: object) -> Hold:
        hold = self._hold(button)
        self._clamped(x, y)
        seconds = check_seconds(duration, "duration")
        if self.position is None and seconds:
            raise _unknown(seconds)
        return hold

    def _scroll_args(self, clicks: object, x: object, y: object, interval: object
                     ) -> tuple[int, float]:
        if (x is None) != (y is None):
            raise wrong_value("x and y", "both given or both None", (x, y))
        if x is not None:
            self._clamped(x, y)
        return check_distance(clicks, "clicks"), check_seconds(interval, "interval")

    @staticmethod
    def _wheel_turns(clicks: int, seconds: float) -> tuple[int, int, Pacer]:
        """How many Wheel datagrams, the amount of each, and the pacer of their ticks."""
        if not seconds:
            count, amount = (1 if clicks else 0), clicks
        else:
            count, amount = abs(clicks), (1 if clicks > 0 else -1)
        return count, amount, Pacer.every(seconds, count)

    # --- asyncio --------------------------------------------------------------

    @one_async_command
    async def amove_to(self, x: float, y: float, duration: float = 0.0,
                       ease: EaseLike | None = None, *, absolute: bool = False) -> None:
        """move_to() for asyncio: the ticks are awaited, cancellable between steps."""
        await self._aglide(self._to(x, y, duration, ease, absolute))

    @one_async_command
    async def amove(self, dx: float, dy: float, duration: float = 0.0,
                    ease: EaseLike | None = None) -> None:
        """move() for asyncio."""
        await self._aglide(self._by(dx, dy, duration, ease))

    @one_async_command
    async def aclick(self, x: float | None = None, y: float | None = None, clicks: int = 1,
                     interval: float = 0.0, button: str = "left") -> None:
        """click() for asyncio: the intervals are awaited."""
        send, count, seconds = self._click_args(x, y, clicks, interval, button)
        if x is not None and y is not None:
            await self._aglide(self._to(x, y, 0.0, None))
        pacer = Pacer.every(seconds, count)
        for i in range(count):
            await pacer.await_tick(i)
            _gate.press(self.h, send)

    @one_async_command
    async def adrag_to(self, x: float, y: float, duration: float = 0.0, button: str = "left",
                       ease: EaseLike | None = None) -> None:
        """drag_to() for asyncio: the button is let go on cancellation too."""
        hold = self._drag_checks(x, y, duration, button)
        async with hold:
            await self._aglide(self._to(x, y, duration, ease))

    @one_async_command
    async def adrag_rel(self, dx: float, dy: float, duration: float = 0.0,
                        button: str = "left", ease: EaseLike | None = None) -> None:
        """drag_rel() for asyncio: the button is let go on cancellation too."""
        hold = self._hold(button)
        _coordinate(dx, "dx"), _coordinate(dy, "dy")
        check_seconds(duration, "duration")
        async with hold:
            await self._aglide(self._by(dx, dy, duration, ease))

    @one_async_command
    async def ascroll(self, clicks: int, x: float | None = None, y: float | None = None,
                      interval: float = 0.0) -> None:
        """scroll() for asyncio: the intervals are awaited."""
        count, seconds = self._scroll_args(clicks, x, y, interval)
        if x is not None and y is not None:
            await self._aglide(self._to(x, y, 0.0, None))
        turns, amount, pacer = self._wheel_turns(count, seconds)
        for i in range(turns):
            await pacer.await_tick(i)
            _gate.press(self.h, lambda: self.h.Wheel(amount))
