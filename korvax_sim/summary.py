"""What the box holds, shown in bounded space: the "held at exit" line and /state's keys.

A sender picks the keys' names: 64 keys of 64 KB each would make a line or an
answer of megabytes. Both list keys by name up to a cap, each shortened, and
say how many more there are.
"""

from collections.abc import Iterable

from .grammar import int_text
from .safe import quote
from .state import Key, Snapshot

KEYS_SHOWN = 32  # keys named in the "held at exit" line; the rest are counted
KEY_CHARS = 40  # characters of a key's name shown


def _key_order(k: Key) -> tuple[int, int, str]:
    return (0, k, "") if isinstance(k, int) else (1, 0, k)


def ordered_keys(keys: Iterable[Key]) -> list[Key]:
    """Key codes first, by value, then names, by text."""
    return sorted(keys, key=_key_order)


def short_name(name: str, limit: int = KEY_CHARS) -> str:
    """name as it is, or its first `limit` characters and its length."""
    return name if len(name) <= limit else f"{name[:limit]}... ({len(name)} characters)"


def key_text(key: Key, limit: int = KEY_CHARS) -> str:
    """A key for a line: a code as its number, a name quoted with its controls escaped."""
    if isinstance(key, int):
        return short_name(int_text(key), limit)
    if len(key) <= limit:
        return quote(key)
    return f"{quote(key[:limit])}... ({len(key)} characters)"


def held_line(state: Snapshot, keys_shown: int = KEYS_SHOWN) -> str:
    """What is still held, as one line of bounded length:
    "held at exit: buttons left; keys 65, 'a'", or "held at exit: nothing"."""
    parts = []
    if state.buttons:
        parts.append("buttons " + ", ".join(sorted(state.buttons)))
    if state.keys:
        keys = ordered_keys(state.keys)
        shown = ", ".join(key_text(k) for k in keys[:keys_shown])
        more = len(keys) - keys_shown
        parts.append("keys " + shown + (f" and {more} more" if more > 0 else ""))
    return "held at exit: " + ("; ".join(parts) if parts else "nothing")
