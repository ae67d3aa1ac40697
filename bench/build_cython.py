"""Compile peers/plain.py with Cython into bench/build/cython/.

The source is copied under its own module name so the compiled peer can be
imported next to the pure-Python one.
"""

import shutil
import subprocess
import sys

from common import BENCH, CYTHON_DIR, CYTHON_NAME


def main():
    CYTHON_DIR.mkdir(parents=True, exist_ok=True)
    source = CYTHON_DIR / f"{CYTHON_NAME}.py"
    shutil.copyfile(BENCH / "peers" / "plain.py", source)
    subprocess.run([sys.executable, "-m", "Cython.Build.Cythonize", "-i", "-3", "-q",
                    source.name], cwd=CYTHON_DIR, check=True)
    built = sorted(CYTHON_DIR.glob(f"{CYTHON_NAME}*.so"))
    if not built:
        raise SystemExit("cythonize produced no extension")
    print(f"built {built[-1].relative_to(BENCH.parent)}")


if __name__ == "__main__":
    main()
