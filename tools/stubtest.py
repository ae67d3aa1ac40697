"""Run mypy's stubtest on KORVAX against KORVAX-stubs.

Importing KORVAX waits up to 10 s for a box's announcement on UDP port 59188;
korvax_sim.handle.import_korvax feeds one from loopback (taking its turn with
other imports on the machine), so the import returns at once, then stubtest
checks the stubs against the imported module. Arguments go to stubtest.
"""

import contextlib
import io
import os
import sys

from korvax_sim.handle import import_korvax


def main() -> int:
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        KORVAX = import_korvax("STUB")
    if not hasattr(KORVAX.korvaxcfg, "UUID"):
        print("the fed announcement did not arrive:\n" + printed.getvalue(), file=sys.stderr)
        return 1

    from mypy import stubtest

    allowlist = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubtest-allowlist.txt")
    return stubtest.test_stubs(
        stubtest.parse_options(["KORVAX", "--allowlist", allowlist, *sys.argv[1:]]))


if __name__ == "__main__":
    sys.exit(main())
