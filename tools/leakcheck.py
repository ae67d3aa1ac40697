"""Leak detection for the module's own allocations, under LeakSanitizer.

Run by `./dev sanitize` with the sanitizer build on PYTHONPATH and the
sanitizer runtimes preloaded. Each scenario runs in its own interpreter with
PYTHONMALLOC=malloc, so every object is a malloc block LeakSanitizer sees,
and with the slow unwinder, so stacks go through the interpreter's frames.

The interpreter leaves plenty unreleased at exit on its own; a leak counts
as the module's only when a frame of its allocation stack is in the module
(its shared object or its sources). Objects the module keeps for the life
of the process stay reachable from its static state and are not reported.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
SRC = os.path.join(ROOT, "src") + os.sep

# Every function on every path, 100 calls each (tests/hygiene_child.py).
HYGIENE = [sys.executable, os.path.join(TESTS, "hygiene_child.py"), "100", "all"]

DISCOVERY = """
import sys
sys.path.insert(0, {tests!r})
import child
print(child.discovery({payload!r})["lines"])
"""

# One payload per way through the discovery: found, not JSON, not an
# object, a cid that is not text, more than is read.
PAYLOADS = [
    None,  # the tests' usual announcement
    b"hello",
    b"[1, 2]",
    b'{"cid": 5}',
    b"{" + b" " * 5000 + b"}",
]

RETRY = """
import sys
sys.path.insert(0, {tests!r})
import child
sys.modules["json"] = None
try:
    child.import_korvax()
except ImportError:
    pass
del sys.modules["json"]
m = child.import_korvax()
m.korvax("127.0.0.1", "X").LeftClick()
"""


def scenarios():
    yield "every function on every path", HYGIENE
    for payload in PAYLOADS:
        yield f"discovery of {payload!r:.40}", [
            sys.executable, "-c", DISCOVERY.format(tests=TESTS, payload=payload)]
    yield "failed import, then a retry", [sys.executable, "-c", RETRY.format(tests=TESTS)]


LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte", re.M)


def module_frame(line, module_file):
    return SRC in line or os.path.basename(module_file) in line


def leaks(report_text, module_file):
    """(all leak records, the module's) of one report."""
    records = re.split(r"\n(?=(?:Direct|Indirect) leak of )", report_text)
    records = [r for r in records if LEAK.match(r)]
    ours = [r for r in records if any(module_frame(line, module_file)
                                      for line in r.splitlines()[1:])]
    return records, ours


def main():
    import importlib.util
    module_file = importlib.util.find_spec("KORVAX").origin
    print(f"leak check of {module_file}")
    failed = False
    logs = tempfile.mkdtemp(prefix="korvax-lsan-")
    try:
        for label, cmd in scenarios():
            prefix = os.path.join(logs, f"{abs(hash(label))}")
            env = dict(os.environ, PYTHONMALLOC="malloc", KORVAX_HYGIENE_TRACE="0", ASAN_OPTIONS=(
                "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=60:"
                f"log_path={prefix}"))
            proc = subprocess.run(cmd, env=env, capture_output=True, text=True,
                                  encoding="utf-8", errors="replace", timeout=900)
            texts = []
            for name in os.listdir(logs):
                path = os.path.join(logs, name)
                if path.startswith(prefix + "."):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        texts.append(f.read())
                    os.remove(path)
            report = "\n".join(texts)
            if "ERROR: AddressSanitizer" in report or "runtime error:" in report:
                print(report)
                print(f"FAIL {label}: sanitizer error")
                failed = True
                continue
            if proc.returncode not in (0, 23) and "LeakSanitizer" not in report:
                print(proc.stdout, proc.stderr)
                print(f"FAIL {label}: exit status {proc.returncode}")
                failed = True
                continue
            records, ours = leaks(report, module_file)
            print(f"{'FAIL' if ours else 'ok  '} {label}: {len(records)} leak records "
                  f"from the interpreter, {len(ours)} from the module")
            for r in ours:
                print(r)
            failed = failed or bool(ours)
    finally:
        shutil.rmtree(logs, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
