"""The keys this simulated box knows: names, their aliases and the integer codes.

What a box accepts after "key:press,", "key:down," and "key:up," is the
box's to define. This one takes:

- a name from NAMES (lower case), or one of its ALIASES;
- an integer code from CODES (0 to 255), written in decimal. The box sees
  only text, so an all-digit text is always a code: ``KeyPress(5)`` and
  ``KeyPress("5")`` are the same datagram, code 5. The digit keys of the
  main row are therefore named "digit0" to "digit9".

"+" joins keys in a combination ("ctrl+c" is ctrl and c), so the plus key
is named "plus". The kit checks every key against this vocabulary before it
sends anything; ``SimulatedBox(strict_keys=True)`` refuses a key datagram
whose key is not in it, as malformed (see key_refusal).
"""

from __future__ import annotations

import difflib
from collections.abc import Iterable, Mapping
from types import MappingProxyType
from typing import TYPE_CHECKING

from .safe import quote

if TYPE_CHECKING:
    from .grammar import Command

Key = int | str

_LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]
_GROUPS: dict[str, list[str]] = {
    "letters": _LETTERS,
    "digits": [f"digit{d}" for d in range(10)],
    "function": [f"f{n}" for n in range(1, 25)],
    "editing": ["enter", "esc", "tab", "space", "backspace", "delete", "insert",
                "home", "end", "pageup", "pagedown"],
    "arrows": ["up", "down", "left", "right"],
    "modifiers": ["ctrl", "lctrl", "rctrl", "shift", "lshift", "rshift",
                  "alt", "lalt", "ralt", "win", "lwin", "rwin"],
    "locks and system": ["capslock", "numlock", "scrolllock", "printscreen", "pause", "menu"],
    "punctuation": ["minus", "equals", "plus", "leftbracket", "rightbracket", "backslash",
                    "semicolon", "quote", "backquote", "comma", "period", "slash"],
    "numpad": [f"num{d}" for d in range(10)] + [
        "numadd", "numsubtract", "nummultiply", "numdivide", "numdecimal", "numenter"],
    "media": ["volumeup", "volumedown", "volumemute", "playpause", "nexttrack",
              "prevtrack", "mediastop"],
    "browser": ["browserback", "browserforward", "browserrefresh", "browserhome"],
}

_ALIASES: dict[str, str] = {
    "return": "enter", "escape": "esc", "del": "delete", "ins": "insert",
    "pgup": "pageup", "pgdn": "pagedown", "page_up": "pageup", "page_down": "pagedown",
    "arrowup": "up", "arrowdown": "down", "arrowleft": "left", "arrowright": "right",
    "control": "ctrl", "ctrlleft": "lctrl", "ctrlright": "rctrl",
    "leftctrl": "lctrl", "rightctrl": "rctrl", "ctrl_l": "lctrl", "ctrl_r": "rctrl",
    "shiftleft": "lshift", "shiftright": "rshift", "leftshift": "lshift",
    "rightshift": "rshift", "shift_l": "lshift", "shift_r": "rshift",
    "option": "alt", "altleft": "lalt", "altright": "ralt", "leftalt": "lalt",
    "rightalt": "ralt", "alt_l": "lalt", "alt_r": "ralt", "altgr": "ralt", "alt_gr": "ralt",
    "super": "win", "meta": "win", "cmd": "win", "command": "win", "windows": "win",
    "winleft": "lwin", "winright": "rwin", "cmd_l": "lwin", "cmd_r": "rwin",
    "caps_lock": "capslock", "num_lock": "numlock", "scroll_lock": "scrolllock",
    "prtsc": "printscreen", "prtscr": "printscreen", "print_screen": "printscreen",
    "print": "printscreen", "break": "pause", "apps": "menu",
    "-": "minus", "=": "equals", "[": "leftbracket", "]": "rightbracket",
    "\\": "backslash", ";": "semicolon", "'": "quote", "`": "backquote",
    ",": "comma", ".": "period", "/": "slash", " ": "space", "\n": "enter", "\t": "tab",
    "add": "numadd", "subtract": "numsubtract", "multiply": "nummultiply",
    "divide": "numdivide", "decimal": "numdecimal",
    "volume_up": "volumeup", "volume_down": "volumedown", "volume_mute": "volumemute",
    "media_volume_up": "volumeup", "media_volume_down": "volumedown",
    "media_volume_mute": "volumemute",
    "media_play_pause": "playpause", "media_next": "nexttrack", "media_previous": "prevtrack",
}


class UnknownKey(ValueError):
    """A key that is not in the vocabulary; the message names the closest known ones."""

    def __init__(self, key: object, suggestions: Iterable[str] = (), hint: str = "",
                 message: str = "") -> None:
        self.key = key
        self.suggestions = list(suggestions)
        if isinstance(key, str):
            shown = quote(key[:40]) + ("..." if len(key) > 40 else "")
        else:
            shown = repr(key) if len(repr(key)) <= 40 else "a code of many digits"
        if not message:  # else the caller's whole sentence
            message = f"unknown key {shown}"
            if hint:
                message += f"; {hint}"
            elif self.suggestions:
                names = [repr(s) for s in self.suggestions]
                listed = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " or " + names[-1]
                message += f"; did you mean {listed}?"
        super().__init__(message)


class Keys:
    """A vocabulary: names, aliases (alias -> name) and a range of integer codes.

    ``canonical(key)`` is the key as the box should get it (a name for an
    alias, the int for an all-digit text), or UnknownKey.
    """

    def __init__(self, names: Iterable[str], aliases: Mapping[str, str] | None = None,
                 codes: range = range(256)) -> None:
        self.names = frozenset(names)
        known = dict(aliases or {})
        for alias, name in known.items():
            if name not in self.names:
                raise ValueError(f"alias {alias!r} is for {name!r}, which is not a name")
        self.aliases: Mapping[str, str] = MappingProxyType(known)
        self.codes = codes
        self._all = sorted(self.names | set(known))

    def __contains__(self, key: object) -> bool:
        try:
            self.canonical(key)
        except (TypeError, ValueError):
            return False
        return True

    def canonical(self, key: object, suggest: bool = True) -> Key:
        """The key as the box should get it; UnknownKey (with the nearest
        names, unless suggest is False: they cost a search) otherwise."""
        if isinstance(key, bool) or not isinstance(key, int | str):
            raise TypeError(f"key must be an int code or a str name, not {type(key).__name__}")
        if isinstance(key, str):
            if key in self.names:
                return key
            alias = self.aliases.get(key)
            if alias is not None:
                return alias
            if key.isascii() and key.isdigit():
                code = int(key)
                if code in self.codes and (key == "0" or not key.startswith("0")):
                    return code
            raise UnknownKey(key, self.closest(key) if suggest else [])
        if key in self.codes:
            return key
        raise UnknownKey(key, hint=f"codes are {self.codes.start} to {self.codes.stop - 1}"
                         if len(self.codes) else "this vocabulary has no codes")

    def closest(self, name: str, n: int = 3) -> list[str]:
        """Up to n known names (canonical ones) nearest to `name`."""
        lower = name.lower()
        if lower in self.names:
            return [lower]
        if lower in self.aliases:
            return [self.aliases[lower]]
        if name == "+":
            return ["plus"] if "plus" in self.names else []
        lower = lower[:40]
        # The best matches only: "entr" is "enter", not also "numenter".
        scored = []
        matcher = difflib.SequenceMatcher(b=lower)
        for known in self._all:
            matcher.set_seq1(known)
            if matcher.real_quick_ratio() >= 0.6 and matcher.quick_ratio() >= 0.6:
                ratio = matcher.ratio()
                if ratio >= 0.6:
                    scored.append((ratio, known))
        if not scored:
            return []
        best = max(r for r, _ in scored)
        found: list[str] = []
        for ratio, known in sorted(scored, key=lambda s: (-s[0], s[1])):
            canon = self.aliases.get(known, known)
            if ratio >= best - 0.05 and canon not in found:
                found.append(canon)
        return found[:n]


NAMES: frozenset[str] = frozenset(name for group in _GROUPS.values() for name in group)
ALIASES: Mapping[str, str] = MappingProxyType(_ALIASES)
CODES = range(256)
GROUPS: Mapping[str, tuple[str, ...]] = MappingProxyType(
    {group: tuple(names) for group, names in _GROUPS.items()})
KEYS = Keys(NAMES, ALIASES, CODES)
"""The simulated box's vocabulary."""

_KEY_VERBS = frozenset({"press", "down", "up"})


def key_refusal(cmd: Command, keys: Keys = KEYS, suggest: bool = True) -> str | None:
    """Why a strict box refuses a decoded key command (None: it takes it).

    suggest=False leaves out the nearest names, the costly part."""
    if cmd.family != "key" or cmd.verb not in _KEY_VERBS:
        return None
    try:
        keys.canonical(cmd.values[0], suggest)
    except UnknownKey as exc:
        return str(exc)
    return None
