"""How long `import KORVAX` takes to return once the box has announced itself.

Each run is a new interpreter (the import listens once per process). The
announcement is sent from 127.0.0.1 the moment the module prints its second
progress line, which it does just before it starts to wait; the figure is
the time from that send to the import's return. A second figure is the whole
import, start to return, against a box announcing every 250 ms.

    .venv/bin/python bench/discovery_latency.py [runs]
"""

import json
import statistics
import subprocess
import sys

CHILD = r"""
import io, json, socket, sys, time
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = json.dumps({"cid": "B1", "LAN": "127.0.0.1"}).encode()
sent = []

class Out(io.StringIO):
    def write(self, text):
        if text.startswith("请您耐心等待"):
            sent.append(time.perf_counter())
            sender.sendto(payload, ("127.0.0.1", 59188))
        return super().write(text)

real, sys.stdout = sys.stdout, Out()
start = time.perf_counter()
import KORVAX
done = time.perf_counter()
sys.stdout = real
ok = getattr(KORVAX.korvaxcfg, "UUID", None) == "KXDV7R2M450B1"
print(json.dumps({"after_send": done - sent[0], "whole": done - start, "ok": ok}))
"""

BOXED = r"""
import json, sys, time
from korvax_sim import SimulatedBox
with SimulatedBox(port=0, interval=0.25, cid="B2") as box:
    start = time.perf_counter()
    import KORVAX
    done = time.perf_counter()
ok = getattr(KORVAX.korvaxcfg, "UUID", None) == "KXDV7R2M450B2"
print(json.dumps({"whole": done - start, "ok": ok}), file=sys.stderr)
"""


def run(code):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          encoding="utf-8", timeout=30, check=True)
    stream = proc.stderr if code is BOXED else proc.stdout
    result = json.loads(stream.strip().splitlines()[-1])
    if not result["ok"]:
        raise SystemExit(f"the import did not see the announcement: {proc.stdout}{proc.stderr}")
    return result


def ms(values):
    return (f"median {statistics.median(values) * 1e3:.2f} ms, "
            f"min {min(values) * 1e3:.2f} ms, max {max(values) * 1e3:.2f} ms")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    direct = [run(CHILD) for _ in range(runs)]
    boxed = [run(BOXED) for _ in range(runs)]
    print(f"{runs} imports each, Python {sys.version.split()[0]}")
    print(f"announcement sent -> import returned: {ms([r['after_send'] for r in direct])}")
    print(f"whole import, announcement sent at once: {ms([r['whole'] for r in direct])}")
    print(f"whole import, simulated box announcing every 250 ms: "
          f"{ms([r['whole'] for r in boxed])}")


if __name__ == "__main__":
    main()
