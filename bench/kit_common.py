"""What the korvax_kit benchmarks share: the handle, the results file, statistics."""

import json
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
RESULTS = BENCH / "results" / "kit.json"
sys.path.insert(0, str(BENCH))

import korvax_load  # noqa: E402

DEVICE_ID = "KXBENCH0000K1"


def handle(address):
    """A KORVAX handle whose commands go to address."""
    kx = korvax_load.import_korvax()
    h = kx.korvax("127.0.0.1", DEVICE_ID)
    h.broadcast_addr = tuple(address)
    return h


def percentile(values, q):
    """The q-th percentile (0..100) by nearest rank."""
    ordered = sorted(values)
    if not ordered:
        return None
    rank = max(0, min(len(ordered) - 1, round(q / 100 * len(ordered) + 0.5) - 1))
    return ordered[rank]


def update_results(key, value):
    """Put value under key in bench/results/kit.json, keeping the other keys."""
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    try:
        data = json.loads(RESULTS.read_text(encoding="utf-8"))
    except (FileNotFoundError, ValueError):
        data = {}
    data[key] = value
    RESULTS.write_text(json.dumps(data, indent=2, sort_keys=True) + "\n", encoding="utf-8")
