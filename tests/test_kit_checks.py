"""Every argument check of the kit: TypeError for a wrong type, ValueError for a wrong
value, one message form ("x must be ..., not T"), and nothing sent."""

import re

import pytest

from korvax_kit import (
    KEYS,
    Guard,
    Pacer,
    Pointer,
    Recorder,
    glide,
    glide_to,
    held,
    hotkey,
    human,
    plan_glide,
    press,
    release_all,
    release_on_exit,
    replay,
    type_text,
    use_keys,
)


def _unchecked(call):
    use_keys(None)
    try:
        call()
    finally:
        use_keys(KEYS)


WRONG_TYPES = [
    ("repeat_release", lambda h: held(h, "a", repeat_release=1.0)),
    ("repeat", lambda h: release_all(h, repeat="2")),
    ("repeat", lambda h: release_on_exit(h, repeat=None)),
    ("hold", lambda h: hotkey(h, "a", hold="1")),
    ("key", lambda h: held(h, 1.5)),
    ("presses", lambda h: press(h, "a", presses=2.0)),
    ("interval", lambda h: type_text(h, "ab", interval=[1])),
    ("text", lambda h: type_text(h, b"ab")),
    ("dx", lambda h: glide(h, 1.5, 0, 1)),
    ("duration", lambda h: glide(h, 1, 0, "1")),
    ("rate", lambda h: glide(h, 1, 0, 1, rate="fast")),
    ("ease", lambda h: glide(h, 1, 0, 1, ease="linear")),
    ("frame (w, h)", lambda h: glide_to(h, (0, 0), (1, 1), 0, frame=None)),
    ("start[0]", lambda h: glide_to(h, (0.5, 0), (1, 1), 0, frame=(9, 9))),
    ("seed", lambda h: human("7")),
    ("bend", lambda h: human(1, bend="x")),
    ("rate", lambda h: Pacer("1000")),
    ("late_ns", lambda h: Pacer(1000, late_ns=0.5)),
    ("tick", lambda h: Pacer(1000).wait(1.0)),
    ("pause", lambda h: Guard(h, pause=None)),
    ("speed", lambda h: replay(h, [], "2")),
    ("source", lambda h: replay(h, 42)),
    ("clicks", lambda h: Pointer(h, position=(1, 1)).click(clicks=1.0)),
    ("x", lambda h: Pointer(h).move_to("1", 2)),
    ("x", lambda h: Pointer(h, position=(1, 1)).drag_to("1", 2)),
    ("clicks", lambda h: Pointer(h).scroll(1.5)),
    ("key", lambda h: _unchecked(lambda: press(h, True))),
    ("screen (w, h)", lambda h: Pointer(h, screen=1920)),
]


@pytest.mark.parametrize("name, call", WRONG_TYPES, ids=[f"{i}-{n}" for i, (n, _) in
                                                         enumerate(WRONG_TYPES)])
def test_a_wrong_type_is_a_type_error_in_one_form(name, call):
    h = Recorder()
    with pytest.raises(TypeError) as info:
        call(h)
    assert re.fullmatch(re.escape(name) + r" must be [^,]+(, [^,]+)*, not \w+", str(info.value))
    assert h.calls == []


WRONG_VALUES = [
    ("repeat_release", lambda h: held(h, "a", repeat_release=0)),
    ("hold", lambda h: hotkey(h, "a", hold=-1.0)),
    ("presses", lambda h: press(h, "a", presses=-2)),
    ("duration", lambda h: glide(h, 1, 0, -1)),
    ("rate", lambda h: glide(h, 1, 0, 1, rate=0)),
    ("dx", lambda h: glide(h, 2**60, 0, 1)),
    ("frame[0]", lambda h: glide_to(h, (0, 0), (1, 1), 0, frame=(0, 9))),
    ("max_spin_ns", lambda h: Pacer(1000, spin_ns=10, max_spin_ns=5)),
    ("duration * rate", lambda h: plan_glide(1, 1, 10**6, rate=10**6)),
    ("speed", lambda h: replay(h, [], 0)),
    ("button", lambda h: Pointer(h).click(button="side")),
    ("dx", lambda h: glide(h, -(2**60), 0, 1)),
    ("screen (w, h)", lambda h: Pointer(h, screen=(1920, 1080, 3))),
    ("x", lambda h: Pointer(h).move_to(float("inf"), 0)),
]


@pytest.mark.parametrize("name, call", WRONG_VALUES, ids=[f"{i}-{n}" for i, (n, _) in
                                                          enumerate(WRONG_VALUES)])
def test_a_wrong_value_is_a_value_error_in_one_form(name, call):
    h = Recorder()
    with pytest.raises(ValueError) as info:
        call(h)
    assert str(info.value).startswith(f"{name} must be ") and ", not " in str(info.value)
    assert h.calls == []
