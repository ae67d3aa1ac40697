"""A handle that sends nothing and remembers every call: for tests and dry runs."""

from __future__ import annotations

import time
from collections.abc import Callable

from ._commands import Commands

Call = tuple[object, ...]


class Recorder(Commands):
    """Has all 22 command methods of a handle; each call is kept in `calls`.

    A call is kept as the tuple ``(name, *args)``, e.g. ``("S_Mouse", 10, -5)``,
    and its time in `times`: seconds on time.perf_counter since the recorder
    was made, so replay() can send the calls again at the same offsets.

    `before`, if given, is called with the name and the arguments before the
    call is recorded: it may raise to make the call fail (then nothing is
    recorded), or note the time.
    """

    def __init__(self, before: Callable[[str, tuple[object, ...]], object] | None = None, *,
                 clock: Callable[[], float] = time.perf_counter) -> None:
        self.calls: list[Call] = []
        self.times: list[float] = []
        self.before = before
        self._clock = clock
        self.start = clock()

    def _command(self, name: str, *args: object) -> None:
        if self.before is not None:
            self.before(name, args)
        self.times.append(self._clock() - self.start)
        self.calls.append((name, *args))

