"""vesperline.remote against a small local HTTP server that plays vexa serve:
what the client sends, and that an answer the server should not give (cut
short, no JSON, missing or wrong fields and headers, too slow) raises the
package's errors, never a KeyError or a ValueError of a parse."""
import http.server
import json
import socket
import threading
import time
from datetime import timedelta

import pytest

import vesperline
import vesperline.remote

FRAME = bytes(range(48))  # 4x3 BGRA


class Index:
    """An integer that is no int, as NumPy's are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=(), length=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def handle_one(self, method):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        path = self.path.split("?")[0]
        self.server.requests.append((method, self.path, json.loads(body) if body else None))
        scripted = self.server.script.get(path)
        if scripted is not None:
            return scripted(self)
        if path == "/v1/instances":
            return self.answer(200, b'{"instances": [{"index": 0}]}')
        if path.endswith("/frame"):
            return self.answer(200, FRAME, [("X-Width", "4"), ("X-Height", "3")])
        if path.endswith("/display-id"):
            return self.answer(200, b'{"display": 3}')
        if path.endswith("/wait"):
            return self.answer(200, b'{"outcome": "changed", "elapsed_ms": 5, "captures": 2}')
        return self.answer(200, json.dumps({"sent": json.loads(body)}).encode())

    def do_GET(self):
        self.handle_one("GET")

    def do_POST(self):
        self.handle_one("POST")


@pytest.fixture
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.requests, httpd.script = [], {}
    httpd.url = f"http://127.0.0.1:{httpd.server_address[1]}"
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield httpd
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def remote(server):
    with vesperline.remote.connect(server.url, timeout=5) as connection:
        yield connection


def sent(server):
    return [body for method, path, body in server.requests if path.endswith("/input")]


def cut_short(handler):
    # Headers for 48 bytes, 5 of them, and the socket closed.
    handler.answer(200, FRAME[:5], [("X-Width", "4"), ("X-Height", "3")], length=48)
    handler.wfile.flush()
    handler.connection.shutdown(socket.SHUT_RDWR)
    handler.close_connection = True


FRAME_PATH, INPUT, WAIT, DISPLAY_ID = (
    "/v1/instances/0/frame", "/v1/instances/0/input", "/v1/instances/0/wait", "/v1/instances/0/display-id"
)


@pytest.mark.parametrize(
    "path, script, call, error",
    [
        (FRAME_PATH, lambda h: h.answer(200, FRAME), lambda r: r.capture(), vesperline.Rejected),
        (FRAME_PATH, lambda h: h.answer(200, FRAME, [("X-Width", "four"), ("X-Height", "3")]),
         lambda r: r.capture(), vesperline.Rejected),
        # -4 x -3 pixels of 4 bytes are 48 bytes too.
        (FRAME_PATH, lambda h: h.answer(200, FRAME, [("X-Width", "-4"), ("X-Height", "-3")]),
         lambda r: r.capture(), vesperline.Rejected),
        (FRAME_PATH, lambda h: h.answer(200, FRAME, [("X-Width", "5"), ("X-Height", "3")]),
         lambda r: r.capture(), vesperline.Rejected),
        (FRAME_PATH, lambda h: h.answer(200, FRAME, [("X-Width", "4"), ("X-Height", "3"), ("X-Frame-Width", "x")]),
         lambda r: r.capture(), vesperline.Rejected),
        (FRAME_PATH, cut_short, lambda r: r.capture(), vesperline.RpcFailed),
        (INPUT, lambda h: h.answer(200, b"<html>a proxy's page</html>"), lambda r: r.tap(1, 2), vesperline.Rejected),
        (INPUT, lambda h: h.answer(200, b"[]"), lambda r: r.key_press(66), vesperline.Rejected),
        (DISPLAY_ID, lambda h: h.answer(200, b"{not json"), lambda r: r.display_id("a"), vesperline.Rejected),
        (DISPLAY_ID, lambda h: h.answer(200, b'{"display": "3"}'), lambda r: r.display_id("a"), vesperline.Rejected),
        (WAIT, lambda h: h.answer(200, b'{"outcome": "changed"}'), lambda r: r.wait_for_change(1), vesperline.Rejected),
        (INPUT, lambda h: h.answer(502, b"<html>Bad gateway</html>"), lambda r: r.tap(1, 2), vesperline.Error),
    ],
)
def test_an_answer_that_is_not_vexa_serves_raises_the_packages_error_and_the_next_call_works(
    server, remote, path, script, call, error
):
    server.script[path] = script
    with pytest.raises(error) as raised:
        call(remote)
    assert raised.value.function.endswith(path)
    del server.script[path]
    assert remote.capture().width == 4


def test_a_server_slower_than_the_timeout_raises_timed_out_at_the_timeout(server):
    with vesperline.remote.connect(server.url, timeout=0.3) as remote:
        server.script[FRAME_PATH] = lambda h: (time.sleep(3), h.answer(200, FRAME))
        start = time.monotonic()
        with pytest.raises(vesperline.TimedOut):
            remote.capture()
        assert time.monotonic() - start < 2.5


def test_a_server_listing_that_is_not_vexa_serves_is_refused(server):
    server.script["/v1/instances"] = lambda h: h.answer(200, b'{"instances": [1, "two"]}')
    with pytest.raises(vesperline.NoConnection):
        vesperline.remote.connect(server.url, timeout=5)
    server.script["/v1/instances"] = lambda h: h.answer(200, b'{"instances": 3}')
    with pytest.raises(vesperline.Rejected):
        vesperline.remote.connect(server.url, timeout=5)


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.long_press(1, 2, float("inf")),
        lambda r: r.long_press(1, 2, 1e300),
        lambda r: r.swipe((0, 0), (1, 1), float("nan")),
        lambda r: r.drag([(0, 0)], -1),
        lambda r: r.tap(2**31, 0),
        lambda r: r.display_id("a", -1),
    ],
)
def test_an_argument_the_server_cannot_take_is_refused_before_any_request(server, remote, call):
    before = len(server.requests)
    with pytest.raises(vesperline.InvalidArgument):
        call(remote)
    assert len(server.requests) == before


@pytest.mark.parametrize("timeout", [0, float("inf"), float("nan"), -1])
def test_a_timeout_that_bounds_no_request_is_refused(server, timeout):
    with pytest.raises(vesperline.InvalidArgument):
        vesperline.remote.connect(server.url, timeout=timeout)
    assert server.requests == []


def test_integers_of_other_types_go_as_numbers_and_bools_and_floats_are_refused(server, remote):
    remote.tap(Index(3), Index(4), display=Index(1))
    remote.key_press(Index(66))
    remote.pinch((Index(50), 50), Index(10), 20, timedelta(milliseconds=20))
    remote.move_fingers({Index(3): [(Index(1), 1)]}, 0)
    assert sent(server) == [
        {"tap": [3, 4], "display": 1},
        {"key": 66, "action": "press", "display": 0},
        {"pinch": [50, 50], "from": 10, "to": 20, "ms": 20, "display": 0},
        {"finger": 3, "action": "down", "at": [1, 1], "display": 0},
        {"finger": 3, "action": "up", "display": 0},
    ]
    for call in (lambda: remote.tap(True, 1), lambda: remote.tap(1.5, 1), lambda: remote.key_press(66, display=False)):
        with pytest.raises(TypeError):
            call()
    assert len(sent(server)) == 5


def test_move_fingers_releases_every_finger_when_one_release_fails_and_raises_that_failure(server, remote):
    def refuse_finger_1_up(handler):
        body = server.requests[-1][2]
        if body.get("finger") == 1 and body.get("action") == "up":
            return handler.answer(409, b'{"error": "rejected", "reason": "no"}')
        return handler.answer(200, json.dumps({"sent": body}).encode())

    server.script[INPUT] = refuse_finger_1_up
    with pytest.raises(vesperline.Rejected):
        remote.move_fingers({1: [(0, 0)], 2: [(5, 5)]}, 0)
    assert [(body["finger"], body["action"]) for body in sent(server)] == [(1, "down"), (2, "down"), (1, "up"), (2, "up")]


def test_a_gesture_that_fails_raises_its_own_failure_though_a_release_fails_too(server, remote):
    def refuse_after_the_first(handler):
        body = server.requests[-1][2]
        if body.get("touch") == "up":
            return handler.answer(409, b'{"error": "rejected", "reason": "no"}')
        if len(sent(server)) == 1:
            return handler.answer(200, json.dumps({"sent": body}).encode())
        return handler.answer(503, b'{"error": "not_running", "reason": "gone"}')

    server.script[INPUT] = refuse_after_the_first
    with pytest.raises(vesperline.RpcFailed) as raised:
        remote.drag([(0, 0), (1, 1)], 0)
    assert "gone" in str(raised.value)
    assert [(body.get("touch")) for body in sent(server)] == ["down", "down", "up"]
