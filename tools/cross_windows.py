"""Cross-builds the module for 64-bit Windows with MinGW-w64 and checks the result.

For each interpreter given, its own headers are copied into a build folder
next to a Windows x64 configuration header written here (the interpreter's
pyconfig.h describes this machine, not Windows). Every source file under src/
is compiled with warnings as errors; the names the objects take from the
interpreter must be functions or data its public headers declare for import;
an import library for pythonXY.dll is made of exactly those names; the module
is linked with the C++ runtime inside it, and objdump must show that it
imports only pythonXY.dll and system DLLs and exports only PyInit_KORVAX.

What this cannot show: that MSVC accepts the sources, or that a Windows
interpreter loads the module. The hosted wheel workflow covers both.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

TRIPLE = "x86_64-w64-mingw32"
PACKAGE = "g++-mingw-w64-x86-64-posix"
CXX = f"{TRIPLE}-g++-posix"
NM = f"{TRIPLE}-nm"
DLLTOOL = f"{TRIPLE}-dlltool"
OBJDUMP = f"{TRIPLE}-objdump"
MODULE = "KORVAX"
INIT = f"PyInit_{MODULE}"

# What a module on Windows may import besides the interpreter: the kernel and
# the C runtime (the old msvcrt.dll or the universal CRT's API sets).
SYSTEM_DLL = re.compile(
    r"(kernel32|msvcrt|ucrtbase|ntdll|advapi32|api-ms-win-(crt|core)-[a-z0-9-]+)\.dll",
    re.IGNORECASE)

# The documented sizes of 64-bit Windows (LLP64: long stays 32 bits), as
# the interpreter's headers consume them.
PYCONFIG = """\
/* Windows x64 configuration for compiling an extension module against the
   interpreter's headers with MinGW-w64. Written by tools/cross_windows.py:
   the values are the documented sizes of 64-bit Windows (LLP64). */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define MS_WIN32   /* every Windows, 64-bit included */
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

/* The interpreter is python3XY.dll: its API is imported, PyInit_ exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8

/* No ssize_t on Windows: Py_ssize_t comes from intptr_t. pid_t is left to
   the toolchain's own headers, which define it. */
#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_USABLE_WCHAR_T

#endif /* Py_CONFIG_H */
"""

# The header's values against what the compiler targets.
PROBE = """\
#include <Python.h>
#include <cstddef>
#include <cstdint>
#include <ctime>
#ifndef _WIN64
#error "not a 64-bit Windows target"
#endif
static_assert(sizeof(short) == SIZEOF_SHORT);
static_assert(sizeof(int) == SIZEOF_INT);
static_assert(sizeof(long) == SIZEOF_LONG && SIZEOF_LONG == 4, "LLP64: long is 32 bits");
static_assert(sizeof(long long) == SIZEOF_LONG_LONG);
static_assert(sizeof(void *) == SIZEOF_VOID_P && SIZEOF_VOID_P == 8);
static_assert(sizeof(std::size_t) == SIZEOF_SIZE_T);
static_assert(sizeof(std::uintptr_t) == SIZEOF_UINTPTR_T);
static_assert(sizeof(std::time_t) == SIZEOF_TIME_T);
static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T);
static_assert(sizeof(bool) == SIZEOF__BOOL);
static_assert(sizeof(float) == SIZEOF_FLOAT);
static_assert(sizeof(double) == SIZEOF_DOUBLE);
static_assert(alignof(std::size_t) == ALIGNOF_SIZE_T);
static_assert(alignof(long) == ALIGNOF_LONG);
static_assert(sizeof(Py_ssize_t) == 8 && sizeof(Py_hash_t) == 8);
"""

LINE_MARKER = re.compile(r'^# (\d+) "((?:[^"\\]|\\.)*)"')
ATTRIBUTE = re.compile(r"__attribute__\s*\(")
# MinGW spells __declspec(dllimport) as an attribute.
DLLIMPORT_SPELLING = re.compile(
    r"__declspec\s*\(\s*dllimport\s*\)|__attribute__\s*\(\(\s*(?:__)?dllimport(?:__)?\s*\)\)")
DLLIMPORT = " @dllimport@ "
IDENT = re.compile(r"[A-Za-z_]\w*")
INTERPRETER_NAME = re.compile(r"_?Py")


class Failure(Exception):
    """A check that did not pass; the message says which and why."""


@dataclass
class Interpreter:
    executable: str
    version: tuple[int, int]
    include: Path

    @property
    def tag(self) -> str:
        return f"cp{self.version[0]}{self.version[1]}"

    @property
    def dll(self) -> str:
        return f"python{self.version[0]}{self.version[1]}.dll"


@dataclass
class Api:
    """Names the interpreter's public headers declare for import."""

    functions: set[str] = field(default_factory=set)
    data: set[str] = field(default_factory=set)


@dataclass
class Result:
    files: int
    functions: list[str]
    data: list[str]
    imports: list[str]
    exports: list[str]
    seconds: float


def run(cmd: Sequence[str | Path], what: str) -> str:
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if proc.returncode != 0:
        raise Failure(f"{what} failed:\n{proc.stdout}{proc.stderr}".rstrip())
    return proc.stdout


def ensure_toolchain(install: bool) -> None:
    missing = [tool for tool in (CXX, NM, DLLTOOL, OBJDUMP) if shutil.which(tool) is None]
    if not missing:
        return
    if not install:
        raise Failure(f"missing {', '.join(missing)}: install {PACKAGE}")
    prefix = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    print(f"cross-windows: installing {PACKAGE}", flush=True)
    install_cmd = [*prefix, "apt-get", "install", "-y", "-q", PACKAGE]
    quiet = subprocess.DEVNULL
    if subprocess.run(install_cmd, env=env, stdout=quiet, stderr=quiet).returncode != 0:
        # A fresh machine may have no package lists yet.
        subprocess.run([*prefix, "apt-get", "update", "-q"], env=env, stdout=quiet, stderr=quiet)
        if subprocess.run(install_cmd, env=env).returncode != 0:
            raise Failure(f"could not install {PACKAGE}")
    missing = [tool for tool in (CXX, NM, DLLTOOL, OBJDUMP) if shutil.which(tool) is None]
    if missing:
        raise Failure(f"{PACKAGE} installed, still missing {', '.join(missing)}")


def describe(executable: str) -> Interpreter:
    out = run([executable, "-c",
               "import sys, sysconfig; print(*sys.version_info[:2]);"
               " print(sysconfig.get_paths()['include'])"],
              f"asking {executable} for its headers")
    version, include = out.splitlines()[:2]
    major, minor = (int(part) for part in version.split())
    return Interpreter(executable, (major, minor), Path(include))


def cmake_settings(root: Path) -> tuple[list[Path], list[str]]:
    """The include directories and definitions CMakeLists.txt gives the module."""
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    text = re.sub(r"#[^\n]*", "", text)
    includes: list[Path] = []
    defines: list[str] = []
    scope = r"(?:PRIVATE|PUBLIC|INTERFACE|SYSTEM|BEFORE|\s)*"
    for body in re.findall(rf"target_include_directories\(\s*{MODULE}\s+{scope}([^)]*)\)", text):
        includes += [root / item for item in body.split() if item not in ("PRIVATE", "PUBLIC")]
    for body in re.findall(rf"target_compile_definitions\(\s*{MODULE}\s+{scope}([^)]*)\)", text):
        defines += [item for item in body.split() if item not in ("PRIVATE", "PUBLIC")]
    return includes, defines


def prepare_headers(interp: Interpreter, build: Path) -> Path:
    """The interpreter's headers with the Windows configuration in place of its own."""
    if not (interp.include / "Python.h").is_file():
        raise Failure(f"no Python.h in {interp.include}")
    include = build / "include"
    if include.exists():
        shutil.rmtree(include)
    shutil.copytree(interp.include, include, ignore=shutil.ignore_patterns("pyconfig.h"))
    (include / "pyconfig.h").write_text(PYCONFIG, encoding="utf-8")
    return include


def strip_attributes(text: str) -> str:
    """Removes __attribute__((...)) groups, which may sit between type and name."""
    while (match := ATTRIBUTE.search(text)) is not None:
        depth, pos = 1, match.end()
        while pos < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[pos], 0)
            pos += 1
        text = text[: match.start()] + " " + text[pos:]
    return text


def public_declarations(preprocessed: str, include: Path) -> Api:
    """The dllimport declarations that come from the public headers under include."""
    api = Api()
    public = str(include.resolve())
    internal = str((include / "internal").resolve())
    chunks: list[str] = []
    keep = False
    for line in preprocessed.splitlines():
        marker = LINE_MARKER.match(line)
        if marker:
            path = os.path.realpath(marker.group(2))
            keep = path.startswith(public + os.sep) and not path.startswith(internal + os.sep)
            chunks.append(";")
            continue
        if keep:
            chunks.append(line)
    text = strip_attributes(DLLIMPORT_SPELLING.sub(DLLIMPORT, "\n".join(chunks)))
    for statement in re.split(r"[;{}]", text):
        if DLLIMPORT not in statement:
            continue
        rest = re.sub(r"\[[^\]]*\]", "", statement.partition(DLLIMPORT)[2])
        before, paren, after = rest.partition("(")
        if paren and (pointer := re.match(r"\s*\*\s*([A-Za-z_]\w*)\s*\)", after)):
            # TYPE (*NAME)(ARGS): a pointer variable (PyAPI_DATA)
            api.data.add(pointer.group(1))
        elif paren and (name := re.search(r"([A-Za-z_]\w*)\s*$", before)):
            # TYPE NAME(ARGS): a function (PyAPI_FUNC, at times after an extern)
            api.functions.add(name.group(1))
        elif not paren and (names := IDENT.findall(rest)):
            # TYPE NAME or TYPE NAME[N]: data (PyAPI_DATA)
            api.data.add(names[-1])
    return api


@dataclass
class Compiled:
    source: Path
    obj: Path
    api: Api


def compile_one(source: Path, obj: Path, flags: list[str], include: Path) -> Compiled:
    obj.parent.mkdir(parents=True, exist_ok=True)
    run([CXX, *flags, "-c", source, "-o", obj], f"compiling {source}")
    preprocessed = run([CXX, *flags, "-E", source], f"preprocessing {source}")
    return Compiled(source, obj, public_declarations(preprocessed, include))


def symbols(obj: Path) -> tuple[set[str], set[str]]:
    """(defined, undefined) external names of an object."""
    defined: set[str] = set()
    undefined: set[str] = set()
    for line in run([NM, "-P", "-g", obj], f"nm {obj}").splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        (undefined if parts[1] == "U" else defined).add(parts[0])
    return defined, undefined


def interpreter_imports(compiled: Iterable[Compiled], root: Path) -> tuple[list[str], list[str]]:
    """Checks every interpreter name the objects use; returns (functions, data)."""
    api = Api()
    users: dict[str, set[str]] = {}
    direct: set[str] = set()
    defined: set[str] = set()
    for item in compiled:
        api.functions |= item.api.functions
        api.data |= item.api.data
        own, wanted = symbols(item.obj)
        defined |= own
        for name in wanted:
            base = name.removeprefix("__imp_")
            if INTERPRETER_NAME.match(base):
                users.setdefault(base, set()).add(str(item.source.relative_to(root)))
                if base == name:
                    direct.add(base)
    problems: list[str] = []
    functions: list[str] = []
    data: list[str] = []
    for name in sorted(users.keys() - defined):
        where = ", ".join(sorted(users[name]))
        if name in api.data:
            data.append(name)
            if name in direct:
                problems.append(f"  {name} (in {where}): data used without dllimport")
        elif name in api.functions:
            functions.append(name)
        else:
            problems.append(f"  {name} (in {where}): not declared by the interpreter's public"
                            " headers with PyAPI_FUNC or PyAPI_DATA")
    if problems:
        raise Failure("interpreter names outside its public API:\n" + "\n".join(problems))
    return functions, data


def read_pe(path: Path) -> tuple[list[str], list[str]]:
    """(imported DLLs, exported names) of a PE file, from objdump -p."""
    dump = run([OBJDUMP, "-p", path], f"objdump -p {path}")
    if "pei-x86-64" not in dump:
        raise Failure(f"{path.name} is not a PE32+ x86-64 image")
    imports = re.findall(r"^\s*DLL Name: (\S+)", dump, re.MULTILINE)
    exports: list[str] = []
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:[ \t]+\[.*\n)*)", dump)
    if table:
        exports = re.findall(r"\]\s+(\S+)", table.group(1))
    return imports, exports


def build_one(interp: Interpreter, root: Path, build: Path, jobs: int) -> Result:
    start = time.monotonic()
    build.mkdir(parents=True, exist_ok=True)
    include = prepare_headers(interp, build)
    includes, defines = cmake_settings(root)
    # As a Release build of CMakeLists.txt: its flags, its include directories
    # and definitions, the interpreter's headers as system headers, and the
    # symbol CMake defines for a module library.
    flags = ["-std=c++20", "-O3", "-DNDEBUG", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
             *(f"-I{path}" for path in includes), "-isystem", str(include),
             *(f"-D{name}" for name in defines), f"-D{MODULE}_EXPORTS"]
    probe = build / "llp64_probe.cpp"
    probe.write_text(PROBE, encoding="utf-8")
    run([CXX, *flags, "-fsyntax-only", probe], "the Windows x64 size checks")

    src = root / "src"
    sources = sorted(src.rglob("*.cpp"))
    if not sources:
        raise Failure(f"no sources under {src}")
    objects = build / "obj"
    if objects.exists():
        shutil.rmtree(objects)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(compile_one, source,
                               (objects / source.relative_to(src)).with_suffix(".o"),
                               flags, include)
                   for source in sources]
        errors: list[str] = []
        compiled: list[Compiled] = []
        for future in futures:
            try:
                compiled.append(future.result())
            except Failure as exc:
                errors.append(str(exc))
    if errors:
        raise Failure("\n".join(errors))

    functions, data = interpreter_imports(compiled, root)
    stem = interp.dll.removesuffix(".dll")
    definition = build / f"{stem}.def"
    definition.write_text(
        f"LIBRARY {interp.dll}\nEXPORTS\n"
        + "".join(f"    {name}\n" for name in functions)
        + "".join(f"    {name} DATA\n" for name in data),
        encoding="utf-8")
    implib = build / f"lib{stem}.a"
    run([DLLTOOL, "--input-def", definition, "--dllname", interp.dll,
         "--output-lib", implib], "dlltool")

    pyd = build / f"{MODULE}.{interp.tag}-win_amd64.pyd"
    pyd.unlink(missing_ok=True)
    # The C++ runtime, libgcc and winpthread go into the module, so that it
    # needs no MinGW DLL beside it.
    run([CXX, "-shared", "-o", pyd, *(item.obj for item in compiled), implib,
         "-static-libgcc", "-static-libstdc++", "-static"], f"linking {pyd.name}")

    imports, exports = read_pe(pyd)
    problems = [f"  imports {dll}" for dll in imports
                if dll.lower() != interp.dll and not SYSTEM_DLL.fullmatch(dll)]
    if interp.dll not in (dll.lower() for dll in imports):
        problems.append(f"  does not import {interp.dll}")
    if exports != [INIT]:
        problems.append(f"  exports {', '.join(exports) or 'nothing'}, not only {INIT}")
    if problems:
        raise Failure(f"{pyd.name}:\n" + "\n".join(problems))
    return Result(len(sources), functions, data, imports, exports, time.monotonic() - start)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", default=[], metavar="EXE",
                        help="an interpreter to build for (its headers must be there)")
    parser.add_argument("--optional-python", action="append", default=[], metavar="EXE",
                        help="an interpreter to build for if its headers are there")
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="the project tree (src/ and CMakeLists.txt)")
    parser.add_argument("--build", type=Path, help="build folder (ROOT/build/cross-windows)")
    parser.add_argument("--no-install", action="store_true",
                        help=f"fail instead of installing {PACKAGE} with apt-get")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 4)
    args = parser.parse_args(argv)
    root: Path = args.root.resolve()
    build_root: Path = (args.build or root / "build" / "cross-windows").resolve()
    wanted = [(exe, True) for exe in args.python] + [(exe, False) for exe in args.optional_python]
    if not wanted:
        wanted = [(sys.executable, True)]
    status = 0
    try:
        ensure_toolchain(install=not args.no_install)
        print(f"cross-windows: {run([CXX, '--version'], CXX).splitlines()[0]}", flush=True)
    except Failure as exc:
        print(f"cross-windows: {exc}", file=sys.stderr)
        return 1
    for exe, required in wanted:
        try:
            interp = describe(exe)
        except Failure as exc:
            print(f"cross-windows: {exc}", file=sys.stderr)
            status = 1
            continue
        label = f"cross-windows {interp.tag}"
        if not required and not (interp.include / "Python.h").is_file():
            print(f"{label}: no headers in {interp.include}, not built")
            continue
        try:
            result = build_one(interp, root, build_root / interp.tag, args.jobs)
        except Failure as exc:
            print(f"{label}: FAILED\n{exc}", file=sys.stderr)
            status = 1
            continue
        print(f"{label}: {result.files} files compiled with -Werror;"
              f" {len(result.functions)} functions and {len(result.data)} data objects"
              f" imported from {interp.dll}; imports {' '.join(result.imports)};"
              f" exports {' '.join(result.exports)}; ok in {result.seconds:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
