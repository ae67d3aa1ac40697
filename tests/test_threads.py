"""Threads sharing one handle: every datagram whole, none lost or added."""

import pytest


@pytest.mark.parametrize("kind", ["recorder", "wire"])
def test_shared_handle(kx, kind):
    got = kx.call("threads_smoke", n_threads=4, rounds=100, kind=kind)
    assert got["alive"] == [False] * 4
    assert got["errors"] == []
    assert got["foreign"] == []          # no torn or merged payloads
    assert got["count"] == got["expected"]
