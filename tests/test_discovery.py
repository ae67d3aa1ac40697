"""Discovery at import: what is printed and what korvaxcfg keeps, per outcome.

Each case imports KORVAX in a fresh interpreter (the port is fixed, so one
at a time), fed from 127.0.0.1 with the payload under test.
"""

import json
import sys

import pytest

PROGRESS = ["设备初始化...", "请您耐心等待5到10秒..."]
READ_ERROR = "设备读取错误."
TIMEOUT = "错误: 设备信息获取失败，请检查网络连接或接口."
BASE = ["server_address"]
RECEIVED = BASE + ["data", "address"]
PARSED = RECEIVED + ["message"]
ALL = PARSED + ["cid", "lan", "KXIP", "ID", "UUID"]


def discover(fresh, payload=None, **options):
    return fresh(f"report(child.discovery({payload!r}, **{options!r}))")


def obj(**fields):
    return json.dumps(fields, ensure_ascii=False).encode()


def unparsable(port, text):
    return f"无法解析来自 ('127.0.0.1', {port}) 的数据: {text}"


# payload, names bound after sock, the lines after the progress lines (a
# callable of the sender's port where the line shows it).
ROWS = [
    pytest.param(obj(cid="A1", LAN="192.168.1.50"), ALL,
                 ["设备IP地址: 192.168.1.50", "设备ID编码: KXDV7R2M450A1"], id="valid"),
    pytest.param(b"{}", ALL, ["设备IP地址: N/A", "设备ID编码: KXDV7R2M450N/A"], id="empty-object"),
    pytest.param(obj(cid="设备", LAN="10.0.0.9", extra=[1]), ALL,
                 ["设备IP地址: 10.0.0.9", "设备ID编码: KXDV7R2M450设备"],
                 id="chinese-cid-extra-key"),
    pytest.param(obj(cid="A1", LAN=42), ALL, ["设备IP地址: 42", "设备ID编码: KXDV7R2M450A1"],
                 id="lan-number"),
    pytest.param(obj(cid="A1", LAN=None), ALL, ["设备IP地址: None", "设备ID编码: KXDV7R2M450A1"],
                 id="lan-null"),
    pytest.param(obj(cid="A1", LAN=True), ALL, ["设备IP地址: True", "设备ID编码: KXDV7R2M450A1"],
                 id="lan-true"),
    pytest.param(b"hello", RECEIVED, lambda port: [unparsable(port, "hello")], id="not-json"),
    pytest.param(b"", RECEIVED, lambda port: [unparsable(port, "")], id="empty-payload"),
    pytest.param(b'{"cid": "A1"', RECEIVED, lambda port: [unparsable(port, '{"cid": "A1"')],
                 id="json-cut-short"),
    pytest.param(b'{"cid": "A1", "LAN": "x"}\xff', RECEIVED, [READ_ERROR], id="invalid-utf8"),
    pytest.param(b"\xe8\xae", RECEIVED, [READ_ERROR], id="truncated-utf8"),
    pytest.param(b"[1, 2]", PARSED, [READ_ERROR], id="json-list"),
    pytest.param(b'"text"', PARSED, [READ_ERROR], id="json-string"),
    pytest.param(b"5", PARSED, [READ_ERROR], id="json-number"),
    pytest.param(obj(cid=5, LAN="x"), PARSED + ["cid", "lan", "KXIP"], [READ_ERROR],
                 id="cid-number"),
    pytest.param(obj(cid=None), PARSED + ["cid", "lan", "KXIP"], [READ_ERROR], id="cid-null"),
    pytest.param(obj(cid=["A"], LAN="x"), PARSED + ["cid", "lan", "KXIP"], [READ_ERROR],
                 id="cid-list"),
]


@pytest.mark.parametrize("payload,names,after", ROWS)
def test_outcome_rows(fresh, payload, names, after):
    got = discover(fresh, payload)
    assert got["failure"] is None
    if callable(after):
        after = after(got["sender-port"])
    assert got["lines"] == PROGRESS + after
    assert got["names"] == ["sock"] + names
    assert got["sock-closed"] is True
    values = got["values"]
    assert values["server_address"] == ("", 59188)
    assert values["data"] == payload
    assert values["address"] == ("127.0.0.1", got["sender-port"])
    if "message" in names:
        assert values["message"] == json.loads(payload)
    if "cid" in names:
        message = json.loads(payload)
        assert values["cid"] == message.get("cid", "N/A")
        assert values["lan"] == message.get("LAN", "N/A")
        assert got["kxip-is-lan"]
    if "ID" in names:
        assert values["ID"] == "KXDV7R2M450" + values["cid"]
        assert got["uuid-is-id"]


def test_oversize_datagram_is_read_to_4096_bytes(fresh):
    payload = obj(cid="A1", LAN="x" * 5000)
    got = discover(fresh, payload)
    assert got["failure"] is None
    if sys.platform == "win32":
        # Windows reports the cut as an error of the socket layer.
        assert got["lines"] == PROGRESS + [READ_ERROR]
        assert got["names"] == ["sock"] + BASE
    else:
        head = payload[:4096]
        assert got["values"]["data"] == head
        assert got["lines"] == PROGRESS + [unparsable(got["sender-port"], head.decode())]


# Anyone on the LAN can send the announcement: what reaches the terminal has
# its control characters written out, what is stored stays as it came.
@pytest.mark.parametrize("payload,after", [
    pytest.param(obj(cid="\x1b[2J", LAN="\x1b]0;pwned\x07你好"),
                 ["设备IP地址: \\x1b]0;pwned\\x07你好", "设备ID编码: KXDV7R2M450\\x1b[2J"],
                 id="announcement"),
    pytest.param(obj(cid="A\x7f\x9b\x80\x9f\xa0", LAN="1\r\n2\t3\x00"),
                 ["设备IP地址: 1\\x0d\\x0a2\\x093\\x00",
                  "设备ID编码: KXDV7R2M450A\\x7f\\x9b\\x80\\x9f\xa0"],
                 id="del-c1-c0"),
    pytest.param("oops\x1b[31m\n红".encode(),
                 lambda port: [unparsable(port, "oops\\x1b[31m\\x0a红")],
                 id="unparsable"),
    # A stdout with surrogateescape (the C and C.UTF-8 locales) would write
    # U+DC9B as a raw 0x9B byte, an 8-bit CSI.
    pytest.param(json.dumps({"cid": "A1", "LAN": "x\udc9b2J\ud800"}).encode(),
                 ["设备IP地址: x\\udc9b2J\\ud800", "设备ID编码: KXDV7R2M450A1"],
                 id="lone-surrogates"),
    pytest.param(obj(cid="\u202eA\u2066B\u2069", LAN="1\u200b2\u200d3\u2028\u2029\ufeff\u061c"),
                 ["设备IP地址: 1\\u200b2\\u200d3\\u2028\\u2029\\ufeff\\u061c",
                  "设备ID编码: KXDV7R2M450\\u202eA\\u2066B\\u2069"],
                 id="bidi-and-invisible"),
])
def test_network_text_is_printed_with_controls_escaped(fresh, payload, after):
    got = discover(fresh, payload)
    if callable(after):
        after = after(got["sender-port"])
    assert got["lines"] == PROGRESS + after
    assert got["values"]["data"] == payload
    if "KXIP" in got["values"]:
        message = json.loads(payload)
        assert (got["values"]["KXIP"], got["values"]["ID"]) == (
            message["LAN"], "KXDV7R2M450" + message["cid"])


# The import's lines and the simulated box's escape the same characters: every
# edge of every escaped range, each side, and all of Latin-1 (apart, so that
# JSON does not join two surrogates into one character).
_EDGES = [0x061C, 0x180E, 0x200B, 0x200F, 0x2028, 0x202E, 0x2060, 0x206F, 0x3164, 0xD800,
          0xDBFF, 0xDC00, 0xDFFF, 0xFEFF, 0xFFF9, 0xFFFB, 0xE0000, 0xE007F]
_SAMPLE = ".".join(map(chr, sorted({*range(0x100), *(e + d for e in _EDGES for d in (-1, 0, 1)),
                                   0x4F60, 0x1F600, 0x10FFFF})))


def test_import_escapes_what_the_simulated_box_escapes(fresh):
    from korvax_sim.safe import clean

    got = discover(fresh, json.dumps({"cid": "A1", "LAN": _SAMPLE}).encode())
    assert got["lines"][len(PROGRESS)] == "设备IP地址: " + clean(_SAMPLE)
    assert got["values"]["KXIP"] == _SAMPLE


def test_no_box_waits_ten_seconds_then_reports_and_succeeds(fresh):
    got = fresh("""
import time
start = time.monotonic()
result = child.discovery(feed=False)
result["waited"] = time.monotonic() - start
report(result)
""")
    assert got["failure"] is None
    assert got["lines"] == PROGRESS + [TIMEOUT]
    assert got["names"] == ["sock"] + BASE
    assert got["sock-closed"] is True
    assert 9.5 <= got["waited"] < 15


def test_port_taken_fails_silently_and_a_retry_runs_everything_again(fresh):
    got = fresh("""
import socket
blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
blocker.bind(("", 59188))
first = child.discovery()
blocker.close()
report({"first": first, "retry": child.discovery()})
""")
    first = got["first"]
    assert first["failure"][0] == "OSError"
    assert (first["lines"], first["init-entries"], first["left-behind"]) == ([], 1, False)
    retry = got["retry"]
    assert retry["failure"] is None
    assert retry["lines"] == PROGRESS + ["设备IP地址: 127.0.0.1", "设备ID编码: KXDV7R2M450T1"]


INTERRUPTED = """
import io, socket as real
closes = []
class Closing(real.socket):
    def close(self):
        closes.append(self.getsockname()[1])
        super().close()
    def recvfrom(self, size):
        # The test interrupts once this line is out: the receive is next.
        if not closes:
            sys.stdout.write("@@receiving@@\\n")
            sys.stdout.flush()
        return super().recvfrom(size)
real.socket = Closing
try:
    import KORVAX
    first = None
    child.note_foreign(KORVAX, fed=False)  # returned without the interrupt: who answered?
except KeyboardInterrupt as e:
    first = (type(e).__name__, child._entries(e.__traceback__).count("init KORVAX"),
             "KORVAX" in sys.modules)
report({"first": first, "closes": list(closes), "retry": child.discovery()})
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child is POSIX")
def test_interrupt_while_waiting_fails_the_import_closes_and_retries():
    import ast
    import os
    import signal
    import subprocess

    import conftest
    proc = subprocess.Popen([sys.executable, "-u", "-c", conftest._PRELUDE + INTERRUPTED],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            encoding="utf-8", env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    try:
        seen = [proc.stdout.readline().rstrip("\n") for _ in PROGRESS]
        # Wherever the signal lands from here on (our recvfrom or the receive
        # itself), the import fails with KeyboardInterrupt.
        assert proc.stdout.readline() == "@@receiving@@\n"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    conftest.skip_if_foreign(conftest.foreign_in(out))
    assert seen == PROGRESS
    marks = [line for line in out.splitlines() if line.startswith(conftest._MARK)]
    assert len(marks) == 1, out + err
    got = ast.literal_eval(marks[0][len(conftest._MARK):])
    assert got["first"] == ("KeyboardInterrupt", 1, False)
    assert got["closes"] == [59188]  # closed by the discovery, not left to the collector
    assert got["retry"]["lines"] == PROGRESS + ["设备IP地址: 127.0.0.1",
                                                "设备ID编码: KXDV7R2M450T1"]


# The socket and json operations the discovery uses, in their order, read from
# the module globals at the moment of use; faults of each reported as its row.
STAND_IN = """
import json, socket
calls = []
fake = child.StandIn(socket, socket=child.fake_socket_class(calls, {recvfrom}, {close}))
result = child.discovery(feed=False, fakes={{"socket": fake}})
result.pop("values", None)
report({{"result": result, "calls": calls, "reads": fake.reads}})
"""

PREPARE = [("socket", (2, 2)), ("setsockopt", (1, 6, 1)), ("bind", (("", 59188),)),
           ("settimeout", (10,)), ("recvfrom", (4096,))]


@pytest.mark.parametrize("recvfrom,close,lines,names,failure,matched", [
    pytest.param('(b\'{"cid": "Z"}\', ("h", 1))', None,
                 ["设备IP地址: N/A", "设备ID编码: KXDV7R2M450Z"],
                 ALL, None, False, id="answer"),
    pytest.param("socket.timeout('timed out')", None, [TIMEOUT], BASE, None, True, id="timeout"),
    pytest.param("ConnectionResetError(104, 'reset')", None, [READ_ERROR], BASE, None, True,
                 id="socket-error"),
    pytest.param("(b'{}',)", None, [READ_ERROR], BASE, None, True, id="not-a-pair"),
    pytest.param("iter([b'{}', ('h', 1), 'more'])", None, [READ_ERROR], BASE, None, True,
                 id="too-many"),
    pytest.param("KeyboardInterrupt()", None, [], None, "KeyboardInterrupt", True,
                 id="interrupt"),
    pytest.param("(b'{}', ('h', 1))", "OSError(9, 'bad close')", ["设备IP地址: N/A",
                 "设备ID编码: KXDV7R2M450N/A"], None, "OSError", False, id="close-fails"),
])
def test_socket_operations_in_order_and_their_faults(fresh, recvfrom, close, lines, names,
                                                      failure, matched):
    got = fresh(STAND_IN.format(recvfrom=recvfrom, close=close))
    result = got["result"]
    assert got["calls"] == PREPARE + [("close", ())]
    assert result["lines"] == PROGRESS + lines
    reads = ["socket", "AF_INET", "SOCK_DGRAM", "SOL_SOCKET", "SO_BROADCAST"]
    if matched:
        reads.append("timeout")  # read only when an exception is being matched
    assert got["reads"] == reads
    if failure is None:
        assert result["failure"] is None
        assert result["names"] == ["sock"] + names
    else:
        assert result["failure"][0] == failure
        assert (result["init-entries"], result["left-behind"]) == (1, False)


@pytest.mark.parametrize("loads,line", [
    pytest.param("Sub", "unparsable", id="decode-error-subclass"),
    pytest.param("ValueError", READ_ERROR, id="other-value-error"),
])
def test_only_json_decode_errors_give_the_unparsable_line(fresh, loads, line):
    got = fresh(f"""
import json
class Sub(json.JSONDecodeError):
    pass
def loads(text):
    raise {loads}("no", text, 0) if {loads} is Sub else {loads}("no")
fake = child.StandIn(json, loads=loads)
report(child.discovery(b"{{}}", fakes={{"json": fake}}))
""")
    assert got["failure"] is None
    expected = unparsable(got["sender-port"], "{}") if line == "unparsable" else line
    assert got["lines"] == PROGRESS + [expected]
    assert got["names"] == ["sock"] + RECEIVED


def test_handler_sees_the_exception_and_e_never_remains(fresh):
    # The read-error line is printed while the exception is being handled, as
    # `except Exception as e` would; `e` is gone from the class afterwards,
    # and a print that fails there fails the import with the failure chained.
    # That failure is the print's own: its "init KORVAX" entry names the same
    # line whichever failure the handler had caught (each import is retried).
    got = fresh("""
import sys, builtins
seen = []
class Out:
    def write(self, text):
        if text.strip() == "设备读取错误.":
            seen.append(type(sys.exception()).__name__)
            raise RuntimeError("stdout broke")
    def flush(self):
        pass
sys.stdout = Out()
failures, lines = [], set()
for payload in (b"[1]", b"\\xff", b'{"cid": 5}'):
    try:
        child.import_korvax(payload=payload)
        failures.append(None)
    except RuntimeError as e:
        failures.append((str(e), type(e.__context__).__name__))
        tb = e.__traceback__
        while tb:
            if tb.tb_frame.f_code.co_name == "init KORVAX":
                lines.add((tb.tb_frame.f_code.co_filename, tb.tb_lineno))
            tb = tb.tb_next
sys.stdout = sys.__stdout__
report({"seen": seen, "failures": failures, "lines": len(lines), "left": "KORVAX" in sys.modules})
""")
    caught = ["AttributeError", "UnicodeDecodeError", "TypeError"]
    assert got == {"seen": caught, "failures": [("stdout broke", c) for c in caught],
                   "lines": 1, "left": False}


def test_e_is_not_left_in_the_class(fresh):
    got = discover(fresh, b"[1]")
    assert "e" not in got["names"]
    assert got["lines"] == PROGRESS + [READ_ERROR]


def test_prints_go_through_the_print_cached_at_import(fresh):
    got = fresh("""
import builtins, io, sys
lines = []
real = builtins.print
def spy(*args, **kwargs):
    lines.append(args)
builtins.print = spy
m = child.import_korvax()
builtins.print = real
report(lines)
""")
    assert got == [(line,) for line in PROGRESS] + [
        ("设备IP地址: 127.0.0.1",), ("设备ID编码: KXDV7R2M450T1",)]


def test_unparsable_line_decodes_with_ignore(fresh):
    # The payload's own decode is called as `data.decode("utf-8")` for the
    # JSON, then `data.decode("utf-8", errors="ignore")` for the line.
    got = fresh("""
import json, socket
calls = []
class Payload(bytes):
    def decode(self, *args, **kwargs):
        calls.append((args, kwargs))
        return super().decode(*args, **kwargs)
fake = child.StandIn(socket, socket=child.fake_socket_class(
    [], (Payload(b"not json"), ("10.0.0.9", 7))))
result = child.discovery(feed=False, fakes={"socket": fake})
report({"lines": result["lines"], "calls": calls})
""")
    assert got["calls"] == [(("utf-8",), {}), (("utf-8",), {"errors": "ignore"})]
    assert got["lines"] == PROGRESS + ["无法解析来自 ('10.0.0.9', 7) 的数据: not json"]
