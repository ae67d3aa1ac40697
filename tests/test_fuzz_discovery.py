"""Discovery under random announcements: bytes, JSON of every shape, objects
whose "cid" and "LAN" have random types, payloads over 4096 bytes.

Each example imports KORVAX in a fresh interpreter fed with the payload; the
lines it prints and the names it leaves in korvaxcfg must be the ones its
outcome row gives, with the network's text printed with its C0, DEL and C1
controls written as \\xNN, and the import succeeds.
"""

import json
import math
import sys

from hypothesis import given, settings
from hypothesis import strategies as st

import conftest

PROGRESS = ["设备初始化...", "请您耐心等待5到10秒..."]
READ_ERROR = "设备读取错误."
RECEIVED = ["server_address", "data", "address"]
PARSED = RECEIVED + ["message"]
LOOKED_UP = PARSED + ["cid", "lan", "KXIP"]
ALL = LOOKED_UP + ["ID", "UUID"]
RECEIVE_SIZE = 4096


# Written out: C0, DEL, C1 and the soft hyphen as \xNN; lone surrogates,
# bidirectional controls, zero-width, invisible and blank-looking format
# characters, the line and paragraph separators and the byte order mark as
# \uNNNN; the tag characters as \UNNNNNNNN.
FORMATS = {0x061C, 0x180E, *range(0x200B, 0x2010), *range(0x2028, 0x202F),
           *range(0x2060, 0x2070), 0x3164, *range(0xD800, 0xE000), 0xFEFF,
           *range(0xFFF9, 0xFFFC)}
TAGS = range(0xE0000, 0xE0080)


def printable(text):
    return "".join(f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f or ord(c) == 0xAD
                   else f"\\u{ord(c):04x}" if ord(c) in FORMATS
                   else f"\\U{ord(c):08x}" if ord(c) in TAGS else c for c in text)


def outcome(payload, port):
    """(lines after the progress lines, names after sock, parsed message)."""
    data = payload[:RECEIVE_SIZE]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return [READ_ERROR], RECEIVED, None
    try:
        message = json.loads(text)
    except json.JSONDecodeError:
        shown = data.decode("utf-8", errors="ignore")
        return [f"无法解析来自 ('127.0.0.1', {port}) 的数据: {shown}"], RECEIVED, None
    except Exception:  # nested deeper than the parser goes
        return [READ_ERROR], RECEIVED, None
    if not isinstance(message, dict):
        return [READ_ERROR], PARSED, message
    cid, lan = message.get("cid", "N/A"), message.get("LAN", "N/A")
    if not isinstance(cid, str):
        return [READ_ERROR], LOOKED_UP, message
    return ["设备IP地址: " + format(lan, ""), "设备ID编码: KXDV7R2M450" + cid], ALL, message


# --- payloads ----------------------------------------------------------------

controls = st.sampled_from([chr(c) for c in [*range(0x20), *range(0x7f, 0xa0)]])
network_text = st.lists(st.one_of(st.characters(), controls, st.sampled_from(
    ["\u2028", "\u2029", "\xa0", "你好", "\ud800", "\udfff", "\x1b[2J", "\udc9b", "\u202e",
     "\u2066", "\u200b", "\u200d", "\ufeff", "\u061c", "\u2060"])), max_size=12).map("".join)
scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.integers(-10**60, 10**60),
                    st.floats(), st.sampled_from([math.nan, math.inf, -math.inf, -0.0]),
                    network_text)
json_values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(network_text, inner, max_size=3)), max_leaves=6)


@st.composite
def announcement(draw):
    obj = {}
    for key in draw(st.permutations(["cid", "LAN", "extra"])):
        if draw(st.booleans()) or key != "extra":
            v = draw(st.one_of(network_text, network_text, json_values))
            if key == "extra" or draw(st.integers(0, 5)):
                obj[key] = v
    return obj


def encode(value, ascii_only, pad=0):
    if pad:
        value = dict(value, pad="填" * pad)
    text = json.dumps(value, ensure_ascii=ascii_only)
    # Lone surrogates written raw make the bytes invalid UTF-8, as they would be.
    return text.encode("utf-8", "surrogatepass")


nested = st.integers(1, 40) | st.integers(1800, 2040)
payloads = st.one_of(
    st.binary(max_size=40),
    network_text.map(lambda t: t.encode("utf-8", "surrogatepass")),
    st.builds(encode, json_values, st.booleans()),
    st.builds(encode, announcement(), st.booleans()),
    st.builds(encode, announcement(), st.booleans()),
    # Over 4096 bytes: the cut may fall inside a character or the JSON.
    st.builds(encode, announcement(), st.booleans(), st.integers(1300, 3000)),
    nested.map(lambda d: ("[" * d + "]" * d).encode()),
)

SNIPPET = """
got = child.discovery({payload!r})
got["values"] = {{k: repr(v) for k, v in got.get("values", {{}}).items()}}
report(got)
"""

EXAMPLES = 50


@settings(max_examples=EXAMPLES)
@given(payloads)
def test_random_announcements(payload):
    got = conftest._fresh(SNIPPET.format(payload=payload))
    assert got["failure"] is None
    port = got["sender-port"]
    if sys.platform == "win32" and len(payload) > RECEIVE_SIZE:
        # Windows reports a cut datagram as an error of the socket layer.
        assert got["lines"] == PROGRESS + [READ_ERROR]
        return
    after, names, message = outcome(payload, port)
    printed = "".join(printable(line) + "\n" for line in PROGRESS + after)
    assert got["lines"] == printed.splitlines()
    assert got["names"] == ["sock"] + names
    assert got["sock-closed"] is True
    values = got["values"]
    assert values["data"] == repr(payload[:RECEIVE_SIZE])
    assert values["address"] == repr(("127.0.0.1", port))
    if "message" in names:
        assert values["message"] == repr(message)
    if "cid" in names:
        assert (values["cid"], values["lan"]) == (repr(message.get("cid", "N/A")),
                                                 repr(message.get("LAN", "N/A")))
        assert got["kxip-is-lan"]
    if "ID" in names:
        assert values["ID"] == repr("KXDV7R2M450" + message.get("cid", "N/A"))
        assert got["uuid-is-id"]
