"""korvax_kit.discover() beside the import's own discovery, on the same announcements.

Each row runs in one fresh interpreter: first the import, fed the payload,
then discover(), fed the same payload from the same port. The lines printed
must be the same, and discover() returns (KXIP, ID) exactly when the import
found a box with an address as text, else None.
"""

import json
import os
import socket
import subprocess
import sys

import pytest

import test_discovery as imported
from korvax_sim.turns import port_turn
from test_discovery import PROGRESS, READ_ERROR, TIMEOUT, obj

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

ESCAPED = [pytest.param(p.values[0], id=p.id) for p in imported.ROWS] + [
    pytest.param(obj(cid="\x1b[2J", LAN="\x1b]0;pwned\x07你好"), id="escapes-announcement"),
    pytest.param("oops\x1b[31m\n红".encode(), id="escapes-unparsable"),
    pytest.param(json.dumps({"cid": "A1", "LAN": "x\udc9b2J\ud800"}).encode(),
                 id="escapes-lone-surrogates"),
    pytest.param(obj(cid="\u202eA", LAN="1\u200b2\u2028\ufeff\u061c"), id="escapes-bidi"),
    pytest.param(json.dumps({"cid": "A1", "LAN": imported._SAMPLE}).encode(),
                 id="escapes-every-edge"),
    pytest.param(obj(cid="A1", LAN="x" * 5000), id="oversize"),
    pytest.param(b'{"cid": "A1", "LAN": "10.0.0.9", "cid": "B2"}', id="duplicate-key"),
    pytest.param(b"[" * 4000, id="deep-nesting"),
]


@pytest.mark.parametrize("payload", ESCAPED)
def test_discover_prints_and_finds_what_the_import_does(fresh, payload):
    at_import, again = fresh(f"""
report([child.discovery({payload!r}), child.kit_discovery({payload!r})])
""")
    assert at_import["failure"] is None
    assert again["lines"] == at_import["lines"]
    values = at_import["values"]
    if "UUID" in values and isinstance(values["KXIP"], str):
        assert (again["type"], again["found"]) == ("Announced", (values["KXIP"], values["ID"]))
    else:
        assert again["found"] is None


def test_no_box_within_the_timeout(fresh):
    got = fresh("report(child.kit_discovery(timeout=0.3, feed=False))")
    assert (got["lines"], got["found"]) == (PROGRESS + [TIMEOUT], None)


def test_discover_leaves_korvaxcfg_and_the_module_alone(fresh):
    got = fresh("""
import sys
before = "KORVAX" in sys.modules
first = child.kit_discovery(b'{"cid": "K1", "LAN": "10.0.0.1"}')
loaded = "KORVAX" in sys.modules
KORVAX = child.import_korvax()
cfg = dict(vars(KORVAX.korvaxcfg))
again = child.kit_discovery(b'{"cid": "K2", "LAN": "10.0.0.2"}')
report({"loaded": [before, loaded], "found": [first["found"], again["found"]],
        "cfg-unchanged": dict(vars(KORVAX.korvaxcfg)) == cfg, "ID": KORVAX.korvaxcfg.ID})
""")
    assert got["loaded"] == [False, False]
    assert got["found"] == [("10.0.0.1", "KXDV7R2M450K1"), ("10.0.0.2", "KXDV7R2M450K2")]
    assert got["cfg-unchanged"] and got["ID"] == "KXDV7R2M450T1"


def test_quiet_prints_nothing_and_a_taken_port_fails_before_any_line(fresh):
    got = fresh("""
import contextlib, io, socket
from korvax_kit import discover
from korvax_sim.turns import port_turn
out = io.StringIO()
with port_turn(), contextlib.redirect_stdout(out):
    quiet = discover(0.2, quiet=True)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("", 59188))
        try:
            discover(0.2)
        except OSError as exc:
            failure = type(exc).__name__
report({"quiet": quiet, "failure": failure, "printed": out.getvalue()})
""")
    assert got == {"quiet": None, "failure": "OSError", "printed": ""}


@pytest.mark.parametrize("timeout,error", [
    pytest.param(None, TypeError, id="none-would-wait-forever"),
    pytest.param("10", TypeError, id="text"),
    pytest.param(True, TypeError, id="bool"),
    pytest.param(0, ValueError, id="zero"),
    pytest.param(-1.0, ValueError, id="negative"),
    pytest.param(float("inf"), ValueError, id="infinite"),
    pytest.param(float("nan"), ValueError, id="nan"),
])
def test_a_timeout_that_would_not_end_is_refused(timeout, error):
    from korvax_kit import discover
    with pytest.raises(error, match=r"discover\(\)"):
        discover(timeout)


# --- python -m korvax_kit discover ----------------------------------------------------

def _cli(*args, payload=None):
    """Run the command in turn at UDP 59188, feeding `payload` while it listens."""
    cmd = [sys.executable, "-m", "korvax_kit", *args]
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    with port_turn(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, encoding="utf-8")
        try:
            while payload is not None and proc.poll() is None:
                try:
                    sender.sendto(payload, ("127.0.0.1", 59188))
                except OSError:
                    pass  # nobody listening yet
                try:
                    proc.wait(0.05)
                except subprocess.TimeoutExpired:
                    pass
            out, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
    return proc.returncode, out, err


ANNOUNCEMENT = obj(cid="C1", LAN="127.0.0.1")


@pytest.mark.parametrize("args,payload,code,out", [
    pytest.param(["discover"], ANNOUNCEMENT, 0,
                 PROGRESS + ["设备IP地址: 127.0.0.1", "设备ID编码: KXDV7R2M450C1"], id="text"),
    pytest.param(["discover", "--json"], ANNOUNCEMENT, 0,
                 ['{"ip": "127.0.0.1", "id": "KXDV7R2M450C1"}'], id="json"),
    pytest.param(["discover", "--timeout", "0.3"], None, 1, PROGRESS + [TIMEOUT],
                 id="text-no-box"),
    pytest.param(["discover", "--json", "--timeout", "0.3"], None, 1, ["null"],
                 id="json-no-box"),
    pytest.param(["discover", "--json"], b"[1]", 1, ["null"], id="json-unreadable"),
    pytest.param(["discover"], b"[1]", 1, PROGRESS + [READ_ERROR], id="text-unreadable"),
])
def test_cli(args, payload, code, out):
    got = _cli(*args, payload=payload)
    assert got[:2] == (code, "\n".join(out) + "\n"), got[2]


@pytest.mark.parametrize("args", [["discover", "--timeout", "0"], ["nothing"], []])
def test_cli_refuses_usage_errors(args):
    code, out, err = _cli(*args)
    assert code == 2 and out == "" and "usage:" in err
