"""The examples in the user documentation, run against the module.

docs/api.md holds its examples as table rows (Call | Sends | Raises, with an
optional "Before the call" column) and the code that makes the handle they
run on; README.md marks a datagram after a call in a comment. Each is run in
the worker and compared byte for byte, so the documentation cannot drift
from what the module sends. The other claims the docs make are held to what
they describe: the first script, the install lines, the installed
distribution, the stubs' docstrings and the sub-interpreter errors.
"""

import ast
import importlib.metadata
import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

from commands import COMMANDS, DOCS, PARAMS, RULES, TEMPLATES

ROOT = pathlib.Path(__file__).resolve().parent.parent
API = ROOT / "docs" / "api.md"
README = ROOT / "README.md"
PYPI = ROOT / "docs" / "pypi.md"
FIRST_SCRIPT = ROOT / "examples" / "first_script.py"
DISTRIBUTION = "korvax-link"
SIMULATOR = ROOT / "docs" / "sim.md"

CODE_SPAN = re.compile(r"`([^`]*)`")


def _cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def _tables(text):
    """(header cells, [row cells]) of every Markdown table in text."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and re.fullmatch(
                r"\|(\s*:?-+:?\s*\|)+", lines[i + 1].strip()):
            header, rows = _cells(lines[i]), []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(_cells(lines[i]))
                i += 1
            yield header, rows
        else:
            i += 1


def _table(path, *columns):
    """The rows of the first table in path whose header starts with columns."""
    for header, rows in _tables(path.read_text(encoding="utf-8")):
        if tuple(header[:len(columns)]) == columns:
            return rows
    pytest.fail(f"{path.name}: no table with the columns {columns}")


def _spans(cell):
    return CODE_SPAN.findall(cell)


def _one_span(cell, what):
    spans = _spans(cell)
    assert len(spans) == 1 and CODE_SPAN.sub("", cell).strip() == "", f"{what}: {cell!r}"
    return spans[0]


def _examples():
    examples = []
    for header, rows in _tables(API.read_text(encoding="utf-8")):
        if not {"Call", "Sends", "Raises"} <= set(header):
            continue
        for row in rows:
            assert len(row) == len(header), f"row does not match its header: {row}"
            cell = dict(zip(header, row, strict=True))
            before = cell.get("Before the call", "")
            sends = cell["Sends"]
            if sends == "nothing":
                datagrams = []
            else:
                datagrams = [ast.literal_eval(s) for s in _spans(sends)]
                assert datagrams and all(type(d) is bytes for d in datagrams), row
            examples.append({
                "before": _one_span(before, "Before the call") if before else "",
                "call": _one_span(cell["Call"], "Call"),
                "sends": datagrams,
                "raises": _one_span(cell["Raises"], "Raises") if cell["Raises"] else None,
            })
    return examples


def _setup_code():
    """The first python block after the heading that explains the checks."""
    text = API.read_text(encoding="utf-8")
    _, _, after = text.partition("## How the examples are checked")
    found = re.search(r"```python\n(.*?)```", after, re.DOTALL)
    assert found, "api.md: no set-up code for the examples"
    return found.group(1)


def _readme_examples():
    """`name.Method(...)  # b"..."` lines in the README's python blocks."""
    text = README.read_text(encoding="utf-8")
    found = []
    for block in re.findall(r"```python\n(.*?)```", text, re.DOTALL):
        for line in block.splitlines():
            m = re.fullmatch(r"\s*(\w+\.\w+\(.*\))\s+#\s*(b\".*\")\s*", line)
            if m:
                found.append({"before": "", "call": m.group(1),
                              "sends": [ast.literal_eval(m.group(2))], "raises": None})
    return found


EXAMPLES = _examples()
README_EXAMPLES = _readme_examples()

# In the worker: a fresh handle from the doc's own set-up, the row's
# statements, the call; what the recording socket kept and what was raised.
RUN = """
ns = {}
exec(setup, ns)
exec(before, ns)
for name in aliases:
    ns[name] = ns["h"]
rec = ns["RecordingSocket"]
sock = vars(ns["h"]).get("sock")
recorder = sock if isinstance(sock, rec) else ns["first"]
try:
    returned = eval(call, ns)
except Exception as exc:
    raised = f"{type(exc).__name__}: {exc}"
    returned = None
else:
    raised = None
address = vars(ns["h"]).get("broadcast_addr")
result = {
    "returned": returned,
    "raised": raised,
    "sends": [data for data, _ in recorder.sent],
    "addresses": all(a == address for _, a in recorder.sent),
}
"""

# After the set-up: its recording socket, kept before a row replaces or deletes it.
KEEP_FIRST = "\nfirst = h.sock\n"


def _run(kx, example, aliases=()):
    return kx.run(RUN, setup=_setup_code() + KEEP_FIRST,
                  before=example["before"], call=example["call"], aliases=list(aliases))


def test_api_has_examples_for_every_command():
    sent_by = {re.match(r"h\.(\w+)\(", e["call"]).group(1)
               for e in EXAMPLES if e["sends"] and e["call"].startswith("h.")}
    assert sent_by >= set(COMMANDS)
    assert len(EXAMPLES) >= 80


@pytest.mark.parametrize("example", EXAMPLES,
                         ids=[(e["before"] + "; " if e["before"] else "") + e["call"]
                              for e in EXAMPLES])
def test_api_example(kx, example):
    got = _run(kx, example)
    assert got["returned"] is None
    assert got["raised"] == example["raises"]
    assert got["sends"] == example["sends"]
    assert got["addresses"]


@pytest.mark.parametrize("example", README_EXAMPLES, ids=[e["call"] for e in README_EXAMPLES])
def test_readme_example(kx, example):
    got = _run(kx, example, aliases=["box"])
    assert (got["returned"], got["raised"]) == (None, None)
    assert got["sends"] == example["sends"]


def test_readme_marks_datagrams():
    assert len(README_EXAMPLES) >= 5


RULE_NAMES = {"integer": "int", "text": "text", "as-is": "asis", "": None}


def test_api_summary_table_matches_the_commands():
    """The method table in api.md: parameters, rule and command text of all 22."""
    seen = []
    for method, params, rule, text, doc in _table(API, "Method", "Parameters", "Rule",
                                                   "Command text", "Docstring"):
        name = _spans(method)[0]
        seen.append(name)
        assert tuple(_spans(params)) == PARAMS[name], name
        assert RULE_NAMES[rule] == RULES[name], name
        assert (doc or None) == DOCS[name], name
        template = re.sub(r"\{\w+\}", "{}", _spans(text)[0])
        assert template == TEMPLATES[name], name
        # The placeholders name the parameters, in parameter order.
        named = tuple(re.findall(r"\{(\w+)\}", _spans(text)[0]))
        assert named == (PARAMS[name] if RULES[name] else ()), name
    assert seen == COMMANDS


def test_protocol_table_matches_the_commands():
    """Every command text in docs/protocol.md, with the method's parameters."""
    seen = []
    for method, text, _example in _table(ROOT / "docs" / "protocol.md", "Method",
                                          "Command text", "Example datagram"):
        call = re.fullmatch(r"(\w+)\(([\w, ]*)\)", _spans(method)[0])
        name = call.group(1)
        seen.append(name)
        assert tuple(p for p in call.group(2).split(", ") if p) == PARAMS[name], name
        assert re.sub(r"\{\w+\}", "{}", _spans(text)[0]) == TEMPLATES[name], name
    assert seen == COMMANDS


# --- the first script, install lines, the installed distribution -------------

def _first_script_block(path):
    """The python block after the heading "## A first script"."""
    _, _, after = path.read_text(encoding="utf-8").partition("## A first script")
    found = re.search(r"```python\n(.*?)```", after, re.DOTALL)
    assert found, f"{path.name}: no first script"
    return found.group(1)


@pytest.mark.parametrize("doc", [README, PYPI], ids=["README.md", "docs/pypi.md"])
def test_first_script_is_examples_first_script(doc):
    source = FIRST_SCRIPT.read_text(encoding="utf-8")
    docstring = ast.parse(source).body[0]
    assert isinstance(docstring, ast.Expr) and isinstance(docstring.value, ast.Constant)
    # After the file's docstring and a blank line: the script, line for line.
    body = "".join(source.splitlines(keepends=True)[docstring.end_lineno:]).lstrip("\n")
    assert _first_script_block(doc) == body


INSTALL = re.compile(r"pip install ([^`\n#]*)")


def test_install_lines_name_the_distribution():
    found = []
    for path in [README, *sorted((ROOT / "docs").glob("*.md"))]:
        for m in INSTALL.finditer(path.read_text(encoding="utf-8")):
            words = m.group(1).split()
            # Options and their values (--find-links dist) are not targets.
            targets = [w for i, w in enumerate(words)
                       if not w.startswith("-") and not (i and words[i - 1] == "--find-links")]
            found.append((path.name, targets))
    assert len(found) >= 4
    for name, targets in found:
        assert targets, name
        for target in (t.strip("'\"") for t in targets):  # quoted for the shell's [ ]
            # The distribution by name, a checkout (.) or a wheel file of it.
            assert re.fullmatch(r"korvax-link(\[\w+\])?|\.|dist/korvax_link-\S+", target), \
                (name, target)


WHEELS_FOR = re.compile(r"Wheels: one per version, for\s+CPython\s+([\d.,\sand]+?)\s+on\s")


@pytest.mark.parametrize("doc", [README, PYPI], ids=["README.md", "docs/pypi.md"])
def test_wheel_versions_named_are_the_classifiers(doc):
    # What the docs promise wheels for is what the index page's classifiers say.
    classifiers = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))[
        "project"]["classifiers"]
    versions = {c.rsplit(" ", 1)[1] for c in classifiers
                if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)}
    [named] = WHEELS_FOR.findall(doc.read_text(encoding="utf-8"))
    assert set(re.findall(r"3\.\d+", named)) == versions


def test_installed_distribution_is_the_documented_one():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    meta = importlib.metadata.metadata(DISTRIBUTION)
    # The one version: pyproject's, read as the docs say.
    assert importlib.metadata.version(DISTRIBUTION) == project["version"]
    assert (meta["License-Expression"], meta["Author"], meta["Requires-Python"]) == \
        ("MIT", "KORVAX developers", project["requires-python"])
    assert project["readme"] == "docs/pypi.md"
    # The long description is the message body up to 3.14, a field from 3.15 on.
    body = meta["Description"] or meta.get_payload()
    assert body.strip() == PYPI.read_text(encoding="utf-8").strip()
    files = {str(f).replace("\\", "/") for f in importlib.metadata.files(DISTRIBUTION)}
    assert {"KORVAX-stubs/__init__.pyi", "korvax_sim/__init__.py"} <= files
    assert any(f.endswith(".dist-info/licenses/LICENSE") for f in files)
    assert any(re.fullmatch(r"KORVAX\.[^/]+\.(so|pyd)", f) for f in files)


# --- the stubs' docstrings ----------------------------------------------------

ORDINALS = {"first": 1, "second": 2, "third": 3, "fourth": 4, "fifth": 5}


def _stub_path():
    source = ROOT / "KORVAX-stubs" / "__init__.pyi"
    if source.exists():
        return source
    # Outside a checkout (the suite against an installed wheel): the installed stubs.
    [stub] = [f for f in importlib.metadata.files(DISTRIBUTION)
              if str(f).replace("\\", "/") == "KORVAX-stubs/__init__.pyi"]
    return pathlib.Path(stub.locate())


def _stub_docstrings():
    tree = ast.parse(_stub_path().read_text(encoding="utf-8"))
    [cls] = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "korvax"]
    return {f.name: ast.get_docstring(f) for f in cls.body
            if isinstance(f, ast.FunctionDef) and f.name in COMMANDS}


STUB_DOCS = _stub_docstrings()


@pytest.mark.parametrize("name", COMMANDS)
def test_stub_docstring_names_the_datagram(name):
    doc = " ".join(STUB_DOCS[name].split())
    sent = re.match(r'Send b"([^"]*)"', doc)
    assert sent, doc
    assert re.sub(r"\{[^}]*\}", "{}", sent.group(1)) == TEMPLATES[name]
    # "a space after the third and fourth comma": counted in the command text.
    spaced = re.search(r"a space after the (\w+) and (\w+) comma", doc)
    commas = [i for i, c in enumerate(TEMPLATES[name]) if c == ","]
    after_space = {n for n, i in enumerate(commas, 1) if TEMPLATES[name][i + 1:i + 2] == " "}
    claimed = {ORDINALS[spaced.group(1)], ORDINALS[spaced.group(2)]} if spaced else set()
    assert claimed == after_space


# --- no paths of the measuring machine --------------------------------------

# POSIX paths only: troubleshooting.md shows a Windows path as an example.
ABSOLUTE_PATH = re.compile(r"(?<![\w.)\]>~:/-])/[\w.+-]+/[\w./+-]*")


def _strings(node):
    if isinstance(node, dict):
        for key, value in node.items():
            yield from _strings(key)
            yield from _strings(value)
    elif isinstance(node, list):
        for value in node:
            yield from _strings(value)
    elif isinstance(node, str):
        yield node


def test_docs_and_benchmark_results_carry_no_absolute_paths():
    texts = {p.name: p.read_text(encoding="utf-8") for p in (ROOT / "docs").glob("*.md")}
    # Not in an sdist or a copied suite: checked where the checkout has them.
    for p in (ROOT / "bench" / "results").glob("*.json"):
        data = json.loads(p.read_text(encoding="utf-8"))
        texts[p.name] = "\n".join(_strings(data))
        assert "python_config_args" not in texts[p.name], p.name
    found = {name: ABSOLUTE_PATH.findall(text) for name, text in texts.items()}
    assert {name: paths for name, paths in found.items() if paths} == {}


# --- sub-interpreters -----------------------------------------------------------

# In a fresh interpreter: the import in a sub-interpreter of the given kind,
# before or after the main interpreter's; each import's error or None.
SUBINTERPRETER = """
import os
main_first, isolated = {main_first!r}, {isolated!r}
sub_code = ("import sys; sys.path.insert(0, " + repr(os.path.dirname(child.__file__))
            + "); import child; child.import_korvax()")

def in_sub():
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        iid = interpreters.create("isolated" if isolated else "legacy")
        try:
            failed = interpreters.run_string(iid, sub_code)
            return None if failed is None else failed.formatted
        finally:
            interpreters.destroy(iid)
    import _xxsubinterpreters as interpreters
    iid = interpreters.create(isolated=isolated)
    try:
        interpreters.run_string(iid, sub_code)
        return None
    except interpreters.RunFailedError as e:
        return str(e)
    finally:
        interpreters.destroy(iid)

def in_main():
    try:
        child.import_korvax()
        return None
    except ImportError as e:
        return f"ImportError: {{e}}"

main = in_main() if main_first else None
sub = in_sub()
if not main_first:
    main = in_main()
report({{"main": main, "sub": sub}})
"""


def _outcome(cell):
    """None for "succeeds" or an empty cell, else the documented error text."""
    if cell in ("", "succeeds"):
        return None
    return _one_span(cell, "sub-interpreter outcome")


def _normalised(error):
    # 3.12 formats the sub-interpreter's failure as "<class 'ImportError'>: ...".
    return None if error is None else re.sub(r"^<class '(\w+)'>", r"\1", error.strip())


SUBINTERPRETER_ROWS = _table(API, "Sub-interpreter", "Imported by the main interpreter first",
                             "The sub-interpreter's import",
                             "The main interpreter's import after it")


@pytest.mark.parametrize("row", SUBINTERPRETER_ROWS,
                         ids=[f"{r[0]}-main-first-{r[1]}" for r in SUBINTERPRETER_ROWS])
def test_subinterpreter_gets_the_documented_error(fresh, row):
    kind, main_first, sub, main_after = row
    assert kind in ("isolated", "legacy") and main_first in ("yes", "no"), row
    got = fresh(SUBINTERPRETER.format(main_first=main_first == "yes",
                                      isolated=kind == "isolated"))
    assert _normalised(got["sub"]) == _outcome(sub)
    # The main interpreter's own import, when it comes after the sub-interpreter's.
    if main_first == "no":
        assert _normalised(got["main"]) == _outcome(main_after)
    else:
        assert got["main"] is None and main_after == ""


def test_subinterpreter_table_has_all_four_cases():
    assert {(r[0], r[1]) for r in SUBINTERPRETER_ROWS} == {
        (kind, first) for kind in ("isolated", "legacy") for first in ("yes", "no")}
def _sim_rows():
    """(datagram, the call that sends it or None, what the box reads) of api.md's table."""
    rows = _table(API, "Datagram", "Sent by", "The simulated box reads")
    return [(ast.literal_eval(_one_span(datagram, "Datagram")),
             _one_span(sent_by, "Sent by") if sent_by else None, _one_span(reads, "reads"))
            for datagram, sent_by, reads in rows]


def test_api_simulated_box_reads():
    import korvax_sim

    rows = _sim_rows()
    assert len(rows) >= 15
    for data, _, reads in rows:
        try:
            got = korvax_sim.meaning(korvax_sim.decode(data))
        except korvax_sim.Malformed as exc:
            got = f"malformed: {exc.reason}"
        assert got == reads, data


def test_api_simulated_box_datagrams_are_what_the_methods_send(kx):
    calls = [(call, data) for data, call, _ in _sim_rows() if call]
    assert len(calls) >= 10
    for call, data in calls:
        got = _run(kx, {"before": "", "call": call})
        assert got["raised"] is None and got["sends"] == [data], call

SIMULATOR_BLOCKS = re.findall(r"```python\n(.*?)```", SIMULATOR.read_text(encoding="utf-8"),
                              re.DOTALL)


@pytest.mark.parametrize("code", SIMULATOR_BLOCKS,
                         ids=[f"block-{i}" for i in range(len(SIMULATOR_BLOCKS))])
def test_simulator_example(code):
    # A fresh interpreter each: the examples import KORVAX themselves.
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, cwd=ROOT, env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_simulator_reference_names_everything():
    import korvax_sim

    text = SIMULATOR.read_text(encoding="utf-8")
    assert len(SIMULATOR_BLOCKS) >= 4
    for name in korvax_sim.__all__:
        assert f"`{name}" in text, name
    from korvax_sim.cli import _parser

    options = [o for action in _parser()._actions for o in action.option_strings
               if o.startswith("--") and o != "--help"]
    assert len(options) >= 10
    for option in options:
        assert f"`{option}" in text, option


# --- every python block of the README and docs runs ---------------------------

# Pages whose blocks another test runs (sim.md above; kit.md's examples after
# its set-up heading, in test_kit_docs.py), and the first script, run
# separately.
_RUN_ELSEWHERE = {"sim.md": None, "kit.md": "## How the examples are checked"}
FILE_HEADER = re.compile(r"^# (\w+\.py)$", re.MULTILINE)


def _doc_blocks():
    found = []
    for path in [README, *sorted((ROOT / "docs").glob("*.md"))]:
        text = path.read_text(encoding="utf-8")
        if path.name in _RUN_ELSEWHERE:
            cut = _RUN_ELSEWHERE[path.name]
            if cut is None:
                continue
            text = text.partition(cut)[0]
        for i, block in enumerate(re.findall(r"```python\n(.*?)```", text, re.DOTALL)):
            found.append(pytest.param(block, id=f"{path.name}-{i}"))
    return found


def _files(block):
    """A block as files: split at "# name.py" lines, else one file of its own."""
    parts = FILE_HEADER.split(block)
    if len(parts) == 1:
        return {"test_block.py" if "def test_" in block else "block.py": block}
    return {name: body for name, body in zip(parts[1::2], parts[2::2], strict=True)}


@pytest.fixture
def announcing_box():
    """A box where a script finds one: on 127.0.0.1:59180, announcing to 59188."""
    from korvax_sim import SimulatedBox

    with SimulatedBox(interval=0.05) as box:
        yield box


@pytest.mark.parametrize("block", _doc_blocks())
def test_doc_block_runs(block, announcing_box, tmp_path):
    files = _files(block)
    for name, body in files.items():
        (tmp_path / name).write_text(body, encoding="utf-8")
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    if "block.py" in files:
        run = [sys.executable, "block.py"]
    else:  # test files, with a conftest.py maybe: as pytest runs them
        run = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
               "no:randomly", "."]
    proc = subprocess.run(run, capture_output=True, text=True, timeout=120, cwd=tmp_path,
                          env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    if "block.py" not in files:
        assert re.search(r"\b[1-9]\d* passed\b", proc.stdout) and "failed" not in proc.stdout, \
            proc.stdout
