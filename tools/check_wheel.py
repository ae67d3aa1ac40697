"""Check what the built distributions hold: python tools/check_wheel.py dist/

The wheel (distribution korvax-link) must hold exactly the extension module,
the korvax_sim and korvax_kit packages (the .py files and py.typed of the
source tree's folders, and the simulated box's live view page), the stubs and
its own metadata with the LICENSE. The sdist must hold what building and
testing need, the LICENSE and the index page, and none of the local
environments, build trees or benchmark results. With --versions 3.12 3.13 ...
there must be exactly one wheel for each of those CPython versions, and none
other. Each wheel's extension must be built for the interpreter its tag
names. Prints every problem and exits 1 if there is one.
"""

import argparse
import pathlib
import re
import sys
import tarfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

EXTENSION = re.compile(r"KORVAX\.(cpython-3\d+[^/]*\.so|cp3\d+-[^/]*\.pyd|abi3\.so)")
DIST_INFO = re.compile(r"korvax_link-[^/]+\.dist-info/(.+)")
DIST_INFO_REQUIRED = {"METADATA", "WHEEL", "RECORD", "licenses/LICENSE"}
DIST_INFO_ALLOWED = DIST_INFO_REQUIRED | {"entry_points.txt"}

SDIST_REQUIRED = ["PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE",
                  "docs/pypi.md", "KORVAX-stubs/__init__.pyi", "src/module/module.cpp",
                  "tests/conftest.py"]
# What pip show and the index read from the wheel's METADATA.
METADATA_LINES = ["Name: korvax-link", "License-Expression: MIT", "Author: KORVAX developers"]
SDIST_FORBIDDEN = re.compile(
    r"(^|/)(\.venv[^/]*|build|dist|__pycache__|\.git|\.hypothesis)(/|$)|^bench/results/"
    r"|\.(so|pyd|o|obj|pyc)$")


def source_files(folder, suffixes):
    return {str(p.relative_to(ROOT)).replace("\\", "/")
            for p in (ROOT / folder).rglob("*")
            if p.is_file() and p.suffix in suffixes and "__pycache__" not in p.parts}


# korvax_link-0.1.0-cp314-cp314-manylinux_2_24_x86_64.whl: the interpreter tag.
WHEEL_PYTHON = re.compile(r"korvax_link-[^-]+-(cp3\d+)-")
# The interpreter an extension file is built for: KORVAX.cpython-314-... or KORVAX.cp314-...
EXTENSION_PYTHON = re.compile(r"KORVAX\.(?:cpython-|cp)(3\d+)")


def check_wheel(path):
    wheel = zipfile.ZipFile(path)
    # auditwheel's repair writes folder entries too; only the files count.
    names = [n for n in wheel.namelist() if not n.endswith("/")]
    problems = []
    tag = WHEEL_PYTHON.match(path.name)
    for name in names:
        m = DIST_INFO.fullmatch(name)
        if m and m.group(1) == "METADATA":
            lines = wheel.read(name).decode("utf-8").splitlines()
            problems += [f"METADATA lacks {want!r}" for want in METADATA_LINES
                         if want not in lines]
        elif m and m.group(1) == "licenses/LICENSE" \
                and wheel.read(name) != (ROOT / "LICENSE").read_bytes():
            problems.append(f"{name} differs from LICENSE")
    # The packages' code, their py.typed markers and the live view's page.
    expected = source_files("korvax_sim", {".py", ".typed", ".html", ".js", ".css"}) \
        | source_files("korvax_kit", {".py", ".typed"}) | {"KORVAX-stubs/__init__.pyi"}
    extensions, info = [], set()
    for name in names:
        if EXTENSION.fullmatch(name):
            extensions.append(name)
        elif m := DIST_INFO.fullmatch(name):
            info.add(m.group(1))
            if m.group(1) not in DIST_INFO_ALLOWED:
                problems.append(f"unexpected metadata file: {name}")
        elif name in expected:
            expected.discard(name)
        else:
            problems.append(f"unexpected file: {name}")
    if len(extensions) != 1:
        problems.append(f"expected one extension module KORVAX.*, found {extensions}")
    elif tag and (m := EXTENSION_PYTHON.match(extensions[0])) and f"cp{m.group(1)}" != tag.group(1):
        problems.append(f"{extensions[0]} is not built for {tag.group(1)}")
    problems += [f"missing: {name}" for name in sorted(expected)]
    problems += [f"missing metadata: {name}" for name in sorted(DIST_INFO_REQUIRED - info)]
    return len(names), problems


def check_sdist(path):
    with tarfile.open(path) as tar:
        members = [m.name for m in tar.getmembers() if m.isfile()]
    # Everything sits under one top folder, korvax_link-<version>/.
    tops = {m.split("/", 1)[0] for m in members}
    if len(tops) != 1 or not re.fullmatch(r"korvax_link-[^/]+", next(iter(tops))):
        return len(members), [f"expected one top folder korvax_link-*, found {sorted(tops)}"]
    names = {m.split("/", 1)[1] for m in members}
    problems = [f"unexpected file: {n}" for n in sorted(names) if SDIST_FORBIDDEN.search(n)]
    wanted = set(SDIST_REQUIRED) | source_files("src", {".cpp", ".hpp"}) \
        | source_files("korvax_sim", {".py", ".typed", ".html", ".js", ".css"})
    problems += [f"missing: {n}" for n in sorted(wanted - names)]
    return len(names), problems


def main(folder, versions):
    dist = pathlib.Path(folder)
    wheels, sdists = sorted(dist.glob("*.whl")), sorted(dist.glob("*.tar.gz"))
    failed = not wheels or not sdists
    if failed:
        print(f"{dist}: expected at least one wheel and one sdist", file=sys.stderr)
    if versions:
        tags = sorted(m.group(1) if (m := WHEEL_PYTHON.match(p.name)) else p.name for p in wheels)
        wanted = sorted("cp" + v.replace(".", "") for v in versions)
        if tags != wanted:
            print(f"{dist}: expected one wheel each for {wanted}, found {tags}", file=sys.stderr)
            failed = True
    for path, check in [(p, check_wheel) for p in wheels] + [(p, check_sdist) for p in sdists]:
        count, problems = check(path)
        for problem in problems:
            print(f"{path.name}: {problem}", file=sys.stderr)
        print(f"{path.name}: {count} files, {'ok' if not problems else 'FAILED'}")
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default="dist")
    parser.add_argument("--versions", nargs="+", metavar="3.N",
                        help="the CPython versions that must each have one wheel")
    args = parser.parse_args()
    sys.exit(main(args.folder, args.versions))
