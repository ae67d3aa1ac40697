"""The live view: what it serves, to whom, and what a browser shows of it."""

import dataclasses
import http.client
import json
import os
import pathlib
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from korvax_sim import Snapshot
from korvax_sim.view import ViewServer

LOOPBACK = "127.0.0.1"
ROOT = pathlib.Path(__file__).resolve().parent.parent
SHOTS = ROOT / "build" / "view"


@pytest.fixture
def box(make_box):
    with make_box(view=0, screen=(800, 600)) as b:
        yield b


def get(box, path, host=None, method="GET"):
    host_ip, port = box.view.address
    conn = http.client.HTTPConnection(host_ip, port, timeout=30)
    try:
        conn.putrequest(method, path, skip_host=True)
        conn.putheader("Host", host if host is not None else f"{LOOPBACK}:{port}")
        conn.endheaders()
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        conn.close()


def send(box, *datagrams):
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for d in datagrams:
            s.sendto(d, box.address)


def test_state_has_the_snapshot_fields(box):
    send(box, b"KX-LNK=mouse:move,10,-5", b"KX-LNK=key:down,65", b"KX-LNK=key:down,a",
         b"KX-LNK=key:string,\x1b<b>", b"KX-LNK=mouse:leftdown", b"junk",
         b"KX-LNK=vidpid:set,1,2")
    box.expect(6)  # the refusal came before the last of them: it is in too
    status, headers, body = get(box, "/state")
    assert status == 200 and headers["Content-Type"] == "application/json"
    data = json.loads(body)
    fields = {f.name for f in dataclasses.fields(Snapshot)}
    assert set(data) == fields | {"total", "view", "malformed"}  # "malformed": the older name
    s = box.state
    assert data["pointer"] == list(s.pointer) == [410, 295]
    assert (data["keys"], data["buttons"], data["text"]) == ([65, "a"], ["left"], "\x1b<b>")
    assert (data["vid"], data["pid"], data["total"], data["malformed"]) == (1, 2, 6, 1)
    assert data["screen"] == [800, 600] and data["counts"]["down"] == 2
    view = data["view"]
    assert view["trail"] == [[400, 300, False], [410, 295, False]]
    assert view["marks"] == [["down", 410, 295, "65"], ["down", 410, 295, "a"],
                             ["leftdown", 410, 295, "left"]]
    assert view["refused"] == [["no KX-LNK= tag at the start", "b'junk'", 1]]
    assert [e[1:] for e in view["events"]][-2:] == [
        ["refused", "b'junk'", "no KX-LNK= tag at the start"],
        ["set", "b'KX-LNK=vidpid:set,1,2'", ""]]
    assert view["text_length"] == 4


def test_state_is_never_older_than_the_request(box):
    # However often /state is asked for, an answer shows what the box took
    # before the request: expect() then GET sees the command.
    for x in range(1, 6):
        send(box, f"KX-LNK=mouse:move,{x},0".encode())
        box.expect()
        assert json.loads(get(box, "/state")[2])["counts"]["move"] == x


def test_state_with_huge_values(box):
    big = "9" * 20  # the most digits the box takes
    send(box, f"KX-LNK=mouse:wheel,{big}".encode(), f"KX-LNK=key:down,{big}".encode())
    box.expect(2)
    data = json.loads(get(box, "/state")[2])
    assert data["wheel"] == int(big) and data["keys"] == [int(big)]


@pytest.mark.parametrize("host", [
    "evil.example:{port}", "localhost.evil.example:{port}", "127.0.0.1:1", "localhost",
    "127.0.0.2:{port}", "", "[::1]:{port}",
], ids=["other-name", "name-ending-like-ours", "other-port", "no-port", "other-address",
        "empty", "ipv6-loopback"])
def test_other_hosts_refused(box, host):
    for path in ("/", "/state", "/view.js"):
        status, _, body = get(box, path, host.format(port=box.view.address[1]))
        assert status == 403 and b"KX-LNK" not in body and b"pointer" not in body


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}"])
def test_own_names_answered(box, host):
    assert get(box, "/state", host.format(port=box.view.address[1]))[0] == 200


def test_nothing_changes_anything(box):
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        status = get(box, "/state", method=method)[0]
        assert status == 501, method
    assert get(box, "/nothing-here")[0] == 404
    assert get(box, "/../pyproject.toml")[0] == 404


def test_page_and_assets_come_from_the_package(box):
    status, headers, page = get(box, "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    assert headers["X-Content-Type-Options"] == "nosniff"
    for path in ("/", "/view.js", "/view.css"):
        body = get(box, path)[2].decode()
        # Only the page's own paths: no other origin, no protocol-relative URL.
        assert not re.search(r"(https?:)?//[a-z]", body.replace("http://www.w3.org/2000/svg", ""))
    assert [p for p in re.findall(r'(?:src|href)="([^"]+)"', page.decode())] == [
        "/view.css", "/view.js"]


def test_view_listens_on_loopback_only(box):
    assert box.view.address[0] == LOOPBACK
    assert box.view.url == f"http://127.0.0.1:{box.view.address[1]}/"


def test_view_bound_elsewhere_takes_address_literals_only(make_box):
    # Another loopback address stands for "elsewhere": nothing leaves the machine.
    try:
        b = make_box(view=0, view_bind="127.0.0.2").start()
    except OSError:
        pytest.skip("no 127.0.0.2 on this system")
    try:
        port = b.view.address[1]
        assert b.view.url == f"http://127.0.0.2:{port}/"
        assert get(b, "/state", f"127.0.0.2:{port}")[0] == 200
        assert get(b, "/state", f"{LOOPBACK}:{port}")[0] == 200
        assert get(b, "/state", f"192.0.2.7:{port}")[0] == 200
        assert get(b, "/state", f"evil.example:{port}")[0] == 403
    finally:
        b.close()


# --- a view that holds under hostile clients -------------------------------------

def _quiet_source(text="", trail=()):
    return lambda: (Snapshot(text=text), {"trail": list(trail), "marks": [], "events": [],
                                          "refused": [], "text_length": len(text)})


@pytest.fixture
def small_view():
    """A view on a fixed state that serves two connections at once."""
    made = []

    def make(text="", trail=(), **options):
        v = ViewServer(_quiet_source(text, trail), **{"connections": 2, **options})
        v.start()
        made.append(v)
        return v

    yield make
    for v in made:
        v.close()


def _connect(view):
    return socket.create_connection(view.address, timeout=30)


def _request(path="/state", port=0):
    return f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def _answer(conn):
    got = b""
    while chunk := conn.recv(65536):
        got += chunk
    return got


def _until(condition):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, "the view never got there"
        time.sleep(0.01)


def test_a_newcomer_beyond_the_bound_takes_the_place_of_the_oldest_silent_one(small_view):
    v = small_view(request_time=600)
    first, second = _connect(v), _connect(v)
    _until(lambda: v.connections == 2)
    with _connect(v) as third:
        third.sendall(_request(port=v.address[1]))
        assert _answer(third).startswith(b"HTTP/1.1 200 ")
    assert _answer(first) == b""  # closed to make room; the younger one stays
    assert v.connections <= 2 and v.turned_away == 1
    first.close()
    second.close()


def test_an_idle_connection_is_closed(small_view):
    v = small_view(request_time=0.2)
    with _connect(v) as c:
        assert _answer(c) == b""  # closed by the view, not by the 30 s of this side
    with _connect(v) as c:
        c.sendall(b"GET /state HT")  # half a request, then silence
        assert _answer(c) == b""


def test_a_request_sent_a_byte_at_a_time_is_closed(small_view):
    # Each byte comes well within the request time; the whole never does.
    v = small_view(request_time=0.3)
    with _connect(v) as c:
        c.sendall(_request(port=v.address[1])[:-2])
        closed = False
        for _ in range(6000):  # 60 s at most
            try:
                c.send(b"X")
            except OSError:
                closed = True
                break
            ready, _, _ = select.select([c], [], [], 0.01)
            if ready and c.recv(1) == b"":
                closed = True
                break
        assert closed


def _reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


LEAVERS = [
    ("before-asking", lambda c, port: None),
    ("mid-request", lambda c, port: c.sendall(_request(port=port)[:9])),
    ("after-asking", lambda c, port: c.sendall(_request(port=port))),
    ("mid-answer", lambda c, port: (c.sendall(_request(port=port)), c.recv(1))),
]


@pytest.mark.parametrize("leave", [c[1] for c in LEAVERS], ids=[c[0] for c in LEAVERS])
def test_a_client_that_leaves_is_no_traceback(small_view, capsys, leave):
    # An answer larger than the sockets' buffers, so that leaving after its
    # first byte cuts it.
    v = small_view(trail=[[1000, 1000, False]] * (1 << 20))
    c = _connect(v)
    leave(c, v.address[1])
    _reset(c)
    _until(lambda: v.handled == 1)
    assert capsys.readouterr().err == ""


def _ask(view, headers=(), path="/state", version="HTTP/1.1"):
    """The status of one request with these extra header lines (None: no answer)."""
    port = view.address[1]
    head = f"GET {path} {version}\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    with _connect(view) as c:
        c.sendall((head + "".join(f"{h}\r\n" for h in headers) + "\r\n").encode())
        got = _answer(c)
    return int(got.split(b" ")[1]) if got else None


OWN = "http://127.0.0.1:{port}"


@pytest.mark.parametrize("headers, status", [
    ([], 200),
    (["Sec-Fetch-Site: same-origin"], 200),
    (["Sec-Fetch-Site: none"], 200),  # the address typed into the browser
    (["Origin: " + OWN], 200),
    (["Origin: http://evil.example"], 403),
    (["Origin: null"], 403),
    (["Origin: http://127.0.0.1:1"], 403),
    (["Origin: " + OWN, "Sec-Fetch-Site: cross-site"], 403),
    (["Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"], 403),
    (["Sec-Fetch-Site: same-site"], 403),  # another port of this host is another origin
    (["Origin: " + OWN, "Origin: http://evil.example"], 400),
], ids=["plain", "same-origin", "typed", "own-origin", "other-origin", "null-origin",
        "other-port", "origin-and-site-disagree", "no-cors", "same-site", "two-origins"])
def test_requests_from_other_sites_are_refused(small_view, headers, status):
    v = small_view()
    port = v.address[1]
    assert _ask(v, [h.format(port=port) for h in headers]) == status


def test_refusals_do_not_use_the_answer_budget(small_view):
    from korvax_sim import view as view_module

    v = small_view(connections=8)
    port = v.address[1]
    for _ in range(5 * view_module.ACCEPT_BURST):
        assert _ask(v, ["Origin: http://evil.example"]) == 403
    assert (v.served, v.refused) == (0, 5 * view_module.ACCEPT_BURST)
    assert v._tokens >= view_module.ACCEPT_BURST - 1  # what the page still has, whole
    assert _ask(v, [f"Origin: http://127.0.0.1:{port}"]) == 200


def _filling(extra):
    """A header that makes the request's head HEAD_BYTES + extra bytes long, in all."""
    def make(port):
        from korvax_sim.view import HEAD_BYTES

        base = len(f"GET /state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
                   "\r\n")
        return ["X-Big: " + "a" * (HEAD_BYTES + extra - base - 9)]
    return make


@pytest.mark.parametrize("headers, status", [
    (lambda port: [f"X-{i}: {i}" for i in range(38)], 200),  # with Host and Connection: 40
    (lambda port: [f"X-{i}: {i}" for i in range(39)], 431),
    (_filling(0), 200),
    (_filling(1), 431),
    (lambda port: ["X-Bomb: " + "a" * 65000] * 97, None),  # cut off unread: reset, or 431
    (lambda port: ["no colon here"], 400),
    (lambda port: ["Content-Length: 5"], 400),
], ids=["most-lines", "one-line-too-many", "largest-head", "head-too-large", "header-bomb",
        "not-a-header", "a-body"])
def test_request_heads_are_bounded(small_view, headers, status):
    v = small_view()
    try:
        got = _ask(v, headers(v.address[1]))
    except ConnectionError:
        got = None
    if status is None:
        assert got in (None, 431)
        _until(lambda: v.connections == 0)  # the bomb's connection is gone, with its bytes
    else:
        assert got == status
    assert _ask(v) == 200  # and the next is served


def test_keep_alive_serves_one_request_after_another(small_view):
    v = small_view()
    conn = http.client.HTTPConnection(*v.address, timeout=30)
    try:
        for _ in range(3):
            conn.request("GET", "/state", headers={"Host": f"127.0.0.1:{v.address[1]}"})
            answer = conn.getresponse()
            assert answer.status == 200 and json.loads(answer.read())["text"] == ""
        assert v.handled == 0 and v.served == 3  # one connection for all three
    finally:
        conn.close()


class _Attack:
    """Eight slowloris sockets (a header byte each, in turn) and eight header bombs, in
    threads, until stopped."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._slowloris, daemon=True)]
        self.threads += [threading.Thread(target=self._bomb, daemon=True) for _ in range(8)]
        for t in self.threads:
            t.start()

    def _head(self):
        return f"GET /state HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n".encode()

    def _slowloris(self):
        socks = []
        while not self.stop.wait(0.05):
            # Refused or cut off (the page is closing): the next turn tries
            # again. A socket cut off is closed below, when its send fails.
            while len(socks) < 8:
                try:
                    s = socket.create_connection((LOOPBACK, self.port), timeout=5)
                except OSError:
                    break
                socks.append(s)
                try:
                    s.sendall(self._head())
                except OSError:
                    break
            if not socks:
                continue
            s = socks.pop(0)
            try:
                s.send(b"X")
                socks.append(s)
            except OSError:
                s.close()
        for s in socks:
            s.close()

    def _bomb(self):
        request = self._head() + (b"X-Bomb: " + b"a" * 65000 + b"\r\n") * 97 + b"\r\n"
        while not self.stop.is_set():
            try:
                with socket.create_connection((LOOPBACK, self.port), timeout=5) as s:
                    s.sendall(request)
                    while s.recv(65536):
                        pass
            except OSError:
                pass

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)


def test_polls_get_through_slowloris_and_header_bombs(box):
    attack = _Attack(box.view.address[1])
    try:
        send(box, b"KX-LNK=mouse:move,10,0")
        box.expect()
        statuses = []
        for _ in range(20):  # the page's polls, one after the other
            statuses.append(get(box, "/state?ints=text")[0])
    finally:
        attack.close()
    assert statuses == [200] * 20


_STARVED_CHILD = """
import json, os, resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 128), hard))
from korvax_sim.state import Snapshot
from korvax_sim.view import ViewServer
v = ViewServer(lambda: (Snapshot(), {}))
v.start()
held = []
while True:
    try:
        held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        break
os.close(held.pop())
c = socket.socket()  # the last descriptor: the view cannot accept it
c.settimeout(30)
c.connect(v.address)
before = os.times()
time.sleep(1)
after = os.times()
for fd in held:
    os.close(fd)
c.sendall(b"GET /state HTTP/1.0\\r\\nHost: 127.0.0.1:%d\\r\\n\\r\\n" % v.address[1])
answer = b""
while chunk := c.recv(65536):
    answer += chunk
print(json.dumps({"cpu": after.user + after.system - before.user - before.system,
                  "status": answer[:12].decode()}))
"""


@pytest.mark.skipif(sys.platform == "win32", reason="descriptor limits are POSIX")
def test_no_spin_when_accept_fails():
    # For a second the view cannot accept for want of descriptors; retrying at
    # once would burn that second on a core. Load only lowers what is measured.
    out = subprocess.run([sys.executable, "-c", _STARVED_CHILD], cwd=ROOT, capture_output=True,
                         text=True, timeout=120, check=True).stdout
    got = json.loads(out)
    assert got["cpu"] < 0.2
    assert got["status"] == "HTTP/1.1 200"  # served once descriptors are back


# --- in a real browser ----------------------------------------------------------

def _browser():
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        pytest.skip("chromium and chromium-driver are not installed (./dev setup installs them)")
    webdriver = pytest.importorskip("selenium.webdriver")
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,900", "--no-first-run", "--no-default-browser-check"):
        options.add_argument(arg)
    options.binary_location = shutil.which("chromium")
    # The browser is not ours to instrument: a sanitizer run's preloaded
    # runtimes stay out of its environment.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    service = webdriver.ChromeService(executable_path=shutil.which("chromedriver"), env=env)
    return webdriver.Chrome(options=options, service=service)


def _shown(driver, box):
    """The page's drawn pointer and held keys once it has drawn everything the box took."""
    from selenium.webdriver.support.ui import WebDriverWait

    s = box.state
    want = str(s.total + s.malformed)
    WebDriverWait(driver, 60).until(
        lambda d: d.find_element("tag name", "body").get_attribute("data-total") == want)
    p = driver.find_element("id", "pointer")
    return ((int(p.get_attribute("cx")), int(p.get_attribute("cy"))),
            driver.find_element("id", "keys").text, driver.find_element("id", "text").text)


def test_page_in_a_browser(kx, make_box):
    driver = _browser()
    try:
        with make_box(view=0) as b:
            driver.get(b.view.url)
            assert _shown(driver, b)[:2] == ((960, 540), "none")
            assert driver.find_element("id", "refused").text == "none"
            SHOTS.mkdir(parents=True, exist_ok=True)
            before = SHOTS / "before.png"
            driver.save_screenshot(str(before))
            kx.call("send_to_box", b.address, [
                ("S_Mouse", (-400, -200)), ("LeftClick", ()), ("S_Mouse", (300, 100)),
                ("B_Mouse", (1200, 700, 1920, 1080)), ("RightClick", ()), ("KeyDown", (65,)),
                ("KeyDown", ("x",)), ("KeyCode", ("<i>hello</i>",)), ("Wheel", (-3,)),
                ("VIDPID", (0x1234, 0x5678)), ("S_Mouse", (150, 150)), ("Middleclick", ()),
                ("KeyPress", ("",)), ("LeftDown", ())])
            # The refused datagram goes before the last command: once that is
            # in, so is the refusal, and the page's total can be known.
            b.expect(13)
            pointer, keys, text = _shown(driver, b)
            s = b.state
            assert pointer == s.pointer == (1350, 850)
            assert keys == "65 (code), x" and s.keys == {65, "x"}
            assert text == s.text == "<i>hello</i>"  # shown as text, not markup
            assert driver.find_element("id", "buttons").text == "left"
            assert driver.find_element("id", "malformed").text == "1"
            assert "needs a key" in driver.find_element("id", "refused").text
            assert len(driver.find_elements("css selector", "#marks circle")) == 4
            assert len(driver.find_elements("css selector", "#marks rect")) == 2
            after = SHOTS / "after.png"
            driver.save_screenshot(str(after))
    finally:
        driver.quit()
    assert before.stat().st_size > 1000 and after.stat().st_size > 1000
    assert before.read_bytes() != after.read_bytes()



def test_page_in_a_browser_under_slowloris_and_header_bombs(kx, make_box):
    driver = _browser()  # skips without a browser
    from selenium.webdriver.support.ui import WebDriverWait

    attack = None
    try:
        with make_box(view=0) as b:
            attack = _Attack(b.view.address[1])
            driver.get(b.view.url)
            kx.call("send_to_box", b.address, [("S_Mouse", (-400, -200)), ("KeyDown", (65,))])
            b.expect(2)
            assert _shown(driver, b)[:2] == ((560, 340), "65 (code)")
            polls = int(driver.find_element("tag name", "body").get_attribute("data-polls"))
            # Twenty more polls answered while the attack goes on.
            WebDriverWait(driver, 60).until(lambda d: int(d.find_element(
                "tag name", "body").get_attribute("data-polls")) >= polls + 20)
            assert driver.find_element("id", "status").text == "live"
    finally:
        if attack is not None:
            attack.close()
        driver.quit()


# What the page draws, from a source of the shape BoxState.view() gives: a
# pile of marks at one spot, a drag between two moves, a reboot and a factory
# reset, refusals grouped, the text's tail and integers no double holds.
TAIL = "".join(f"line {i}\n" for i in range(200))
PAGE_SNAPSHOT = Snapshot(
    buttons=frozenset({"left"}), keys=frozenset({65, "a"}), vid=2**60 + 1, pid=3,
    reboots=1, factory_resets=1, counts={"down": 2, "leftdown": 1}, malformed_count=26,
    pointer=(300, 300), screen=(800, 600), wheel=10**400, text=TAIL)
PAGE_VIEW = {
    "trail": [[100, 100, False], [200, 100, False], [200, 200, True], [300, 200, True],
              [300, 300, False]],
    "marks": [["down", 100, 100, "a"], ["press", 100, 100, "65"],
              ["leftdown", 100, 100, "left"], ["rightclick", 100, 100, "right"],
              ["reboot", 400, 300, ""], ["reset", 500, 300, ""]],
    "events": [[0.5, "down", "b'KX-LNK=key:down,a'", ""],
               [1.25, "refused", "b'junk'", "no KX-LNK= tag at the start"],
               [2.0, "string", "b'KX-LNK=key:string,<b>x</b>'", ""]],
    "refused": [["no KX-LNK= tag at the start", "b'junk'", 26]],
    "text_length": 100_000,
}


def test_state_for_the_page_has_exact_integers():
    v = ViewServer(lambda: (PAGE_SNAPSHOT, PAGE_VIEW))
    try:
        v.start()
        port = v.address[1]
        plain = json.loads(_get_body(port, "/state"))
        page = json.loads(_get_body(port, "/state?ints=text"))
    finally:
        v.close()
    assert (plain["vid"], plain["wheel"]) == (2**60 + 1, 10**400)  # what scripts get
    assert (page["vid"], page["pid"], page["wheel"]) == (str(2**60 + 1), 3, str(10**400))
    assert page["view"] == plain["view"] == {**json.loads(json.dumps(PAGE_VIEW)), "keys_held": 2}


@pytest.mark.parametrize("n, shown", [
    (2**53 - 1, 2**53 - 1), (-(2**53 - 1), -(2**53 - 1)), (2**53, str(2**53)),
    (-(2**53), str(-(2**53))), (True, True),
], ids=["largest-exact", "smallest-exact", "beyond", "beyond-below", "bool-stays"])
def test_ints_as_text_at_a_doubles_edge(n, shown):
    from korvax_sim.view import ints_as_text

    assert ints_as_text({"a": [n, (n,)]}) == {"a": [shown, [shown]]}


def test_state_is_bounded_whatever_was_held_and_typed():
    # 64 keys of 64 KB (the most held at once) and 1 MiB typed: what 80
    # datagrams leave in the box.
    from korvax_sim.view import KEYS_SHOWN, TEXT_SHOWN

    names = frozenset(f"{i:02}" + "k" * 65000 for i in range(64))
    typed = "\r\n" * (1 << 19)
    v = ViewServer(lambda: (Snapshot(keys=names | {7}, text=typed, text_length=len(typed)),
                            {"trail": [], "marks": [], "events": [], "refused": [],
                             "text_length": len(typed)}))
    try:
        v.start()
        body = _get_body(v.address[1], "/state")
    finally:
        v.close()
    assert len(body) < 512 << 10
    data = json.loads(body)
    keys = data["keys"]
    assert len(keys) == KEYS_SHOWN and data["view"]["keys_held"] == 65
    assert keys[0] == 7 and keys[1] == "00" + "k" * 38 + "... (65002 characters)"
    assert data["text"] == typed[-TEXT_SHOWN:] and data["text_length"] == len(typed)


def _get_body(port, path):
    with socket.create_connection((LOOPBACK, port), timeout=30) as c:
        c.sendall(f"GET {path} HTTP/1.0\r\nHost: {LOOPBACK}:{port}\r\n\r\n".encode())
        return _answer(c).partition(b"\r\n\r\n")[2]


def test_page_shows_what_happened():
    driver = _browser()  # skips without a browser
    from selenium.webdriver.support.ui import WebDriverWait

    v = ViewServer(lambda: (PAGE_SNAPSHOT, PAGE_VIEW))
    try:
        v.start()
        driver.get(v.url)
        WebDriverWait(driver, 60).until(
            lambda d: d.find_element("tag name", "body").get_attribute("data-total") == "29")
        text = {i: driver.find_element("id", i).text for i in ("vidpid", "wheel", "text-length")}
        assert text["vidpid"] == f"{2**60 + 1} (0x1000000000000001) / 3 (0x3)"
        assert text["wheel"] == "1" + "0" * 400
        assert text["text-length"] == f"100000 characters, the last {len(TAIL)} shown"
        marks = driver.execute_script("""
            return [...document.querySelectorAll('#marks g.mark')].map((g) => {
              const b = g.firstElementChild.getBoundingClientRect();
              const t = g.querySelector('text');
              return [g.dataset.verb, t ? t.textContent : '', b.x + b.width / 2,
                      b.y + b.height / 2, b.width];
            });""")
        assert [(m[0], m[1]) for m in marks] == [
            ("down", "a"), ("press", "65"), ("leftdown", ""), ("rightclick", ""),
            ("reboot", "reboot"), ("reset", "factory reset")]
        # The four at (100, 100): no two closer than half a mark's width.
        pile = marks[:4]
        for i, a in enumerate(pile):
            for b in pile[i + 1:]:
                assert (a[2] - b[2]) ** 2 + (a[3] - b[3]) ** 2 > (a[4] / 2) ** 2, (a, b)
        got = driver.execute_script("""
            const all = (q, f) => [...document.querySelectorAll(q)].map(f);
            const p = document.getElementById('text');
            return {
              drag: all('#trail polyline.drag', (e) => e.getAttribute('points')),
              move: all('#trail polyline.move', (e) => e.getAttribute('points')),
              pre: [p.scrollTop, p.clientHeight, p.scrollHeight],
              events: all('#events li', (e) => [...e.children].map((c) => c.textContent)),
              refused: all('#refused li', (e) => e.textContent),
            };""")
        assert got["drag"] == ["200,200 300,200"]
        assert got["move"] == ["100,100 200,100 200,200", "300,200 300,300"]
        top, height, full = got["pre"]
        assert full > height and top + height >= full - 1  # scrolled to its end
        assert got["events"] == [  # newest first, with time and the exact text
            ["2.000 s", "string", "b'KX-LNK=key:string,<b>x</b>'"],
            ["1.250 s", "refused", "b'junk'", "no KX-LNK= tag at the start"],
            ["0.500 s", "down", "b'KX-LNK=key:down,a'"]]
        assert got["refused"] == ["no KX-LNK= tag at the start: b'junk' \u00d726"]
        assert not driver.find_element("id", "drops-row").is_displayed()  # not counted here
        SHOTS.mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(str(SHOTS / "what-happened.png"))
        driver.execute_script("document.getElementById('events').scrollIntoView()")
        driver.save_screenshot(str(SHOTS / "events.png"))
    finally:
        driver.quit()
        v.close()


def test_page_shows_the_systems_drops_where_they_are_counted():
    driver = _browser()  # skips without a browser
    from selenium.webdriver.support.ui import WebDriverWait

    v = ViewServer(lambda: (PAGE_SNAPSHOT, {**PAGE_VIEW, "kernel_drops": 7}))
    try:
        v.start()
        driver.get(v.url)
        WebDriverWait(driver, 60).until(
            lambda d: d.find_element("tag name", "body").get_attribute("data-total") == "29")
        assert driver.find_element("id", "drops-row").is_displayed()
        assert driver.find_element("id", "drops-value").text == "7"
    finally:
        driver.quit()
        v.close()
