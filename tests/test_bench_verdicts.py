"""The benchmarks' verdicts: a paired target counts as met only when every run's whole
interval lies at or under its limit, whatever the median says."""

import pathlib
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
if not (BENCH / "paired.py").exists():
    pytest.skip("no bench/ beside the tests (the suite against an installed wheel)",
                allow_module_level=True)
sys.path.insert(0, str(BENCH))
import paired  # noqa: E402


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
