"""Building for a free-threaded CPython stops at configure time with one
sentence (cmake/free_threading.cmake, which CMakeLists.txt includes with the
interpreter's SOABI and its Py_GIL_DISABLED)."""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "cmake", "free_threading.cmake")
CMAKE = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")


@pytest.mark.skipif(CMAKE is None, reason="needs cmake")
@pytest.mark.skipif(not os.path.exists(CHECK), reason="needs the source tree")
@pytest.mark.parametrize("soabi, gil_disabled, refused", [
    ("cpython-314t-x86_64-linux-gnu", "1", True),
    ("cpython-315t-darwin", "0", True),      # the tag alone is enough
    ("", "1", True),                         # so is the config variable (Windows has no SOABI)
    ("cpython-314-x86_64-linux-gnu", "0", False),
    ("cpython-312-x86_64-linux-gnu", "", False),
    ("cpython-314d-x86_64-linux-gnu", "0", False),  # a debug build is not free-threaded
], ids=["314t", "tag-only", "flag-only", "314", "312", "314d"])
def test_free_threaded_builds_are_refused_in_one_sentence(soabi, gil_disabled, refused):
    proc = subprocess.run([CMAKE, f"-DPython_SOABI={soabi}",
                           f"-DKORVAX_GIL_DISABLED={gil_disabled}", "-P", CHECK],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode != 0) == refused, proc.stderr
    if refused:
        said = " ".join(proc.stderr.split())
        assert "KORVAX does not support free-threaded CPython builds: build it with a CPython " \
               "that has the GIL (python3.14, not python3.14t)." in said, proc.stderr
