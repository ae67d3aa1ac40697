"""korvax-sim: run a simulated box from the shell until Ctrl-C, SIGTERM or --duration."""

from __future__ import annotations

import argparse
import io
import os
import signal
import sys
import time
from types import FrameType

from . import __version__
from .box import SimulatedBox
from .ports import ANNOUNCE_PORT, COMMAND_PORT, LOOPBACK
from .safe import quote

# The exit status when the box ran but some of its log or record output was lost.
OUTPUT_LOST = 3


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
    return str(k) if isinstance(k, int) else quote(k)


def held(box: SimulatedBox) -> str:
    """What is still held, as one line."""
    s = box.state
    parts = []
    if s.buttons:
        parts.append("buttons " + ", ".join(sorted(s.buttons)))
    if s.keys:
        ordered = sorted(s.keys, key=lambda k: (0, k, "") if isinstance(k, int) else (1, 0, k))
        parts.append("keys " + ", ".join(_key_text(k) for k in ordered))
    return "held at exit: " + ("; ".join(parts) if parts else "nothing")


def totals(box: SimulatedBox) -> list[str]:
    """The closing summary, one line each."""
    s = box.state
    elapsed = box.elapsed
    lines = ["totals:"]
    for verb, n in sorted(s.counts.items()):
        lines.append(f"  {verb:<12} {n}")
    lines.append(f"  {'malformed':<12} {s.malformed_count}")
    lines.append(held(box))
    if box.output_lost:
        lines.append(f"output lost: {box.output_dropped} lines dropped (the output could not "
                     f"keep up), {box.output_failed} failed"
                     + ("; the record file was removed" if box.record_removed else ""))
    rate = s.total / elapsed if elapsed > 0 else 0.0
    lines.append(f"total {s.total} events, {s.malformed_count} malformed, "
                 f"elapsed {elapsed:.3f} s, rate {rate:.1f} events/s")
    return lines


def _print_totals(lines: list[str]) -> None:
    try:
        for line in lines:
            _say(line)
        return
    except (OSError, ValueError):
        pass
    # stdout is gone (a closed pipe): the totals go to stderr, and the
    # interpreter's last flush of stdout must not fail again at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
    for line in lines:
        _complain(line)


class _Stop(Exception):
    """SIGTERM, taken like Ctrl-C."""


def _on_term(signum: int, frame: FrameType | None) -> None:
    raise _Stop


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
    from .plot import RecordError, replay, svg

    parser = _plot_parser()
    args = parser.parse_args(argv)
    output = args.output or os.path.splitext(args.record)[0] + ".svg"
    try:
        with open(args.record, encoding="utf-8") as f:
            played = replay(f, args.screen)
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
    # Handlers first, then the ready line: a signal sent once it is out is taken.
    handled = [signal.SIGINT]
    if os.name == "posix":
        handled.append(signal.SIGTERM)
    term_before = signal.signal(signal.SIGTERM, _on_term) if os.name == "posix" else None
    assert box.address is not None
    host, port = box.address
    if box.announce:
        where = (f"announcing cid {box.cid} LAN {box.lan} to {box.announce_to[0]}:"
                 f"{box.announce_to[1]} every {box.interval} s")
    else:
        where = "not announcing"
    try:
        try:
            _say(f"korvax-sim listening on {host}:{port}, {where} "
                 f"(receive buffer {box.rcvbuf} bytes)")
            if box.view is not None:
                _say(f"korvax-sim live view on {box.view.url}")
            if args.duration is None:
                while True:
                    time.sleep(0.2)
            else:
                end = time.monotonic() + args.duration
                while (left := end - time.monotonic()) > 0:
                    time.sleep(min(0.2, left))
        except (KeyboardInterrupt, _Stop):
            pass
    finally:
        # A second signal while closing (bounded) would only cut the totals short.
        before = {sig: signal.signal(sig, signal.SIG_IGN) for sig in handled}
        try:
            box.close()
        finally:
            for sig, handler in before.items():
                signal.signal(sig, handler)
    if term_before is not None:
        signal.signal(signal.SIGTERM, term_before)
    _print_totals(totals(box))
    return OUTPUT_LOST if box.output_lost else 0
