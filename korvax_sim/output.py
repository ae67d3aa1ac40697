"""The box's output: a line per arrival for the log, a JSON line for the record.

The receiver only queues; a thread of its own formats and writes. A log or
record that is slow or paused never holds up receiving: when the queue is
full, lines are dropped and counted, and a gap line marks where. A failing
output is counted too, and its first error reported once. What a line costs
to format is bounded whatever the datagram: the log shows at most
LINE_SHOWN characters of a text, and the writer hands the interpreter's lock
back to the receiver by the bytes it has written as well as by the lines.
"""

from __future__ import annotations

import os
import threading
from collections import deque
from collections.abc import Callable
from time import sleep
from typing import IO, TYPE_CHECKING, Any, NamedTuple

from .clock import clock
from .grammar import meaning
from .record import event_json, gap_json, malformed_json
from .safe import BYTES_SHOWN, show_cut

if TYPE_CHECKING:
    from .arrival import Event, MalformedDatagram

LogTarget = Callable[[str], object] | IO[str] | None

# The queue holds at most this many arrivals, and at most this many bytes of
# what they keep: beyond either, lines are dropped rather than wait. Half the
# box's 32 MiB: the rest is for the typed text the state keeps (up to 4 bytes
# a character) and the allocator's slack, measured under floods.
QUEUE_ITEMS = 1 << 16
QUEUE_BYTES = 16 << 20
# Bytes counted per queued arrival besides its texts: the event, its command,
# values, source address, time and queue entry (measured: about 450).
OVERHEAD = 448
# A log line shows at most this many characters of a text or key name (then its length).
LINE_SHOWN = 200
# A writer hands the interpreter's lock to the receiver after BATCH lines, or
# sooner once the lines it wrote held YIELD_BYTES: a thread that only computes
# would keep the lock a whole switch interval (5 ms), long enough for a busy
# sender to fill the socket.
BATCH = 16
YIELD_BYTES = 16 << 10
PAUSE = 0.0002
# A woken writer waits this long for more before it writes.
GATHER = 0.001
# Exceptions kept from a failing output (the rest are counted).
ERRORS_KEPT = 16

# What a queued item is: a line as it is, an Event, a refused datagram
# (MalformedDatagram with its data cut, its full length), a gap (time, lines dropped).
LINE, EVENT, REFUSAL, GAP = range(4)
Item = tuple[int, Any, int]  # kind, the item, the bytes it was counted as


def refusal_item(m: MalformedDatagram, shown: int) -> tuple[MalformedDatagram, int]:
    """What a queue keeps of a refused datagram: no more of its data than a line shows."""
    if len(m.data) <= shown:
        return m, len(m.data)
    return type(m)(m.time, m.source, m.data[:shown], m.reason), len(m.data)


def malformed_line(m: MalformedDatagram, length: int | None = None) -> str:
    return (f"{clock(m.time)} malformed from {m.source[0]}:{m.source[1]} ({m.reason}): "
            f"{show_cut(m.data, BYTES_SHOWN, length)}")


def event_line(ev: Event) -> str:
    c = ev.command
    v = c.values
    if len(c.text) > LINE_SHOWN and len(v) == 1 and isinstance(v[0], str):
        # Quoting costs per character: only what is shown is quoted.
        cut = c._replace(values=(v[0][:LINE_SHOWN],))
        return f"{clock(ev.time)} {meaning(cut)}... ({len(v[0])} characters)"
    return f"{clock(ev.time)} {meaning(c)}"


def gap_line(t: float, count: int) -> str:
    return (f"{clock(t)} {count} line{'s' if count != 1 else ''} not shown here: "
            "the log could not keep up")


class Forms(NamedTuple):
    """How an output writes each kind of arrival."""
    event: Callable[[Event], str]
    refused: Callable[[MalformedDatagram, int], str]
    gap: Callable[[float, int], str]


LOG = Forms(event_line, malformed_line, gap_line)
RECORD = Forms(event_json, malformed_json, gap_json)


class _Writer:
    """One output (the log or the record): its queue, its thread, its losses.

    Each has a thread of its own, so a paused terminal does not hold up the record.
    stop_at_error: write nothing more after the first error (the record: lines
    missing without a mark would mislead a replay).
    """

    def __init__(self, name: str, write: Callable[[str], object],
                 flush: Callable[[], object] | None, forms: Forms,
                 report: Callable[[str], object] | None, errors: list[Exception], *,
                 stop_at_error: bool) -> None:
        self.name = name
        self._write = write
        self._flush = flush
        self._forms = forms
        self._report = report
        self._errors = errors
        self.dropped = 0  # arrivals not written: the queue was full
        self.failed = 0  # lines lost to errors
        self._reported = False
        self._stop_at_error = stop_at_error
        self._off = False
        self._queue: deque[Item] = deque()
        self._queued_bytes = 0  # added to by the receiver only
        self._done_bytes = 0  # added to by the writer only
        # Dropped since the last item queued, and the time of the first: the
        # next item queued is a gap line.
        self._missed = 0
        self._missed_at = 0.0
        self._idle = False
        self._wake = threading.Event()
        self._stop = False
        self._thread: threading.Thread | None = None

    # --- the receiver's side -------------------------------------------------

    def put(self, kind: int, item: Any, size: int) -> None:
        """Queues one arrival, or drops it if the queue is full (never waits).

        size: the bytes it holds while queued (see OVERHEAD); the writer gives
        back the same.
        """
        queue = self._queue
        if (len(queue) >= QUEUE_ITEMS
                or self._queued_bytes - self._done_bytes + size > QUEUE_BYTES):
            if not self._missed:
                self._missed_at = item.time if kind == EVENT else item[0].time
            self._missed += 1
            self.dropped += 1
            return
        if self._missed:
            self._put_gap()
        self._queued_bytes += size
        queue.append((kind, item, size))
        if self._idle:  # read after the append: a writer going idle looks at the queue again
            self._wake.set()

    def _put_gap(self) -> None:
        self._queue.append((GAP, (self._missed_at, self._missed), 0))
        self._missed = 0

    # --- life cycle ------------------------------------------------------------

    def start(self, first: str | None) -> None:
        if first is not None:
            self._queue.append((LINE, first, 0))
        self._thread = threading.Thread(target=self._run, name=f"korvax-sim-{self.name}",
                                        daemon=True)
        self._thread.start()

    @property
    def stuck(self) -> bool:
        """Whether its thread outlived close(): caught in a write that does not return."""
        return self._thread is not None and self._thread.is_alive()

    def close(self, timeout: float) -> None:
        thread = self._thread
        if thread is None:
            return
        if self._missed:  # the receiver has stopped: the last drops get their mark
            self._put_gap()
        self._stop = True
        self._wake.set()
        thread.join(timeout)
        if thread.is_alive():
            # Stuck in a write (a paused terminal): what it has not taken is lost.
            self.dropped += sum(1 for kind, _, _ in self._queue if kind in (EVENT, REFUSAL))
            self._queue.clear()
        else:
            self._thread = None

    # --- the writer's thread ---------------------------------------------------

    def _run(self) -> None:
        queue = self._queue
        forms = self._forms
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
            taken = held = 0
            while queue:
                kind, item, size = queue.popleft()
                if kind == EVENT:
                    self._line(forms.event, item)
                elif kind == REFUSAL:
                    self._line(forms.refused, *item)
                elif kind == GAP:
                    self._line(forms.gap, *item)
                else:
                    self._line(str, item)
                self._done_bytes += size
                taken += 1
                held += size
                if taken >= BATCH or held >= YIELD_BYTES:
                    taken = held = 0
                    sleep(PAUSE)
            if self._flush is not None and not self._off:
                try:
                    self._flush()
                except Exception as exc:
                    self._fail(exc, 0)

    def _line(self, form: Callable[..., str], *item: Any) -> None:
        if self._off:
            self.failed += 1
            return
        try:  # formatted inside: whatever goes wrong loses one line, not the thread
            self._write(form(*item))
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
            self.log = _Writer("log", *_lines(log), LOG, report, self.errors,
                               stop_at_error=False)
            self.writers.append(self.log)
        if record is not None:
            self.record = _Writer("record", *_lines(record), RECORD, report, self.errors,
                                  stop_at_error=True)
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
