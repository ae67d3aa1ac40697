"""korvax-sim: run a simulated box from the shell until Ctrl-C or --duration."""

import argparse
import sys
import time

from .box import ANNOUNCE_PORT, COMMAND_PORT, LOOPBACK, SimulatedBox


def _host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    try:
        return host, int(port)
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad port in {text!r}") from None


def _positive(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0:  # also refuses nan
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text!r}")
    return value


def _parser():
    p = argparse.ArgumentParser(
        prog="korvax-sim",
        description="A simulated box: decodes command datagrams and announces itself. "
                    "Everything stays on loopback unless you name another address.")
    p.add_argument("--bind", metavar="HOST", default=LOOPBACK,
                   help="address to take commands on (default %(default)s)")
    p.add_argument("--port", type=int, default=COMMAND_PORT,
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
    p.add_argument("--duration", type=float, metavar="SECONDS", help="stop after this long")
    return p


def _say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def totals(box):
    """The closing summary, one line each."""
    s = box.state
    elapsed = box.elapsed
    lines = ["totals:"]
    for verb, n in sorted(s.counts.items()):
        lines.append(f"  {verb:<12} {n}")
    lines.append(f"  {'malformed':<12} {s.malformed}")
    rate = s.total / elapsed if elapsed > 0 else 0.0
    lines.append(f"total {s.total} events, {s.malformed} malformed, "
                 f"elapsed {elapsed:.3f} s, rate {rate:.1f} events/s")
    return lines


def main(argv=None):
    args = _parser().parse_args(argv)
    # Decoded texts can hold any character; the console may not.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace", line_buffering=True)
    box = SimulatedBox(
        args.bind, args.port, announce=not args.no_announce, announce_to=args.announce_to,
        interval=args.interval, cid=args.cid, lan=args.lan,
        log=None if args.quiet else _say, record=args.record, keep=False)
    try:
        box.start()
    except OSError as exc:
        print(f"korvax-sim: cannot listen on {args.bind}:{args.port}: {exc}", file=sys.stderr)
        return 1
    host, port = box.address
    if box.announce:
        where = (f"announcing cid {box.cid} LAN {box.lan} to {box.announce_to[0]}:"
                 f"{box.announce_to[1]} every {box.interval} s")
    else:
        where = "not announcing"
    _say(f"korvax-sim listening on {host}:{port}, {where} (receive buffer {box.rcvbuf} bytes)")
    try:
        try:
            if args.duration is None:
                while True:
                    time.sleep(0.2)
            else:
                end = time.monotonic() + args.duration
                while (left := end - time.monotonic()) > 0:
                    time.sleep(min(0.2, left))
        except KeyboardInterrupt:
            pass
    finally:
        box.close()
    for line in totals(box):
        _say(line)
    return 0
