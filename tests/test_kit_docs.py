"""The examples of docs/kit.md, each run against a simulated box in a child
process (the set-up imports KORVAX, which this process never does)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

KIT = pathlib.Path(__file__).resolve().parent.parent / "docs" / "kit.md"
SETUP_HEADING = "## How the examples are checked"

# Run as a script, as a user runs one: a spawn worker of a pool example runs
# this file again (not as __main__) and needs the example's functions only.
RUNNER = """
import sys
setup, example = sys.argv[1], sys.argv[2]
if __name__ == "__main__":
    exec(setup, globals())
    try:
        exec(example, globals())
    finally:
        box.close()
    print("example ran")
else:
    exec(example, globals())
"""


def _blocks():
    text = KIT.read_text(encoding="utf-8")
    before, _, after = text.partition(SETUP_HEADING)
    blocks = re.findall(r"```python\n(.*?)```", after, re.DOTALL)
    assert len(blocks) >= 2, "kit.md: no set-up code or no examples"
    first_line = [b.splitlines()[0] for b in blocks[1:]]
    # The import line at the top of the page is not an example.
    return blocks[0], blocks[1:], first_line


SETUP, EXAMPLES, FIRST = _blocks()


def test_the_page_has_an_example_for_each_part():
    used = " ".join(EXAMPLES)
    for name in ["held(", "hotkey(", "held_left(", "release_all(", "release_on_exit(",
                 "glide(", "glide_to(", "human(", "Pacer(", "type_text(", "aheld(", "aglide(",
                 "press(", "strict_keys=True", "Pointer(", "Guard(", "replay(", "Recorder(",
                 "connect("]:
        assert name in used, name


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"{i}-{line}" for i, line in
                                                    enumerate(FIRST)])
def test_kit_doc_example(example, tmp_path):
    runner = tmp_path / "kit_doc_example.py"
    runner.write_text(RUNNER, encoding="utf-8")
    proc = subprocess.run([sys.executable, str(runner), SETUP, example], capture_output=True,
                          text=True, encoding="utf-8", timeout=120,
                          env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    assert proc.returncode == 0 and proc.stdout.strip().endswith("example ran"), \
        example + "\n" + proc.stdout + proc.stderr
