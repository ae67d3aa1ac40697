"""korvax_kit through the real module to the simulated box, in a pytest of its own
(the fixtures import KORVAX, which this process never does)."""

import os
import subprocess
import sys
import textwrap

USER_TESTS = """
    import asyncio

    import pytest
    from korvax_kit import (Pointer, Recorder, aheld, glide, glide_to, held, held_left,
                            held_middle, hotkey, human, plan_glide, press, release_all, replay,
                            type_text)

    def said(box, n):
        return [(e.command.verb, *e.command.values) for e in box.wait_for(n)]

    def test_held_releases_in_reverse_on_an_exception(korvax_device, korvax_box):
        with pytest.raises(ZeroDivisionError):
            with held(korvax_device, "ctrl", 65, repeat_release=2):
                korvax_device.S_Mouse(1, 0)
                1 / 0
        assert said(korvax_box, 7) == [("down", "ctrl"), ("down", 65), ("move", 1, 0),
                                       ("up", 65), ("up", "ctrl"), ("up", 65), ("up", "ctrl")]
        assert korvax_box.state.keys == frozenset()

    def test_buttons_hotkey_and_release_all(korvax_device, korvax_box):
        with held_left(korvax_device), held_middle(korvax_device):
            pass
        hotkey(korvax_device, "alt", "tab")
        release_all(korvax_device)
        assert said(korvax_box, 10) == [
            ("leftdown",), ("middledown",), ("middleup",), ("leftup",),
            ("down", "alt"), ("down", "tab"), ("up", "tab"), ("up", "alt"),
            ("release",), ("leftup",)]
        assert said(korvax_box, 12)[10:] == [("rightup",), ("middleup",)]
        assert korvax_box.state.buttons == frozenset() and korvax_box.state.keys == frozenset()

    @pytest.mark.parametrize("rate", [125, 500, 1000, 8000])
    @pytest.mark.parametrize("ease", [None, human(14)], ids=["linear", "human"])
    def test_glide_arrives_exactly(korvax_device, korvax_box, rate, ease):
        kw = {} if ease is None else {"ease": ease}
        glide(korvax_device, 1000, -377, 0.05, rate=rate, **kw)
        n = len(list(plan_glide(1000, -377, 0.05, rate=rate, **kw).steps()))
        moves = said(korvax_box, n)
        assert {m[0] for m in moves} == {"move"} and (0, 0) not in {m[1:] for m in moves}
        assert sum(m[1] for m in moves) == 1000 and sum(m[2] for m in moves) == -377

    def test_glide_to_ends_at_end(korvax_device, korvax_box):
        glide_to(korvax_device, (100, 900), (1800, 40), 0.02, frame=(1920, 1080), rate=1000)
        n = len(list(plan_glide(1700, -860, 0.02, rate=1000).steps()))
        moves = said(korvax_box, n)
        assert moves[-1] == ("absmove", 1800, 40, 1920, 1080)

    def test_type_text(korvax_device, korvax_box):
        type_text(korvax_device, "你好, kit")
        type_text(korvax_device, "ab", interval=0.001)
        assert said(korvax_box, 3) == [("string", "你好, kit"), ("string", "a"), ("string", "b")]

    def test_aheld_releases_on_cancel(korvax_device, korvax_box):
        async def main():
            entered = asyncio.Event()
            async def hold():
                async with aheld(korvax_device, "shift"):
                    entered.set()
                    await asyncio.sleep(3600)
            task = asyncio.create_task(hold())
            await entered.wait()
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
        asyncio.run(main())
        assert said(korvax_box, 2) == [("down", "shift"), ("up", "shift")]

    def test_the_pointer_ends_where_the_box_says(korvax_device, korvax_box):
        p = Pointer(korvax_device, screen=korvax_box.state.screen)
        p.move_to(10, 10)
        p.move_to(5000, -40, duration=0.02, ease=human(5))
        p.drag_to(300, 200, duration=0.02)
        p.click(clicks=1)
        while not korvax_box.events or korvax_box.events[-1].command.verb != "leftclick":
            korvax_box.wait_for(len(korvax_box.events) + 1)
        assert korvax_box.state.pointer == p.position == (300, 200)

    def test_press_and_replay_of_a_dry_run(korvax_device, korvax_box):
        dry = Recorder()
        press(dry, "ctrl+return")
        dry.LeftClick2()
        replay(korvax_device, dry, speed=100)
        assert said(korvax_box, 6) == [("down", "ctrl"), ("down", "enter"), ("up", "enter"),
                                       ("up", "ctrl"), ("leftclick",), ("leftclick",)]
        assert korvax_box.state.keys == frozenset()
"""


def run_pytest(tmp_path, source):
    path = tmp_path / "test_user_kit.py"
    path.write_text(textwrap.dedent(source), encoding="utf-8")
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(path)],
        capture_output=True, text=True, timeout=180, cwd=tmp_path,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def test_the_kit_against_the_simulated_box(tmp_path):
    proc = run_pytest(tmp_path, USER_TESTS)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "15 passed" in proc.stdout, proc.stdout
