"""The pytest fixtures, used the way a user's own suite would use them."""

import ast
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

# A user's typed test file (mypy --strict checks it in ./dev test).
TYPED_USER_TESTS = pathlib.Path(__file__).with_name("typing") / "user_tests.py"

USER_TESTS = """
    import sys

    def test_move(korvax_device, korvax_box):
        korvax_device.S_Mouse(10, -5)
        [ev] = korvax_box.expect()
        assert (ev.command.verb, ev.command.values) == ("move", (10, -5))
        assert korvax_device.UUID == "KXDV7R2M450" + korvax_box.cid

    def test_second_box_is_new(korvax_device, korvax_box):
        korvax_device.KeyDown(65)
        korvax_box.expect()
        assert korvax_box.state.keys == {65} and len(korvax_box.events) == 1

    def test_box_alone_imports_nothing(korvax_box):
        assert korvax_box.address[0] == "127.0.0.1" and korvax_box.address[1] != 59180
"""

PLUGIN_ONLY = """
    import sys

    def test_plugin_loaded_without_the_module(korvax_box):
        assert "KORVAX" not in sys.modules
"""


def run_pytest(tmp_path, source, *args):
    path = tmp_path / "test_user.py"
    path.write_text(textwrap.dedent(source), encoding="utf-8")
    # One at a time: importing the module listens on a fixed port.
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args, str(path)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def test_fixtures_from_the_entry_point(tmp_path):
    proc = run_pytest(tmp_path, USER_TESTS)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "3 passed" in proc.stdout


def test_fixtures_named_explicitly(tmp_path):
    proc = run_pytest(tmp_path, USER_TESTS, "-p", "no:korvax_sim", "-p", "korvax_sim.pytest_plugin")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_loading_the_plugin_imports_no_module(tmp_path):
    proc = run_pytest(tmp_path, PLUGIN_ONLY)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_user_tests_pass(tmp_path):
    proc = run_pytest(tmp_path, TYPED_USER_TESTS.read_text(encoding="utf-8"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "3 passed" in proc.stdout


def test_failed_expectation_reads_like_a_test(tmp_path):
    proc = run_pytest(tmp_path, """
        def test_wrong(korvax_device, korvax_box):
            korvax_device.S_Mouse(10, -5)
            [ev] = korvax_box.expect()
            assert ev.command.values == (10, 5)

        def test_nothing_decoded(korvax_device, korvax_box):
            korvax_device.KeyPress("")
            korvax_box.expect(timeout=0.2)
    """)
    assert proc.returncode == 1
    assert "2 failed" in proc.stdout
    assert "assert (10, -5) == (10, 5)" in proc.stdout
    assert "ExpectationFailed: expected 1 event within 0.2 s, got 0; arrived:" in proc.stdout
    assert "malformed b'KX-LNK=key:press,'  (key:press needs a key)" in proc.stdout


def test_failure_shows_without_the_library_frames(tmp_path):
    proc = run_pytest(tmp_path, """
        def test_missing(korvax_box):
            korvax_box.expect_text(b"KX-LNK=mouse:leftclick", timeout=0.05)
    """, "--tb=long")
    assert proc.returncode == 1, proc.stdout
    assert ("ExpectationFailed: expected b'KX-LNK=mouse:leftclick' within 0.05 s, got nothing; "
            "nothing arrived") in proc.stdout
    # The test's own line is shown, the box's and journal's are not.
    assert "korvax_box.expect_text(" in proc.stdout
    for frame in ("journal.py", "box.py"):
        assert frame not in proc.stdout, proc.stdout


def test_box_thread_error_fails_at_teardown(tmp_path):
    # A receiver that dies fails the test that used the box, though the test itself passed.
    proc = run_pytest(tmp_path, """
        import socket
        import korvax_sim.box

        def boom(data):
            raise RuntimeError("decoder broke")

        def test_quiet_failure(monkeypatch, korvax_box):  # the patch outlives the box
            monkeypatch.setattr(korvax_sim.box, "decode", boom)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"KX-LNK=mouse:leftclick", korvax_box.address)
            korvax_box.clear()
    """)
    assert proc.returncode == 1, proc.stdout
    assert "1 passed, 1 error" in proc.stdout, proc.stdout
    assert "RuntimeError: decoder broke" in proc.stdout


# The modules of the box itself: decoding, state, journal, output, view.
BOX_MODULES = {"korvax_sim." + m for m in (
    "box", "journal", "output", "state", "arrival", "grammar", "view", "plot", "cli")}


@pytest.mark.parametrize("module", ["korvax_kit", "korvax_sim.keys", "korvax_sim.handle",
                                    "korvax_sim.ports", "korvax_sim"])
def test_a_fresh_import_loads_no_module_of_the_box(module):
    proc = subprocess.run(
        [sys.executable, "-c", f"import sys, {module}; print(sorted(sys.modules))"],
        capture_output=True, text=True, timeout=60, check=True)
    loaded = set(ast.literal_eval(proc.stdout))
    assert not loaded & (BOX_MODULES | {"KORVAX"}), sorted(loaded & BOX_MODULES)
    if module == "korvax_kit":
        # What the kit needs of korvax_sim: the key vocabulary.
        assert {m for m in loaded if m.startswith("korvax_sim")} == {
            "korvax_sim", "korvax_sim.keys", "korvax_sim.safe"}
