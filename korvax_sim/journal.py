"""What a box has taken, in order, and the expectations a test reads from it.

The receiver adds each decoded event and each refused datagram; tests wait on
one Condition for them (woken as they arrive, never polling). A cursor marks
what earlier expect calls took.
"""

from __future__ import annotations

import threading
import time
from bisect import bisect_left
from collections.abc import Callable

from .arrival import Event, MalformedDatagram
from .clock import clock
from .grammar import meaning
from .safe import show_bytes

# At most this many arrivals are listed in a failed expectation's message.
SHOWN = 20


class ExpectationFailed(AssertionError):
    """An expect...() call that did not get what it waited for.

    The message says what was expected, then lists what did arrive in the
    window: decoded events and malformed datagrams with their reasons.
    ``expected`` holds the first part; ``events`` and ``malformed`` hold the
    arrivals as objects.
    """

    def __init__(self, message: str, events: list[Event],
                 malformed: list[MalformedDatagram], expected: str = "") -> None:
        super().__init__(message)
        self.expected = expected
        self.events = events
        self.malformed = malformed


def arrivals(events: list[Event], malformed: list[MalformedDatagram]) -> str:
    """What came in, oldest first, one line each."""
    rows: list[tuple[float, str]] = [
        (e.time, f"  {clock(e.time)} {show_bytes(e.command.text.encode())}  "
                 f"({meaning(e.command)})") for e in events]
    rows += [(m.time, f"  {clock(m.time)} malformed {show_bytes(m.data)}  ({m.reason})")
             for m in malformed]
    if not rows:
        return "nothing arrived"
    rows.sort(key=lambda r: r[0])
    more = len(rows) - SHOWN
    lines = [r[1] for r in rows[:SHOWN]]
    if more > 0:
        lines.append(f"  ... and {more} more")
    return "arrived:\n" + "\n".join(lines)


def _events(n: int) -> str:
    return f"{n} event{'s' if n != 1 else ''}"


class Journal:
    """Events, refused datagrams and the cursor of one box.

    One thread (the receiver) adds; any thread reads and waits.
    """

    def __init__(self, keep: bool = True) -> None:
        # keep=False: nothing listed (count-only boxes); expectations then raise.
        self.keep = keep
        self.events: list[Event] = []
        self.malformed: list[MalformedDatagram] = []
        # For each refused datagram, how many events had arrived before it: the
        # cursor of refusals goes exactly as far as the events taken.
        self._malformed_after: list[int] = []
        self._changed = threading.Condition(threading.Lock())
        # What waiting threads need, so the receiver wakes them only when it
        # may be there (not once per datagram): the event counts they wait
        # for, the least of them, and how many wait for any refusal too.
        self._needs: list[int] = []
        self._wake_at = 0
        self._waiting = 0  # threads in a wait
        self._refusal_waiters = 0
        # Where expect() goes on from: events and refused datagrams already taken.
        self.cursor = 0
        self.malformed_cursor = 0
        # Set once the receiver has stopped for good (an exception, or None when closed).
        self.ended = False
        self.failure: BaseException | None = None

    # --- adding (the receiver's thread) -------------------------------------

    def add_event(self, ev: Event) -> None:
        events = self.events
        events.append(ev)
        # Read after the append: a wait that starts meanwhile looks at the list itself.
        if self._waiting and len(events) >= self._wake_at:
            with self._changed:
                self._changed.notify_all()

    def add_malformed(self, m: MalformedDatagram) -> None:
        self._malformed_after.append(len(self.events))
        self.malformed.append(m)
        if self._refusal_waiters:
            with self._changed:
                self._changed.notify_all()

    def begin(self) -> None:
        """The receiver (re)starts: waits last until what they wait for or their time-out."""
        with self._changed:
            self.ended = False
            self.failure = None

    def end(self, failure: BaseException | None = None) -> None:
        """The receiver stopped: waits end now, with the reason if it failed."""
        with self._changed:
            self.failure = failure
            self.ended = True
            self._changed.notify_all()

    # --- waiting -------------------------------------------------------------

    def _wait(self, done: Callable[[], bool], timeout: float, events: int,
              refusals: bool = False) -> bool:
        """Whether done() came true within timeout seconds (False also when the receiver ended).

        done() can only come true once there are `events` events, or, with
        `refusals`, at any refused datagram.
        """
        deadline = time.monotonic() + timeout
        with self._changed:
            # Noted before the first look: an arrival after it is sure to wake us.
            self._needs.append(events)
            self._wake_at = min(self._needs)
            self._waiting += 1
            self._refusal_waiters += refusals
            try:
                while not done():
                    left = deadline - time.monotonic()
                    if left <= 0 or self.ended:
                        return done()
                    self._changed.wait(left)
                return True
            finally:
                self._refusal_waiters -= refusals
                self._waiting -= 1
                self._needs.remove(events)
                self._wake_at = min(self._needs, default=0)

    def _need_events(self) -> None:
        if not self.keep:
            raise RuntimeError("this box keeps no events (keep=False)")

    def _since(self) -> tuple[list[Event], list[MalformedDatagram]]:
        return self.events[self.cursor:], self.malformed[self.malformed_cursor:]

    def _failed(self, expected: str, got: list[Event],
                bad: list[MalformedDatagram]) -> ExpectationFailed:
        stopped = ""
        if self.failure is not None:
            stopped = f"; the box's receiver died: {self.failure!r}"
        return ExpectationFailed(f"{expected}{stopped}; {arrivals(got, bad)}", got, bad, expected)

    def _take(self, upto: int) -> None:
        """Moves the cursor past the first `upto` events and the refusals that came before them."""
        self.cursor = upto
        self.malformed_cursor = max(self.malformed_cursor,
                                    bisect_left(self._malformed_after, upto))

    # --- for the caller ------------------------------------------------------

    def wait_for(self, count: int, timeout: float = 5.0) -> list[Event]:
        """The first `count` events the box ever got; TimeoutError if they are not in by then.

        For "the next events" in a test, use expect().
        """
        __tracebackhide__ = True
        self._need_events()
        if not self._wait(lambda: len(self.events) >= count, timeout, count):
            raise TimeoutError(f"{len(self.events)} of {count} events after {timeout} s")
        return self.events[:count]

    def expect(self, count: int = 1, timeout: float = 5.0) -> list[Event]:
        """The next `count` events, after those taken by earlier expect calls.

        Raises ExpectationFailed (an AssertionError) if they are not in
        within `timeout` seconds, listing what did arrive meanwhile.
        """
        __tracebackhide__ = True
        self._need_events()
        if type(count) is not int or count < 1:
            raise ValueError(f"count must be an int of at least 1, got {count!r}")
        start = self.cursor
        want = start + count
        if not self._wait(lambda: len(self.events) >= want, timeout, want):
            got, bad = self._since()
            after = f" after the {_events(start)} taken" if start else ""
            raise self._failed(f"expected {_events(count)}{after} within {timeout} s, "
                               f"got {len(got)}", got, bad)
        taken = self.events[start:want]
        self._take(want)
        return taken

    def expect_text(self, data: bytes, timeout: float = 5.0) -> Event:
        """The next event, which must be exactly the datagram `data`; the cursor moves only then."""
        __tracebackhide__ = True
        self._need_events()
        if type(data) is not bytes:
            raise TypeError(f"expect_text takes bytes, got {type(data).__name__}")
        start = self.cursor
        if not self._wait(lambda: len(self.events) > start, timeout, start + 1):
            got, bad = self._since()
            raise self._failed(f"expected {show_bytes(data)} within {timeout} s, got nothing",
                               got, bad)
        ev = self.events[start]
        text = ev.command.text.encode("utf-8", "surrogatepass")
        if text != data:
            bad = self.malformed[self.malformed_cursor:bisect_left(self._malformed_after,
                                                                   start + 1)]
            raise self._failed(f"expected {show_bytes(data)}, got {show_bytes(text)}", [ev], bad)
        self._take(start + 1)
        return ev

    def expect_no_more(self, within: float = 0.05) -> None:
        """Nothing more arrives within `within` seconds, not even a malformed datagram."""
        __tracebackhide__ = True
        self._need_events()
        self._wait(lambda: (len(self.events) > self.cursor
                            or len(self.malformed) > self.malformed_cursor), within,
                   self.cursor + 1, refusals=True)
        got, bad = self._since()
        if got or bad or self.failure is not None:  # a dead receiver cannot tell
            raise self._failed(f"expected nothing more within {within} s", got, bad)

    def clear(self) -> None:
        """Moves the expect cursor to now: what came in so far is not expected."""
        self._need_events()
        self.cursor = len(self.events)
        self.malformed_cursor = len(self.malformed)
