"""The import's check of the interpreter release against the one built for.

A build for this interpreter imports without a warning. A build for another
minor release warns, naming both versions; KORVAX_FOREIGN_BUILD lists such
builds (os.pathsep between paths; ./dev test-3.13 gives the 3.12 one), each
loaded with warnings as errors so that it stops at the check, before any
other step runs under the wrong interpreter.
"""

import os
import re
import sys

import pytest

MESSAGE = ("compile time Python version {0}.{1} of module 'KORVAX' does not match "
           "runtime version {2}.{3}")


def built_for(path):
    """(major, minor) from an extension's file name (KORVAX.cpython-312-...so, .cp312-...pyd)."""
    found = re.search(r"\.(?:cpython-|cp)(\d)(\d+)", os.path.basename(path))
    assert found, path
    return int(found.group(1)), int(found.group(2))


def test_own_build_imports_without_a_warning(fresh):
    got = fresh("""
import importlib.machinery, sys, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    m = child.import_korvax()
report({"warnings": [str(w.message) for w in caught], "file": m.__file__,
        "suffixes": importlib.machinery.EXTENSION_SUFFIXES})
""")
    assert got["warnings"] == []
    # The build is this interpreter's own: its file carries the running version's tag.
    assert any(got["file"].endswith(s) for s in got["suffixes"])
    assert built_for(got["file"]) == sys.version_info[:2]


FOREIGN = [p for p in os.environ.get("KORVAX_FOREIGN_BUILD", "").split(os.pathsep) if p]


@pytest.mark.skipif(not FOREIGN, reason="KORVAX_FOREIGN_BUILD names no build for another release")
@pytest.mark.parametrize("path", FOREIGN, ids=os.path.basename)
def test_foreign_build_warns_with_both_versions(fresh, path):
    compiled = built_for(path)
    assert compiled != sys.version_info[:2], f"{path} is built for this interpreter"
    got = fresh(f"""
import importlib.util, sys, warnings
warnings.simplefilter("error")
spec = importlib.util.spec_from_file_location("KORVAX", {path!r})
try:
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
    failure = None
except Exception as e:
    failure = (type(e).__name__, str(e))
report({{"failure": failure, "left-behind": "KORVAX" in sys.modules}})
""")
    assert got == {
        "failure": ("RuntimeWarning", MESSAGE.format(*compiled, *sys.version_info[:2])),
        "left-behind": False,
    }
