"""The box's output: a line per arrival for the log, a JSON line for the record.

The receiver only queues; a thread of its own formats and writes. A log or
record that is slow or paused never holds up receiving: when the queue is
full, lines are dropped and counted. A failing output is counted too, and
its first error reported once.
"""

from __future__ import annotations

import json
import os
import threading
import time
from collections import deque
from collections.abc import Callable
from time import sleep
from typing import IO, TYPE_CHECKING, Any

from .grammar import int_text, meaning
from .safe import show_bytes

if TYPE_CHECKING:
    from .arrival import Event, MalformedDatagram

LogTarget = Callable[[str], object] | IO[str] | None

# The queue holds at most this many arrivals, and at most this many bytes of
# their texts: beyond either, lines are dropped rather than wait.
QUEUE_ITEMS = 1 << 16
QUEUE_BYTES = 32 << 20
# What a refused datagram writes to the record, at most (then its length).
RECORD_SHOWN = 4096
# Bytes counted per queued arrival besides its text.
OVERHEAD = 64
# A writer with much to write pauses PAUSE seconds after each BATCH lines.
BATCH = 16
PAUSE = 0.0002
# A woken writer waits this long for more before it writes.
GATHER = 0.001
# Exceptions kept from a failing output (the rest are counted).
ERRORS_KEPT = 16

_second: tuple[int | None, str] = (None, "")  # one tuple, so threads see a matching pair


def clock(t: float) -> str:
    """HH:MM:SS.ffffff of a time.time() value, local time."""
    global _second
    whole = int(t)
    known, text = _second
    if known != whole:
        text = time.strftime("%H:%M:%S", time.localtime(whole))
        _second = (whole, text)
    return f"{text}.{int((t - whole) * 1e6):06d}"


def _json_values(values: tuple[Any, ...]) -> str:
    # Built by hand: json.dumps refuses ints beyond the interpreter's digit limit.
    return "[" + ",".join(int_text(v) if isinstance(v, int) else json.dumps(v, ensure_ascii=False)
                          for v in values) + "]"


def header_json(t: float, screen: tuple[int, int]) -> str:
    """The first line a box writes to a record: when, and the screen it ran with."""
    return json.dumps({"time": t, "screen": [screen[0], screen[1]]})


def event_json(ev: Event) -> str:
    c = ev.command
    source = json.dumps(list(ev.source))
    values = _json_values(c.values)
    text = json.dumps(c.text, ensure_ascii=False)
    return (f'{{"time": {ev.time!r}, "source": {source}, "family": "{c.family}", '
            f'"verb": "{c.verb}", "values": {values}, "text": {text}}}')


def malformed_json(m: MalformedDatagram) -> str:
    return json.dumps({"time": m.time, "source": list(m.source),
                       "malformed": show_bytes(m.data, RECORD_SHOWN), "reason": m.reason},
                      ensure_ascii=False)


def malformed_line(m: MalformedDatagram) -> str:
    return (f"{clock(m.time)} malformed from {m.source[0]}:{m.source[1]} ({m.reason}): "
            f"{show_bytes(m.data)}")


def event_line(ev: Event) -> str:
    return f"{clock(ev.time)} {meaning(ev.command)}"


class _Writer:
    """One output (the log or the record): its queue, its thread, its losses.

    Each has a thread of its own, so a paused terminal does not hold up the record.
    """

    def __init__(self, name: str, write: Callable[[str], object],
                 flush: Callable[[], object] | None,
                 event: Callable[[Event], str], refused: Callable[[MalformedDatagram], str],
                 report: Callable[[str], object] | None, errors: list[Exception]) -> None:
        self.name = name
        self._write = write
        self._flush = flush
        self._event = event
        self._refused = refused
        self._report = report
        self._errors = errors
        self.dropped = 0  # arrivals not written: the queue was full
        self.failed = 0  # lines lost to errors
        self._reported = False
        # The record stops at its first error: a gap inside it would mislead a replay.
        self._stop_at_error = name == "record"
        self._off = False
        self._queue: deque[Event | MalformedDatagram | str] = deque()
        self._queued_bytes = 0  # added to by the receiver only
        self._done_bytes = 0  # added to by the writer only
        self._idle = False
        self._wake = threading.Event()
        self._stop = False
        self._thread: threading.Thread | None = None

    # --- the receiver's side -------------------------------------------------

    def put(self, item: Event | MalformedDatagram, size: int) -> None:
        """Queues one arrival, or drops it if the queue is full (never waits).

        size: the bytes it holds while queued (see OVERHEAD).
        """
        queue = self._queue
        if (len(queue) >= QUEUE_ITEMS
                or self._queued_bytes - self._done_bytes + size > QUEUE_BYTES):
            self.dropped += 1
            return
        self._queued_bytes += size
        queue.append(item)
        if self._idle:  # read after the append: a writer going idle looks at the queue again
            self._wake.set()

    # --- life cycle ------------------------------------------------------------

    def start(self, first: str | None) -> None:
        if first is not None:
            self._queue.append(first)
        self._thread = threading.Thread(target=self._run, name=f"korvax-sim-{self.name}",
                                        daemon=True)
        self._thread.start()

    def close(self, timeout: float) -> None:
        if self._thread is None:
            return
        self._stop = True
        self._wake.set()
        self._thread.join(timeout)
        if self._thread.is_alive():
            # Stuck in a write (a paused terminal): what it has not taken is lost.
            self.dropped += len(self._queue)
            self._queue.clear()
        self._thread = None

    # --- the writer's thread ---------------------------------------------------

    def _run(self) -> None:
        queue = self._queue
        while True:
            self._idle = True
            if not queue:
                if self._stop:
                    break
                self._wake.wait()
                self._wake.clear()
                self._idle = False
                # Lets a few more come: a wake-up, a flush and a write per line
                # would take the receiver's time under a steady stream.
                sleep(GATHER)
            self._idle = False
            taken = 0
            while queue:
                taken += 1
                if taken % BATCH == 0:
                    # Hands the interpreter's lock to the receiver: a thread that
                    # only computes would keep it for a whole switch interval
                    # (5 ms), long enough for a busy sender to fill the socket.
                    sleep(PAUSE)
                item = queue.popleft()
                if isinstance(item, str):  # a line as it is (the record's header)
                    self._line(str, item)
                elif isinstance(item, tuple):  # an Event, a named tuple
                    self._line(self._event, item)
                    self._done_bytes += len(item.command.text) + OVERHEAD
                else:
                    self._line(self._refused, item)
                    self._done_bytes += min(len(item.data), RECORD_SHOWN) + OVERHEAD
            if self._flush is not None and not self._off:
                try:
                    self._flush()
                except Exception as exc:
                    self._fail(exc, 0)

    def _line(self, form: Callable[[Any], str], item: Any) -> None:
        if self._off:
            self.failed += 1
            return
        try:  # formatted inside: whatever goes wrong loses one line, not the thread
            self._write(form(item))
        except Exception as exc:
            self._fail(exc, 1)

    def _fail(self, exc: Exception, lines: int) -> None:
        self.failed += lines
        if len(self._errors) < ERRORS_KEPT:
            self._errors.append(exc)
        if self._stop_at_error:
            self._off = True
        if not self._reported:
            self._reported = True
            if self._report is not None:
                then = ("no more is written to it" if self._stop_at_error
                        else "its lines are counted as lost")
                self._report(f"{self.name} output failed: {exc!r}; the box goes on, {then}")


def _lines(target: Callable[[str], object] | IO[str]
           ) -> tuple[Callable[[str], object], Callable[[], object] | None]:
    """write(line) and flush() of a callable (one call per line) or a text file."""
    if callable(target):
        return target, None
    out = target
    return (lambda line: out.write(line + "\n")), out.flush


class Output:
    """The log and the record of one box, each written by a thread of its own.

    `report(message)` is called once per output, at its first failure.
    """

    def __init__(self, log: LogTarget = None, record: IO[str] | None = None, *,
                 record_path: str | None = None,
                 report: Callable[[str], object] | None = None) -> None:
        self.errors: list[Exception] = []  # the first ERRORS_KEPT exceptions of either output
        self._report = report
        self.writers: list[_Writer] = []
        self.log: _Writer | None = None
        self.record: _Writer | None = None
        if log is not None:
            self.log = _Writer("log", *_lines(log), event_line, malformed_line, report,
                               self.errors)
            self.writers.append(self.log)
        if record is not None:
            self.record = _Writer("record", *_lines(record), event_json, malformed_json, report,
                                  self.errors)
            self.writers.append(self.record)
        self._record_path = record_path
        self._record_id = _file_id(record) if record_path is not None else None
        self.removed = False  # the record's file was removed or replaced while the box ran

    @property
    def dropped(self) -> int:
        """Lines not written because an output could not keep up."""
        return sum(w.dropped for w in self.writers)

    @property
    def failed(self) -> int:
        """Lines lost to failing outputs."""
        return sum(w.failed for w in self.writers)

    @property
    def lost(self) -> bool:
        """Whether any output was lost: dropped, failed, or a record removed under the box."""
        return bool(self.dropped or self.failed or self.removed)

    def start(self, header: str | None = None) -> None:
        for w in self.writers:
            w.start(header if w is self.record else None)

    def close(self, timeout: float) -> None:
        """Writes what is queued (each output for at most `timeout`), then stops."""
        for w in self.writers:
            w.close(timeout)
        self._check_record()

    def _check_record(self) -> None:
        # Writes to a file whose directory was removed still succeed, and are lost.
        if self._record_path is None or self._record_id is None:
            return
        try:
            st = os.stat(self._record_path)
            same = (st.st_dev, st.st_ino) == self._record_id
        except OSError:
            same = False
        if not same:
            self.removed = True
            message = (f"record file {self._record_path!r} was removed or replaced while the "
                       f"box ran: what was written to it is lost")
            if len(self.errors) < ERRORS_KEPT:
                self.errors.append(FileNotFoundError(message))
            if self._report is not None:
                self._report(message)


def _file_id(f: IO[str] | None) -> tuple[int, int] | None:
    try:
        st = os.fstat(f.fileno()) if f is not None else None
    except (OSError, ValueError, AttributeError):
        return None
    return None if st is None else (st.st_dev, st.st_ino)
