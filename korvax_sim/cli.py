"""korvax-sim: run a simulated box from the shell until Ctrl-C, SIGTERM or --duration."""

from __future__ import annotations

import argparse
import io
import ipaddress
import os
import select
import signal
import socket
import sys
import threading
import time
from types import FrameType
from typing import IO

from . import __version__
from .box import SimulatedBox
from .ports import ANNOUNCE_PORT, COMMAND_PORT, LOOPBACK
from .safe import quote

# The exit status when the box ran but something was lost: datagrams the
# kernel dropped, log or record lines, or the totals themselves.
OUTPUT_LOST = 3
# How long the totals may wait for a stdout that does not take them.
TOTALS_WAIT = 1.0
# How long closing waits for each output to write what is queued.
CLOSE_WAIT = 5.0
# How often the main thread looks whether a signal asked it to stop.
STOP_POLL = 0.05
# The signals that end the box: Ctrl-C, kill, and a closed terminal.
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                     if hasattr(signal, name))


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be 0 to 65535, got {text}")
    return value


def _host_port(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    try:
        number = int(port)
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad port in {text!r}") from None
    if not 1 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"port must be 1 to 65535 in {text!r}")
    try:
        ipaddress.IPv4Address(host)
    except ValueError:
        if all(c.isdigit() or c == "." for c in host):
            raise argparse.ArgumentTypeError(f"not an IPv4 address: {host!r}") from None
        try:  # a name: it must give an IPv4 address now
            socket.getaddrinfo(host, number, socket.AF_INET, socket.SOCK_DGRAM)
        except (OSError, UnicodeError) as exc:
            raise argparse.ArgumentTypeError(f"cannot resolve {host!r}: {exc}") from None
    return host, number


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < float("inf"):  # also refuses nan
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text!r}")
    return value


def _screen(text: str) -> tuple[int, int]:
    w, sep, h = text.lower().partition("x")
    try:
        size = (int(w), int(h))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}") from None
    if not sep or min(size) < 1:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT of at least 1x1, got {text!r}")
    return size


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="korvax-sim",
        description="A simulated box: decodes command datagrams and announces itself. "
                    "Everything stays on loopback unless you name another address.",
        epilog="korvax-sim plot RECORD -o trail.svg draws a --record file; "
               "see korvax-sim plot --help.")
    p.add_argument("--version", action="version", version=f"korvax-sim {__version__}")
    p.add_argument("--bind", metavar="HOST", default=LOOPBACK,
                   help="address to take commands on (default %(default)s)")
    p.add_argument("--port", type=_port, default=COMMAND_PORT,
                   help="command port (default %(default)s; 0 picks a free one)")
    p.add_argument("--announce-to", metavar="HOST:PORT", type=_host_port,
                   default=(LOOPBACK, ANNOUNCE_PORT),
                   help=f"where to send the announcement (default {LOOPBACK}:{ANNOUNCE_PORT})")
    p.add_argument("--interval", type=_positive, default=0.25,
                   help="seconds between announcements (default %(default)s)")
    p.add_argument("--cid", default="SIM1", help="box id in the announcement (default %(default)s)")
    p.add_argument("--lan", help="LAN address in the announcement (default: the bind address)")
    p.add_argument("--no-announce", action="store_true", help="do not announce")
    p.add_argument("--quiet", action="store_true", help="no line per event")
    p.add_argument("--record", metavar="FILE", help="append every event to FILE as JSON lines")
    p.add_argument("--duration", type=_positive, metavar="SECONDS", help="stop after this long")
    p.add_argument("--screen", type=_screen, default=(1920, 1080), metavar="WxH",
                   help="the virtual screen the pointer moves on (default 1920x1080)")
    p.add_argument("--view", type=_port, metavar="PORT", nargs="?", const=0,
                   help="serve a live view of the box on PORT (0 or none: a free one)")
    p.add_argument("--view-bind", metavar="HOST", default=LOOPBACK,
                   help="address the live view listens on (default %(default)s)")
    p.add_argument("--strict-keys", action="store_true",
                   help="refuse key commands whose key is not a known name or code, as malformed")
    p.add_argument("--ignore-sigint", action="store_true",
                   help="keep running on SIGINT (Ctrl-C); SIGTERM still stops it")
    return p


def _say(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def _complain(message: str) -> None:
    # From the box's output threads, once per output: stderr stays usable when stdout is not.
    try:
        sys.stderr.write(f"korvax-sim: {message}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def _key_text(k: int | str) -> str:
    text = str(k) if isinstance(k, int) and k.bit_length() < 64 else \
        f"an int of {k.bit_length()} bits" if isinstance(k, int) else k
    if len(text) > HELD_SHOWN:
        text = text[:HELD_SHOWN] + "..."
    return text if isinstance(k, int) else quote(text)


# Keys listed by name at exit, and the characters shown of each: a box sent
# 64 keys of 64 KB each still ends with one short line.
HELD_LISTED = 16
HELD_SHOWN = 40


def held(box: SimulatedBox) -> str:
    """What is still held, as one line."""
    s = box.state
    parts = []
    if s.buttons:
        parts.append("buttons " + ", ".join(sorted(s.buttons)))
    if s.keys:
        ordered = sorted(s.keys, key=lambda k: (0, k, "") if isinstance(k, int) else (1, 0, k))
        listed = ", ".join(_key_text(k) for k in ordered[:HELD_LISTED])
        more = len(ordered) - HELD_LISTED
        parts.append("keys " + listed + (f" and {more} more" if more > 0 else ""))
    return "held at exit: " + ("; ".join(parts) if parts else "nothing")


def lost(box: SimulatedBox) -> str | None:
    """One line naming what was lost, or None if nothing was."""
    if not box.lost:
        return None
    kernel = box.kernel_drops or 0
    line = (f"lost: {kernel} datagrams dropped by the kernel (the receive buffer was full), "
            f"{box.log_dropped} log and {box.record_dropped} record lines dropped (the output "
            f"could not keep up), {box.output_failed} lines failed")
    return line + ("; the record file was removed" if box.record_removed else "")


def totals(box: SimulatedBox) -> list[str]:
    """The closing summary, one line each."""
    s = box.state
    elapsed = box.elapsed
    lines = ["totals:"]
    for verb, n in sorted(s.counts.items()):
        lines.append(f"  {verb:<12} {n}")
    lines.append(f"  {'malformed':<12} {s.malformed_count}")
    lines.append(held(box))
    if box.kernel_drops is None:
        lines.append("datagrams dropped by the kernel: not counted on this system")
    loss = lost(box)
    if loss is not None:
        lines.append(loss)
    rate = s.total / elapsed if elapsed > 0 else 0.0
    lines.append(f"total {s.total} events, {s.malformed_count} malformed, "
                 f"elapsed {elapsed:.3f} s, rate {rate:.1f} events/s")
    return lines


def _write_within(fd: int, data: bytes, deadline: float) -> bool:
    """Writes data to fd unless it does not take it by `deadline`; whether all went."""
    chunk = getattr(select, "PIPE_BUF", 512)  # a write this size to a ready pipe never waits
    while data:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        _, ready, _ = select.select((), (fd,), (), left)
        if not ready:
            return False
        data = data[os.write(fd, data[:chunk]):]
    return True


def _flush_within(stream: IO[str], deadline: float) -> bool:
    """Whether stream's buffer went out by `deadline` (its flush runs on a thread of its own)."""
    def flush() -> None:
        try:
            stream.flush()
        except (OSError, ValueError):
            pass  # a closed stdout: the write after says so
    t = threading.Thread(target=flush, name="korvax-sim-flush", daemon=True)
    t.start()
    t.join(max(0.0, deadline - time.monotonic()))
    return not t.is_alive()


def _print_totals(lines: list[str], stuck: bool) -> bool:
    """The totals on stdout if it takes them within TOTALS_WAIT (stderr if it is
    closed); False if they were skipped, or cut short."""
    deadline = time.monotonic() + TOTALS_WAIT
    text = "".join(line + "\n" for line in lines)
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):
        fd = -1
    if os.name != "posix" or fd < 0:
        # No waiting on a pipe here (or stdout is no file): written as it is.
        try:
            for line in lines:
                _say(line)
            return True
        except (OSError, ValueError):
            return _to_stderr(lines)
    # A log writer caught in a write holds stdout's buffer: nothing can go after it.
    if stuck or not _flush_within(sys.stdout, deadline):
        _complain_within("stdout does not take the totals: skipped", deadline + TOTALS_WAIT)
        return False
    try:
        whole = _write_within(fd, text.encode("utf-8", "backslashreplace"), deadline)
    except OSError:
        return _to_stderr(lines)
    if not whole:
        _complain_within("stdout did not take the totals: cut short", deadline + TOTALS_WAIT)
    return whole


def _to_stderr(lines: list[str]) -> bool:
    # stdout is gone (a closed pipe): the totals go to stderr, and the
    # interpreter's last flush of stdout must not fail again at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
    deadline = time.monotonic() + TOTALS_WAIT
    return all(_complain_within(line, deadline) for line in lines)


def _complain_within(message: str, deadline: float) -> bool:
    # stderr may be the same paused terminal: never waited on past the deadline.
    line = f"korvax-sim: {message}\n"
    try:
        fd = sys.stderr.fileno()
        if os.name != "posix":
            raise OSError
    except (AttributeError, OSError, ValueError):
        _complain(message)
        return True
    try:
        return _write_within(fd, line.encode("utf-8", "backslashreplace"), deadline)
    except OSError:
        return False


class _Stops:
    """The signal handler: counts the signals that ask the box to stop.

    It never raises, so no signal, however soon after another, can cut the
    closing or the totals short, or leave a traceback.
    """

    def __init__(self) -> None:
        self.count = 0

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        self.count += 1


def _check_record(parser: argparse.ArgumentParser, path: str) -> None:
    # Opened here once, so an unwritable path is named as the option's fault.
    try:
        with open(path, "a", encoding="utf-8"):
            pass
    except OSError as exc:
        parser.error(f"argument --record: cannot write {path!r}: {exc.strerror or exc}")


def _plot_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="korvax-sim plot",
        description="Draw a --record file as an SVG of the virtual screen: the pointer's path, "
                    "clicks and presses, and a caption of the keys and text.")
    p.add_argument("record", metavar="RECORD", help="a file written by korvax-sim --record")
    p.add_argument("-o", "--output", metavar="SVG",
                   help="where to write the picture (default: RECORD with .svg)")
    p.add_argument("--screen", type=_screen, metavar="WxH",
                   help="the virtual screen to draw on (default: the record's, else 1920x1080)")
    p.add_argument("--title", default="", help="the caption's first words")
    return p


def plot_main(argv: list[str]) -> int:
    from .plot import RecordError, retrace, svg

    parser = _plot_parser()
    args = parser.parse_args(argv)
    output = args.output or os.path.splitext(args.record)[0] + ".svg"
    try:
        with open(args.record, encoding="utf-8") as f:
            played = retrace(f, args.screen)
        picture = svg(played, args.title)
        for warning in played.warnings:
            print(f"korvax-sim plot: warning: {args.record!r}, {warning}", file=sys.stderr)
    except OSError as exc:
        parser.error(f"argument RECORD: cannot read {args.record!r}: {exc.strerror or exc}")
    except UnicodeDecodeError as exc:
        parser.error(f"argument RECORD: {args.record!r} is not UTF-8 (byte {exc.start})")
    except RecordError as exc:
        parser.error(f"argument RECORD: {args.record!r}, {exc}")
    try:
        with open(output, "w", encoding="utf-8") as f:
            f.write(picture)
    except OSError as exc:
        parser.error(f"argument --output: cannot write {output!r}: {exc.strerror or exc}")
    _say(f"korvax-sim plot: wrote {output}")
    return 0


def main(argv: list[str] | None = None) -> int:
    """Runs the box until a signal or --duration; 0, or 3 if anything was lost.

    Called with argv None (as the program), its signal handlers stay in
    place until the process ends, so that a signal after the totals cannot
    end it by the signal; called with argv, it puts the earlier ones back.
    """
    program = argv is None
    if argv is None:
        argv = sys.argv[1:]
    if argv[:1] == ["plot"]:
        return plot_main(argv[1:])
    parser = _parser()
    args = parser.parse_args(argv)
    if args.record is not None:
        _check_record(parser, args.record)
    # Decoded texts can hold any character; the console may not. Event lines
    # are flushed by the box's log thread whenever it has written all it has.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(errors="backslashreplace", line_buffering=False)
    # In place before anything else: a signal that comes while the box
    # starts ends it once started. SIGINT too when it came in ignored (a
    # background job of a shell script), unless asked to keep it so.
    stops = _Stops()
    handled = [sig for sig in STOP_SIGNALS
               if not (sig == signal.SIGINT and args.ignore_sigint)]
    before = {sig: signal.signal(sig, stops) for sig in handled}
    if args.ignore_sigint:
        before[signal.SIGINT] = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return _run(args, stops)
    finally:
        if not program:
            for sig, handler in before.items():
                signal.signal(sig, handler)


def _run(args: argparse.Namespace, stops: _Stops) -> int:
    box = SimulatedBox(
        args.bind, args.port, announce=not args.no_announce, announce_to=args.announce_to,
        interval=args.interval, cid=args.cid, lan=args.lan,
        log=None if args.quiet else sys.stdout, record=args.record, keep=False,
        screen=args.screen, view=args.view, view_bind=args.view_bind, report=_complain,
        strict_keys=args.strict_keys)
    try:
        box.start()
    except OSError as exc:
        where = f"{args.bind}:{args.port}"
        if args.view is not None and box.address is not None:
            where = f"{args.view_bind}:{args.view} (--view)"
        print(f"korvax-sim: cannot listen on {where}: {exc}", file=sys.stderr)
        return 1
    assert box.address is not None
    host, port = box.address
    if box.announce:
        where = (f"announcing cid {box.cid} LAN {box.lan} to {box.announce_to[0]}:"
                 f"{box.announce_to[1]} every {box.interval} s")
    else:
        where = "not announcing"
    try:
        _say(f"korvax-sim listening on {host}:{port}, {where} "
             f"(receive buffer {box.rcvbuf} bytes)")
        if box.view is not None:
            _say(f"korvax-sim live view on {box.view.url}")
    except (OSError, ValueError):
        pass  # stdout already gone: the box still runs, the totals go to stderr
    end = None if args.duration is None else time.monotonic() + args.duration
    while not stops.count:
        left = STOP_POLL if end is None else min(STOP_POLL, end - time.monotonic())
        if left <= 0:
            break
        time.sleep(left)
    box.close(CLOSE_WAIT)
    complete = _print_totals(totals(box), box.output_stuck)
    status = OUTPUT_LOST if box.lost or not complete else 0
    if box.output_stuck or not complete:
        # A writer caught in a write to stdout holds its buffer: the
        # interpreter's own last flush at exit would wait on it for ever.
        os._exit(status)
    return status
