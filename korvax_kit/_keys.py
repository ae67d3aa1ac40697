"""The key vocabulary the kit checks against, set once for the process."""

from __future__ import annotations

from collections.abc import Iterable

from korvax_sim.keys import KEYS, Keys, UnknownKey

from ._checks import wrong_type, wrong_value
from ._handle import Key

_vocabulary: Keys | None = KEYS
_DIGITS = frozenset("0123456789")


def use_keys(keys: Keys | Iterable[str] | None) -> None:
    """Set the key vocabulary every kit function checks against, for the whole process.

    ``KEYS`` (the simulated box's, the default), a ``Keys`` of your own, a
    list of names (no aliases, the codes 0 to 255), or None to check only
    that a key is an int or a non-empty str.
    """
    global _vocabulary
    if keys is None or isinstance(keys, Keys):
        _vocabulary = keys
    elif isinstance(keys, str) or not isinstance(keys, Iterable):
        raise wrong_type("keys", "a Keys, an iterable of names or None", keys)
    else:
        names = list(keys)
        for name in names:
            if not isinstance(name, str) or not name:
                raise wrong_value("keys", "names that are non-empty str", name)
        _vocabulary = Keys(names)


def vocabulary() -> Keys | None:
    """The vocabulary in use (None: names are not checked)."""
    return _vocabulary


def check_key(key: object, name: str = "key") -> Key:
    """The key as it is sent: the vocabulary's name for an alias; UnknownKey if unknown."""
    if isinstance(key, bool) or not isinstance(key, int | str):
        raise wrong_type(name, "an int code or a str name", key)
    if isinstance(key, str):
        if not key:
            raise wrong_value(name, "a non-empty name", key)
        key.encode("utf-8")  # a lone surrogate raises here, before anything is sent
        key = str.__str__(key)  # a Key member (or other str subclass) goes out as plain text
    if _vocabulary is None:
        return key
    if isinstance(key, str) and key in _DIGITS and key not in _vocabulary.names \
            and key not in _vocabulary.aliases:
        raise _ambiguous(key)
    return _vocabulary.canonical(key)


def _ambiguous(digit: str) -> UnknownKey:
    # On the wire "5" is key code 5, while a scripter writing "5" usually means the 5 key.
    named = f"digit{digit}"
    if _vocabulary is not None and named in _vocabulary.names:
        return UnknownKey(digit, [named], message=(
            f"{digit!r} is ambiguous: {named!r} is the {digit} key, {digit} is key code {digit}"))
    return UnknownKey(digit, message=f"{digit!r} is ambiguous: pass {digit} for key code {digit}")


def split_keys(keys: tuple[object, ...], what: str) -> list[Key]:
    """The keys of a call, "ctrl+c" taken as ctrl and c, each checked."""
    if not keys:
        raise ValueError(f"{what}() needs at least one key")
    found: list[Key] = []
    for key in keys:
        if isinstance(key, str) and "+" in key and key != "+" and (
                _vocabulary is None or key not in _vocabulary.names):
            parts = key.split("+")
            if "" in parts:
                raise UnknownKey(key, hint="join keys with '+' and name the plus key 'plus'")
            found.extend(check_key(part) for part in parts)
        else:
            found.append(check_key(key))
    return found


__all__ = ["KEYS", "Keys", "UnknownKey", "check_key", "split_keys", "use_keys", "vocabulary"]
