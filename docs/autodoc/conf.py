"""Sphinx autodoc of the installed KORVAX and korvax_kit, built with -W by ./dev dist.

Importing KORVAX waits for a box's announcement; korvax_sim.handle feeds one
from loopback (taking its turn with other imports), so the build does not wait.
"""

import contextlib
import io

from korvax_sim.handle import import_korvax

project = "KORVAX"
extensions = ["sphinx.ext.autodoc"]
autodoc_member_order = "bysource"
exclude_patterns = ["_build"]

with contextlib.redirect_stdout(io.StringIO()):
    import_korvax("DOCS")
