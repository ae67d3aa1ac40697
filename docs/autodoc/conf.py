"""Sphinx autodoc of the installed KORVAX and korvax_kit, built with -W by ./dev dist.

Importing KORVAX waits for a box's announcement; one is fed from loopback
first (as tools/stubtest.py does), so the build does not wait.
"""

import contextlib
import io
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from stubtest import announce  # noqa: E402

project = "KORVAX"
extensions = ["sphinx.ext.autodoc"]
autodoc_member_order = "bysource"
exclude_patterns = ["_build"]

_stop = threading.Event()
_feeder = threading.Thread(target=announce, args=(_stop,), daemon=True)
_feeder.start()
try:
    with contextlib.redirect_stdout(io.StringIO()):
        import KORVAX  # noqa: F401
finally:
    _stop.set()
    _feeder.join()
