"""korvax_kit.glide of (1000, -377) over 0.5 s at 125, 500, 1000 and 8000 steps
per second, through a KORVAX handle to the receiver process (kit_receiver.py),
which decodes every datagram with korvax_sim's decoder: python bench/kit_glide.py

For each rate and ease: the moves received must add up to exactly
(1000, -377), none of them (0, 0), as many as the plan has; also how long
after the start the last one arrived (0.5 s is the duration).
"""

import time

from kit_common import handle, update_results
from kit_receiver import Receiver, clock_check
from korvax_kit import ease_in_out, glide, human, linear, plan_glide

DX, DY, DURATION = 1000, -377, 0.5
RATES = [125, 500, 1000, 8000]
EASES = [("linear", linear), ("ease_in_out", ease_in_out), ("human(seed=1)", human(1))]


def main():
    runs = []
    with Receiver() as rx:
        h = handle(rx.address)
        for rate in RATES:
            for name, ease in EASES:
                pacer = glide(h, DX, DY, DURATION, rate=rate, ease=ease)
                time.sleep(0.05)  # idle, as after any glide (see kit_pacing.py)
                got = rx.phase()
                moves = [(t, v) for t, verb, v in got["events"] if verb == "move"]
                planned = len(list(plan_glide(DX, DY, DURATION, rate=rate, ease=ease).steps()))
                run = {
                    "rate": rate, "ease": name, "planned_steps": planned,
                    "received": len(moves), "malformed": got["malformed"],
                    "sum": [sum(v[0] for _, v in moves), sum(v[1] for _, v in moves)],
                    "zero_steps": sum(1 for _, v in moves if v == (0, 0)),
                    "last_arrival_after_start_s": round((moves[-1][0] - pacer.start_ns) / 1e9, 6)
                    if moves else None,
                    "late_ticks": pacer.late,
                }
                run["exact"] = (run["sum"] == [DX, DY] and run["zero_steps"] == 0
                                and run["received"] == planned and not run["malformed"])
                runs.append(run)
                print(run)
        h.sock.close()
    result = {"move": [DX, DY], "duration_s": DURATION, "clocks": clock_check(), "runs": runs,
              "all_exact": all(r["exact"] for r in runs)}
    print("all exact:", result["all_exact"])
    update_results("glide", result)
    return 0 if result["all_exact"] else 1


if __name__ == "__main__":
    raise SystemExit(main())
