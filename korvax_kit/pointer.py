"""A pointer that knows where it is: the positions the script has sent it to."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator

from . import _gate, _pause
from ._checks import check_distance, check_int, check_seconds, check_size, wrong_value
from ._handle import FullHandle
from ._pause import one_async_command, one_command
from .holds import Hold, held_left, held_middle
from .motion import EaseLike, GlidePlan, Step, arun_glide, linear, plan_glide, run_glide
from .pacing import Pacer, Rate

BUTTONS = ("left", "right", "middle")
# A glide's plan and the steps to send for it.
Glide = tuple[GlidePlan, Iterable[Step]]


def _clamp(v: int, top: int) -> int:
    return 0 if v < 0 else top if v > top else v


class Pointer:
    """Where the script has put the pointer on a screen of (w, h) pixels.

    The box reports nothing, so `position` is what this object sent: None
    until the first move_to(), which is one absolute move (B_Mouse with the
    screen as its frame); later moves are relative glides (S_Mouse steps,
    exact sums) from the known position. Every target, and every point of a
    glide's path, is clamped to the screen as the simulated box clamps it
    (0 to w - 1, 0 to h - 1), so the box ends where `position` says.
    Only this object's own moves are known: a move sent by other means
    makes `position` wrong until the next move_to() with ``absolute=True``.
    """

    def __init__(self, h: FullHandle, screen: tuple[int, int] = (1920, 1080), *,
                 position: tuple[int, int] | None = None, rate: Rate = 1000,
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
        return (_clamp(check_distance(x, "x"), w - 1), _clamp(check_distance(y, "y"), h - 1))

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

    def _absolute(self, target: tuple[int, int]) -> None:
        w, h = self.screen
        self.h.B_Mouse(target[0], target[1], w, h)
        self.position = target

    def _step(self, step: Step) -> None:
        self.h.S_Mouse(step.x, step.y)
        if self.position is not None:
            self.position = (self.position[0] + step.x, self.position[1] + step.y)

    # --- moves ----------------------------------------------------------------

    @one_command
    def move_to(self, x: int, y: int, duration: float = 0.0, ease: EaseLike | None = None,
                *, absolute: bool = False) -> None:
        """Go to (x, y), clamped to the screen, over `duration` seconds.

        With the position unknown (or ``absolute=True``) this is one
        absolute move, sent at once; otherwise a glide that ends there
        exactly at `duration`.
        """
        self._glide(self._to(x, y, duration, ease, absolute))

    @one_command
    def move(self, dx: int, dy: int, duration: float = 0.0,
             ease: EaseLike | None = None) -> None:
        """Glide by (dx, dy) over `duration` seconds (clamped to the screen when the
        position is known; with it unknown the steps go out as planned)."""
        self._glide(self._by(dx, dy, duration, ease))

    def _to(self, x: object, y: object, duration: float, ease: EaseLike | None,
            absolute: bool = False) -> Glide | None:
        """The checks, then the glide to (x, y) and its steps kept on the screen;
        None once it was one absolute move, already sent."""
        target = self._clamped(x, y)
        check_seconds(duration, "duration")
        if self.position is None or absolute:
            self._absolute(target)
            return None
        plan, start = self._plan(target, duration, ease)
        return plan, self._steps(plan, start)

    def _by(self, dx: object, dy: object, duration: float, ease: EaseLike | None) -> Glide | None:
        dx, dy = check_distance(dx, "dx"), check_distance(dy, "dy")
        check_seconds(duration, "duration")
        if self.position is None:
            plan = plan_glide(dx, dy, duration, rate=self.rate,
                              ease=self.ease if ease is None else ease)
            return plan, plan.steps()
        x0, y0 = self.position
        return self._to(x0 + dx, y0 + dy, duration, ease)

    def _glide(self, glide: Glide | None) -> None:
        if glide is not None:
            run_glide(glide[0], self._step, glide[1])

    async def _aglide(self, glide: Glide | None) -> None:
        if glide is not None:
            await arun_glide(glide[0], self._step, glide[1])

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

    def _click_args(self, x: int | None, y: int | None, clicks: object, interval: object,
                    button: object) -> tuple[Callable[[], None], int, float]:
        if (x is None) != (y is None):
            raise wrong_value("x and y", "both given or both None", (x, y))
        if x is not None:
            self._clamped(x, y)
        return self._button(button), check_int(clicks, "clicks", 0), check_seconds(
            interval, "interval")

    @one_command
    def click(self, x: int | None = None, y: int | None = None, clicks: int = 1,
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
    def drag_to(self, x: int, y: int, duration: float = 0.0, button: str = "left",
                ease: EaseLike | None = None) -> None:
        """Hold `button` ("left" or "middle"), move to (x, y), let go: on every way out."""
        hold = self._hold(button)
        self._clamped(x, y)
        check_seconds(duration, "duration")
        with hold:
            self._glide(self._to(x, y, duration, ease))

    # --- asyncio --------------------------------------------------------------

    @one_async_command
    async def amove_to(self, x: int, y: int, duration: float = 0.0,
                       ease: EaseLike | None = None, *, absolute: bool = False) -> None:
        """move_to() for asyncio: the ticks are awaited, cancellable between steps."""
        await self._aglide(self._to(x, y, duration, ease, absolute))

    @one_async_command
    async def amove(self, dx: int, dy: int, duration: float = 0.0,
                    ease: EaseLike | None = None) -> None:
        """move() for asyncio."""
        await self._aglide(self._by(dx, dy, duration, ease))

    @one_async_command
    async def aclick(self, x: int | None = None, y: int | None = None, clicks: int = 1,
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
    async def adrag_to(self, x: int, y: int, duration: float = 0.0, button: str = "left",
                       ease: EaseLike | None = None) -> None:
        """drag_to() for asyncio: the button is let go on cancellation too."""
        hold = self._hold(button)
        self._clamped(x, y)
        check_seconds(duration, "duration")
        async with hold:
            await self._aglide(self._to(x, y, duration, ease))
