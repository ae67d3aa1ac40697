"""The benchmarks' verdicts: a paired target counts as met only when every run's whole
interval lies at or under its limit, whatever the median says; an instruction-count
target is met at or under its limit on 3.12 and 1.03 times it on 3.13, and is not
measured without that version's table."""

import pathlib
import sys
import types

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
if not (BENCH / "paired.py").exists():
    pytest.skip("no bench/ beside the tests (the suite against an installed wheel)",
                allow_module_level=True)
sys.path.insert(0, str(BENCH))
import paired  # noqa: E402
import report  # noqa: E402


def _run(median, low, high, limit=1.02):
    row = {"median_ratio": median, "ci_low": low, "ci_high": high, "ci_ranks": [180, 221],
           "ci_coverage": 0.96, "blocks_korvax_faster": 10,
           "median_ns": {"KORVAX": 102.0, "floor": 100.0}, "datagrams_per_call": 1,
           "target": limit}
    return {"python": "3.12", "blocks": 400, "loops_per_half_block": 64, "unrolled_calls": 8,
            "calls_per_half_block": 512, "runs": 1, "seconds": 1.0, "oserrors": 0,
            "rows": {"S_Mouse(10, -5)": row}}


@pytest.mark.parametrize("runs, met", [
    ([(1.010, 1.008, 1.012), (1.012, 1.010, 1.014)], True),
    ([(1.010, 1.008, 1.020), (1.012, 1.010, 1.014)], True),   # at the limit
    ([(1.019, 1.017, 1.021), (1.012, 1.010, 1.014)], False),  # a median under, its interval across
    ([(1.010, 1.008, 1.012), (1.024, 1.022, 1.026)], False),  # one run wholly above
], ids=["all-under", "touching", "straddling", "one-run-above"])
def test_a_paired_target_is_met_only_with_every_interval_under_it(runs, met):
    combined = paired.combine([_run(*r) for r in runs])
    [row] = combined["rows"].values()
    assert row["met"] is met
    assert row["ci_high"] == max(r[2] for r in runs) and row["ci_low"] == min(r[1] for r in runs)
    assert row["spread"] == [min(r[0] for r in runs), max(r[0] for r in runs)]
    assert combined["runs"] == len(runs)


COUNTS_312 = {"LeftClick()": 460.0, "S_Mouse(10, -5)": 640.0,
              "BR_Mouse(1, 2, 3, 4, 5, 6)": 870.0, "B_Mouse(100, 200, 1920, 1080)": 830.0}


def _cg(python, counts):
    """A callgrind table holding KORVAX's counts and a floor under them."""
    return {"python": python, "valgrind": "valgrind-3.22.0", "calls_differenced": 4000,
            "peers": ["KORVAX", "floor"], "unrolled_calls": 8,
            "instructions_per_call": {label: {"KORVAX": v, "floor": 400.0}
                                      for label, v in counts.items()}}


def _document(cg, cg313):
    args = types.SimpleNamespace(command="./dev bench", suite_command="suite")
    res = {"callgrind": cg, "callgrind313": cg313, "later": {}, "paired": None,
           "heap": None, "throughput": None, "breakdown": None}
    return report.document(args, {}, {}, report.compute({}), res)


def _targets_row(doc, label):
    """The command's row of the document's targets table."""
    section = doc.split("\n## Targets\n", 1)[1].split("\n## ", 1)[0]
    [row] = [line for line in section.splitlines() if line.startswith(f"| `{label}` |")]
    return row


def _count_checks(cg, cg313):
    return {(c["kind"], c["label"]): c for c in report.targets(cg, None, cg313, None)
            if c["kind"] in (report.KIND_COUNT, report.KIND_COUNT_313)}


@pytest.mark.parametrize("label, k312, k313, met312, met313", [
    ("LeftClick()", 459.9, 473.7, True, True),
    ("LeftClick()", 460.0, 473.8, True, True),          # at both limits
    ("LeftClick()", 460.1, 473.8, False, True),
    ("LeftClick()", 460.0, 473.9, True, False),
    ("S_Mouse(10, -5)", 640.1, 659.3, False, False),
    ("BR_Mouse(1, 2, 3, 4, 5, 6)", 870.0, 896.2, True, False),
    ("B_Mouse(100, 200, 1920, 1080)", 830.1, 854.9, False, True),
], ids=["under", "at", "over-on-3.12", "over-on-3.13", "smove-over", "bmove-313-over",
        "absmove-312-over"])
def test_an_instruction_count_target_is_met_at_or_under_its_limit(label, k312, k313,
                                                                  met312, met313):
    cg = _cg("3.12.3", {**COUNTS_312, label: k312})
    cg313 = _cg("3.13.1", {**{x: 1.03 * v for x, v in COUNTS_312.items()}, label: k313})
    checks = _count_checks(cg, cg313)
    assert len(checks) == 2 * len(COUNTS_312)
    assert checks[report.KIND_COUNT, label]["ok"] is met312
    assert checks[report.KIND_COUNT_313, label]["ok"] is met313
    others = [c["ok"] for (_, x), c in checks.items() if x != label]
    assert others == [True] * len(others)
    doc = _document(cg, cg313)
    row = _targets_row(doc, label)
    assert f"{k312:,.1f} (≤ {COUNTS_312[label]:,.0f}) " \
           f"{report.verdict(met312)}" in row
    assert f"{k313:,.1f} (≤ {1.03 * COUNTS_312[label]:,.1f} = 1.03 × " in row
    for version, met in (("3.12", met312), ("3.13", met313)):
        said = f"Missed, `{label}`'s instruction count on {version}:" in doc
        assert said is not met


@pytest.mark.parametrize("cg313", [None, _cg("3.13.1", {"LeftClick()": 450.0})],
                         ids=["no-3.13-table", "3.13-table-without-the-rows"])
def test_an_instruction_count_without_its_table_is_not_measured(cg313):
    checks = _count_checks(_cg("3.12.3", COUNTS_312), cg313)
    missing = [c for c in checks.values() if c["ok"] is None]
    assert {c["kind"] for c in missing} == {report.KIND_COUNT_313}
    assert len(missing) == len(COUNTS_312) - (cg313 is not None)
    doc = _document(_cg("3.12.3", COUNTS_312), cg313)
    row = _targets_row(doc, "S_Mouse(10, -5)")
    assert "– (≤ 659.2 = 1.03 × 640) not measured" in row
    assert "instruction count on 3.13" not in doc
