"""The time of day an arrival is shown with, in the log and in failed expectations."""

from __future__ import annotations

import time

_second: tuple[int | None, str] = (None, "")  # one tuple, so threads see a matching pair


def clock(t: float) -> str:
    """HH:MM:SS.ffffff of a time.time() value, local time."""
    global _second
    whole = int(t)
    known, text = _second
    if known != whole:
        text = time.strftime("%H:%M:%S", time.localtime(whole))
        _second = (whole, text)
    return f"{text}.{int((t - whole) * 1e6):06d}"
