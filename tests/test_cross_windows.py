"""The Windows cross build (tools/cross_windows.py) on planted copies of src/.

Each case copies src/ and CMakeLists.txt to a scratch tree, plants one change
and runs the tool there for this interpreter. Needs MinGW-w64, which
./dev cross-windows installs and after which it runs this file; elsewhere
(a machine without it, the suite run from an installed wheel) it skips.
"""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "cross_windows.py")
CXX = "x86_64-w64-mingw32-g++-posix"

pytestmark = [
    pytest.mark.skipif(not os.path.isfile(TOOL) or not os.path.isdir(os.path.join(ROOT, "src")),
                       reason="needs the source tree"),
    pytest.mark.skipif(shutil.which(CXX) is None,
                       reason="needs MinGW-w64 (./dev cross-windows installs it)"),
]

# A call of an interpreter function that only its internal headers declare.
HIDDEN_CALL = """
extern "C" {DECL} PyObject *_PyObject_Call(PyThreadState *, PyObject *, PyObject *, PyObject *);
PyObject *planted_call(PyObject *f, PyObject *a);
PyObject *planted_call(PyObject *f, PyObject *a) {{
    return _PyObject_Call(PyThreadState_Get(), f, a, nullptr);
}}
"""

NEW_FILE = """#include <Python.h>
PyObject *planted_number();
PyObject *planted_number() { return PyLong_FromLong(7); }
"""

# (file under src/, text, prepended?, expected in the output, exit status)
CASES = [
    pytest.param("device/transport.cpp", "#include <sys/socket.h>\n", True,
                 ["src/device/transport.cpp", "sys/socket.h"], 1, id="posix-header"),
    pytest.param("module/printable.cpp", HIDDEN_CALL.format(DECL=""), False,
                 ["_PyObject_Call (in src/module/printable.cpp): not declared"], 1,
                 id="hidden-function"),
    pytest.param("module/printable.cpp", HIDDEN_CALL.format(DECL="__declspec(dllimport)"),
                 False, ["_PyObject_Call (in src/module/printable.cpp): not declared"], 1,
                 id="hidden-function-dllimport"),
    # A file CMakeLists.txt does not list yet is compiled all the same.
    pytest.param("device/planted.cpp", NEW_FILE, False,
                 ["{files} files compiled", "exports PyInit_KORVAX; ok"], 0, id="new-file"),
]


@pytest.mark.parametrize(("path", "text", "prepend", "expected", "status"), CASES)
def test_planted(tmp_path, path, text, prepend, expected, status):
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(ROOT, "src"), tree / "src")
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), tree)
    target = tree / "src" / path
    old = target.read_text(encoding="utf-8") if target.exists() else ""
    target.write_text(text + old if prepend else old + text, encoding="utf-8")
    files = len(list((tree / "src").rglob("*.cpp")))
    proc = subprocess.run(
        [sys.executable, TOOL, "--root", str(tree), "--build", str(tmp_path / "build"),
         "--python", sys.executable, "--no-install"],
        capture_output=True, text=True)
    output = proc.stdout + proc.stderr
    assert proc.returncode == status, output
    for piece in expected:
        assert piece.format(files=files) in output, output
