"""Helpers on top of a KORVAX handle: holds that always end, exact glides, steady pacing,
checked key names, a pointer that knows where it is, a pause and a stop, replay.

Pure Python, standard library only. Every function takes the handle first:
a ``KORVAX.korvax`` or anything with the same methods (see Handle)::

    from korvax_kit import glide, held, hotkey, release_all

    with held(h, "ctrl"):          # KeyDown, then KeyUp on every way out
        hotkey(h, "c")
    glide(h, 1000, -377, 0.5)      # S_Mouse steps adding up to exactly (1000, -377)
    release_all(h)                 # KeyRel, LeftUp, RightUp, Middleup
"""

from ._gate import Stopped
from ._handle import FullHandle, Handle
from ._handle import Key as KeyLike
from ._keys import KEYS, Keys, UnknownKey, use_keys, vocabulary
from .connect import connect
from .discovery import Announced, discover
from .exits import ExitRelease, release_all, release_on_exit
from .guard import Guard
from .holds import Hold, aheld, ahotkey, apress, held, held_left, held_middle, hotkey, press
from .key import Key
from .motion import (
    Ease,
    EaseInOut,
    GlidePlan,
    Human,
    Linear,
    Step,
    aglide,
    aglide_to,
    ease_in_out,
    glide,
    glide_to,
    human,
    linear,
    plan_glide,
)
from .pacing import Pacer
from .pointer import Pointer
from .recording import Recorder
from .replay import Recording, Replayed, load_recording, replay
from .text import atype_text, type_text

__all__ = [
    "Handle", "FullHandle", "Key", "KeyLike",
    "KEYS", "Keys", "UnknownKey", "use_keys", "vocabulary",
    "Hold", "held", "held_left", "held_middle", "hotkey", "aheld", "ahotkey",
    "press", "apress",
    "release_all", "release_on_exit", "ExitRelease", "Stopped",
    "glide", "glide_to", "aglide", "aglide_to", "plan_glide", "GlidePlan", "Step",
    "Ease", "Linear", "EaseInOut", "Human", "linear", "ease_in_out", "human",
    "Pacer", "Recorder", "Pointer", "Guard",
    "replay", "load_recording", "Recording", "Replayed",
    "type_text", "atype_text",
    "connect", "discover", "Announced",
]
