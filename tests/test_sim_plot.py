"""korvax-sim plot: a recording replayed through the pointer model and drawn."""

import json
import os
import pathlib
import socket
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from korvax_sim import SimulatedBox
from korvax_sim.plot import RecordError, retrace, svg
from korvax_sim.record import read

LOOPBACK = "127.0.0.1"
SVG = "{http://www.w3.org/2000/svg}"


def recorded(tmp_path, datagrams, events):
    """A record file of datagrams (events of them decode), and the box's final state."""
    path = tmp_path / "session.jsonl"
    with SimulatedBox(LOOPBACK, 0, announce=False, record=path) as box, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for d in datagrams:
            s.sendto(d, box.address)
        box.expect(events)
    return path, box.state


# Eight commands and one malformed datagram.
SESSION = [b"KX-LNK=mouse:move,100,0", b"KX-LNK=mouse:leftclick",
           b"KX-LNK=mouse:absmove,1,1, 4, 4", b"KX-LNK=mouse:move,-1000,5",
           b"KX-LNK=mouse:rightclick", b"KX-LNK=key:down,65", b"KX-LNK=key:press,",
           b"KX-LNK=key:string,<b>&\x1b", b"KX-LNK=key:up,65"]


def test_replay_agrees_with_the_box(tmp_path):
    path, state = recorded(tmp_path, SESSION, 8)
    r = retrace(path.read_text("utf-8").splitlines())
    assert r.final == state
    assert r.path == [(960, 540, False), (1060, 540, False), (480, 270, True), (0, 275, False)]
    assert r.marks == [("leftclick", 1060, 540), ("rightclick", 0, 275), ("down", 0, 275)]
    assert r.keys == ["down 65 (code)", "up 65 (code)"] and r.final.malformed == 1


def test_svg_is_well_formed_and_escapes_text(tmp_path):
    path, _ = recorded(tmp_path, SESSION, 8)
    picture = svg(retrace(path.read_text("utf-8").splitlines()), title="<t>")
    root = ET.fromstring(picture)  # well formed, whatever was typed
    lines = root.findall(f".//{SVG}polyline")
    assert [line.get("points") for line in lines] == ["960,540 1060,540", "1060,540 480,270",
                                                      "480,270 0,275"]
    assert "stroke-dasharray" in lines[1].attrib and "stroke-dasharray" not in lines[0].attrib
    captions = [t.text for t in root.findall(f"{SVG}text")]  # under the picture
    assert captions[0].startswith("<t>: 1920 x 1080 virtual screen")
    assert r"typed: '<b>&\x1b' (5 characters)" in captions
    assert "\x1b" not in picture


def test_screen_given_to_the_plot():
    lines = [json.dumps({"text": "KX-LNK=mouse:absmove,1,1, 2, 2"})]
    assert retrace(lines, (100, 50)).final.pointer == (50, 25)


@pytest.mark.parametrize("line, message", [
    ("not json", "line 1: not JSON"),
    ("[1, 2]", "line 1: not a JSON object"),
    ('{"verb": "move"}', "line 1: no command text"),
    ('{"text": "KX-LNK=key:release,"}', "line 1: key:release takes exactly ,0"),
    ('{"text": "KX-LNK=key:down,\\ud800"}', "line 1: not UTF-8"),
    ("[" * 100_000, "line 1: JSON nested too deep"),
    ('{"text": "KX-LNK=mouse:leftclick", "x": ' + "[" * 100_000 + "]" * 100_000 + "}",
     "line 1: JSON nested too deep"),
], ids=["not-json", "not-an-object", "no-text", "malformed-text", "lone-surrogate",
        "nested-too-deep", "nested-too-deep-inside"])
def test_bad_record_lines(line, message):
    with pytest.raises(RecordError, match=message):
        retrace([line + "\n"])


def cmd(text):
    return json.dumps({"time": 1.0, "text": text}) + "\n"


def junk(reason="no KX-LNK= tag at the start"):
    return json.dumps({"time": 1.0, "malformed": "b'junk'", "reason": reason}) + "\n"


HEADER = json.dumps({"time": 1.0, "screen": [800, 600]}) + "\n"
TO_QUARTER = cmd("KX-LNK=mouse:absmove,1,1, 4, 4")


@pytest.mark.parametrize("lines, screen, drawn, pointer, warned", [
    ([HEADER, TO_QUARTER], None, (800, 600), (200, 150), None),
    ([TO_QUARTER], None, (1920, 1080), (480, 270), None),
    ([TO_QUARTER], (100, 40), (100, 40), (25, 10), None),
    ([HEADER, TO_QUARTER], (800, 600), (800, 600), (200, 150), None),
    ([HEADER, TO_QUARTER], (1920, 1080), (1920, 1080), (480, 270), "made on a 800x600 screen"),
], ids=["from-the-header", "no-header", "given", "given-agrees", "given-disagrees"])
def test_screen_of_the_record(lines, screen, drawn, pointer, warned):
    r = retrace(lines, screen)
    assert (r.screen, r.final.pointer) == (drawn, pointer)
    assert [w for w in r.warnings if warned and warned in w] == r.warnings
    assert bool(r.warnings) == bool(warned)


@pytest.mark.parametrize("header", ['{"time": 1, "screen": [0, 5]}', '{"screen": "800x600"}',
                                    '{"screen": [800]}'], ids=["zero", "text", "one-number"])
def test_bad_header(header):
    with pytest.raises(RecordError, match="line 1: the header's screen is not"):
        retrace([header + "\n", TO_QUARTER])


def test_a_last_line_cut_off_is_left_out_with_a_warning():
    cut = cmd("KX-LNK=mouse:leftclick")[:25]
    r = retrace([HEADER, TO_QUARTER, cut])
    assert r.final.total == 1 and r.screen == (800, 600)
    assert r.warnings == ["line 3 was cut off (25 characters, no end of line): left out"]
    # Cut anywhere else, or whole but wrong, it is an error as before.
    with pytest.raises(RecordError, match="line 2: not JSON"):
        retrace([HEADER, cut + "\n", TO_QUARTER])
    assert retrace([TO_QUARTER.rstrip("\n")]).warnings == []  # whole, only its end of line lost


GAP = json.dumps({"time": 1.5, "gap": 3}) + "\n"


@pytest.mark.parametrize("lines, pointer, warned", [
    ([HEADER, TO_QUARTER, HEADER, cmd("KX-LNK=mouse:move,1,0")], (201, 150), []),
    ([HEADER, TO_QUARTER, GAP, cmd("KX-LNK=mouse:move,1,0")], (201, 150),
     ["line 3: 3 lines missing here (the box's record could not keep up): what follows may "
      "not be what the box held"]),
], ids=["appended-run", "gap"])
def test_headers_and_gaps_on_any_line(lines, pointer, warned):
    # Runs appended to one record file put a header where each starts.
    r = retrace(lines)
    assert r.final.pointer == pointer and r.warnings == warned
    assert r.gaps == (3 if warned else 0)


def test_a_gap_stops_a_reader_that_asks(tmp_path):
    with pytest.raises(RecordError, match="line 2: 3 lines missing here"):
        list(read([HEADER, GAP], across_gaps=False))


@pytest.mark.parametrize("lines, title, texts", [
    ([cmd("KX-LNK=key:down,<&>")], "", ["<&>"]),
    ([cmd("KX-LNK=key:down,a\ufffeb\uffff")], "", ["a\\ufffeb\\uffff"]),
    ([cmd("KX-LNK=key:string,x\uffff")], "", []),
    ([], "t\ufffe\uffff<", []),
], ids=["markup-in-a-key", "non-characters-in-a-key", "non-character-typed",
        "non-characters-in-the-title"])
def test_svg_is_well_formed_whatever_the_text(lines, title, texts):
    picture = svg(retrace(lines), title=title)
    root = ET.fromstring(picture)  # a parser refuses U+FFFE and U+FFFF even as references
    labels = [t.text for t in root.iter(f"{SVG}text") if t.get("font-family") == "monospace"]
    assert labels == texts
    assert "\ufffe" not in picture and "\uffff" not in picture


def test_a_screen_too_large_to_draw_is_an_error():
    r = retrace([json.dumps({"time": 1, "screen": [10**400, 1080]}) + "\n"])
    with pytest.raises(RecordError, match=r"a screen of 100000\.\.\. \(401 digits\) x 1080 is "
                       "too large to draw"):
        svg(r)
    assert ET.fromstring(svg(retrace([], (2**31, 1)))).tag == f"{SVG}svg"  # the largest drawn


SHOW = [HEADER, cmd("KX-LNK=mouse:move,-300,-200"), cmd("KX-LNK=mouse:leftclick"),
        cmd("KX-LNK=key:down,65"), cmd("KX-LNK=key:press,a"), cmd("KX-LNK=mouse:rightclick"),
        cmd("KX-LNK=mouse:leftdown"), cmd("KX-LNK=mouse:move,100,0"),
        cmd("KX-LNK=mouse:move,0,100"), cmd("KX-LNK=mouse:leftup"),
        cmd("KX-LNK=mouse:move,50,50"), cmd("KX-LNK=system:reboot"), cmd("KX-LNK=factory"),
        junk(), junk(), junk(), junk("key:press needs a key"),
        cmd("KX-LNK=key:string," + "x" * 300 + "THE END")]


def test_svg_shows_what_happened():
    r = retrace(SHOW)
    root = ET.fromstring(svg(r))
    lines = {line.get("points"): line.get("stroke") for line in root.iter(f"{SVG}polyline")}
    # The drag between leftdown and leftup, apart from the moves before and after.
    assert lines == {"400,300 100,100": "#6366f1", "100,100 200,100 200,200": "#dc2626",
                     "200,200 250,250": "#6366f1"}
    texts = [t.text for t in root.iter(f"{SVG}text")]
    assert texts[:4] == ["65", "a", "reboot", "factory reset"]  # keys by name
    # The four marks at (100, 100), a click, two keys and a right click: four places.
    at = [(float(e.get("cx", e.get("x", 0))), float(e.get("cy", e.get("y", 0))))
          for e in root.iter() if e.tag in (f"{SVG}circle", f"{SVG}rect")
          and (e.findtext(f"{SVG}title") or "").endswith("at 100, 100")]
    assert len(at) == len(set(at)) == 5  # with the leftdown, at the same spot
    assert len([e for e in root.iter(f"{SVG}polygon")]) == 2
    caption = texts[4:]
    assert "refused: no KX-LNK= tag at the start x3, key:press needs a key" in caption
    assert any(t.startswith("typed: ...") and "THE END' (307 characters)" in t for t in caption)
    assert any("reboots: 1, factory resets: 1" in t for t in caption)


def test_plot_command_warns(tmp_path):
    record = tmp_path / "cut.jsonl"
    record.write_text(HEADER + TO_QUARTER + '{"time": 2, "te', "utf-8")
    proc = plot(str(record), "--screen", "1920x1080")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines() == [
        f"korvax-sim plot: warning: {str(record)!r}, the record was made on a 800x600 screen; "
        "drawn on the 1920x1080 given",
        f"korvax-sim plot: warning: {str(record)!r}, line 3 was cut off (15 characters, no end "
        "of line): left out"]


def plot(*args):
    return subprocess.run([sys.executable, "-m", "korvax_sim", "plot", *args],
                          capture_output=True, text=True, timeout=60)


def test_plot_command(tmp_path):
    path, _ = recorded(tmp_path, SESSION[:3], 3)
    proc = plot(str(path), "-o", str(tmp_path / "trail.svg"), "--screen", "800x600")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"korvax-sim plot: wrote {tmp_path / 'trail.svg'}\n"
    assert ET.parse(tmp_path / "trail.svg").getroot().tag == f"{SVG}svg"
    assert plot(str(path)).returncode == 0 and (tmp_path / "session.svg").exists()


@pytest.mark.parametrize("args, message", [
    (["{tmp}/none.jsonl"], "argument RECORD: cannot read"),
    (["{tmp}/bad.jsonl"], "argument RECORD: '{tmp}/bad.jsonl', line 2: not JSON"),
    (["{tmp}/good.jsonl", "-o", "{tmp}/missing/x.svg"], "argument --output: cannot write"),
    (["{tmp}/good.jsonl", "--screen", "0x0"], "argument --screen"),
    (["{tmp}/deep.jsonl"], "argument RECORD: '{tmp}/deep.jsonl', line 1: JSON nested too deep"),
    (["{tmp}/huge.jsonl"], "argument RECORD: '{tmp}/huge.jsonl', a screen of 100000... (401 "
                           "digits) x 1080 is too large to draw"),
    ([], "the following arguments are required: RECORD"),
], ids=["missing-record", "bad-line", "unwritable-output", "bad-screen", "deep-json",
        "huge-screen", "no-record"])
def test_plot_errors(tmp_path, args, message):
    (tmp_path / "bad.jsonl").write_text('{"text": "KX-LNK=mouse:leftclick"}\n{\n', "utf-8")
    (tmp_path / "good.jsonl").write_text('{"text": "KX-LNK=mouse:leftclick"}\n', "utf-8")
    (tmp_path / "deep.jsonl").write_text("[" * 100_000 + "\n", "utf-8")
    (tmp_path / "huge.jsonl").write_text(json.dumps({"screen": [10**400, 1080]}) + "\n", "utf-8")
    proc = plot(*[a.replace("{tmp}", str(tmp_path)) for a in args])
    assert proc.returncode == 2
    last = proc.stderr.splitlines()[-1]
    assert last.startswith("korvax-sim plot: error: " + message.replace("{tmp}", str(tmp_path)))
    assert "Traceback" not in proc.stderr


def test_readme_picture_is_what_the_example_draws(tmp_path):
    root = pathlib.Path(__file__).resolve().parent.parent
    example = root / "examples" / "trail.py"
    if not example.exists():
        pytest.skip("examples/ are not in this copy")
    out = tmp_path / "trail.svg"
    proc = subprocess.run([sys.executable, str(example), str(out)], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=str(root)))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert out.read_text("utf-8") == (root / "docs" / "trail.svg").read_text("utf-8")
