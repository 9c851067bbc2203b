"""vesperline.remote against a small local HTTP server that plays vexa serve,
its image search too: what the client sends, and that an answer the server
should not give (cut short, no JSON, missing or wrong fields and headers, too
slow, dripped, without end, nested without end, a redirect) raises the
package's errors, never a KeyError, a ValueError of a parse, a RecursionError
or a MemoryError, within the request's timeout and without reading more than
the answer can be."""
import http.server
import json
import socket
import struct
import threading
import time
import urllib.parse
import zlib
from datetime import timedelta

import pytest

import test_find
import vesperline
import vesperline.remote

FRAME = bytes(range(48))  # 4x3 BGRA
# What vexa serve's find answers by default: found, with two matches.
FOUND = {
    "found": True, "template": "body", "display": 0, "region": None, "scale": 1, "threshold": 0.9,
    "best": {"x": 10, "y": 20, "width": 4, "height": 6, "score": 0.97},
    "matches": [{"x": 10, "y": 20, "width": 4, "height": 6, "score": 0.97},
                {"x": 30, "y": 20, "width": 4, "height": 6, "score": 0.93}],
}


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
        kind = self.headers.get("Content-Type", "")
        self.server.requests.append((method, self.path, json.loads(body) if body and kind == "application/json"
                                     else (kind, body) if body else None))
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
        if path.endswith("/find"):
            return self.answer(200, json.dumps(FOUND).encode())
        return self.answer(200, json.dumps({"sent": json.loads(body)}).encode())

    def do_GET(self):
        self.handle_one("GET")

    def do_POST(self):
        self.handle_one("POST")


class Server(http.server.ThreadingHTTPServer):
    def shutdown_request(self, request):
        # `finished` once the connection is closed, not merely answered.
        super().shutdown_request(request)
        self.finished.set()


@pytest.fixture
def server():
    httpd = Server(("127.0.0.1", 0), Handler)
    httpd.requests, httpd.script, httpd.sent, httpd.finished = [], {}, [], threading.Event()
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
        # Nested deeper than any answer of the server's, as an answer and as an error's body.
        (INPUT, lambda h: h.answer(200, b"[" * 200000), lambda r: r.tap(1, 2), vesperline.Rejected),
        (INPUT, lambda h: h.answer(409, b'{"error": ' + b"[" * 200000), lambda r: r.tap(1, 2), vesperline.Error),
        # A status the server never answers with.
        (INPUT, lambda h: h.answer(201, b'{"sent": {}}'), lambda r: r.tap(1, 2), vesperline.Rejected),
        # Numbers that are no outcome of a wait, and words that are none.
        (WAIT, lambda h: h.answer(200, b'{"outcome": "changed", "elapsed_ms": NaN, "captures": 2}'),
         lambda r: r.wait_for_change(1), vesperline.Rejected),
        (WAIT, lambda h: h.answer(200, b'{"outcome": "changed", "elapsed_ms": 1e999, "captures": 2}'),
         lambda r: r.wait_for_change(1), vesperline.Rejected),
        (WAIT, lambda h: h.answer(200, b'{"outcome": "changed", "elapsed_ms": 5, "captures": -1}'),
         lambda r: r.wait_for_change(1), vesperline.Rejected),
        (WAIT, lambda h: h.answer(200, b'{"outcome": "maybe", "elapsed_ms": 5, "captures": 2}'),
         lambda r: r.wait_for_change(1), vesperline.Rejected),
        (DISPLAY_ID, lambda h: h.answer(200, b'{"display": 100000000000000000000}'), lambda r: r.display_id("a"),
         vesperline.Rejected),
        # A frame of other pixels than asked, and of another size than the region asked (with as many bytes).
        (FRAME_PATH, lambda h: h.answer(200, FRAME, [("X-Width", "4"), ("X-Height", "3"), ("X-Pixels", "rgb")]),
         lambda r: r.capture(), vesperline.Rejected),
        (FRAME_PATH, lambda h: h.answer(200, FRAME, [("X-Width", "4"), ("X-Height", "3")]),
         lambda r: r.capture(region=(0, 0, 2, 6)), vesperline.Rejected),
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


def drip(whole, answer, every=0.1):
    """A script that sends `whole`, then `answer` a byte at a time, `every`
    seconds apart."""

    def script(handler):
        handler.close_connection = True
        try:
            handler.wfile.write(whole)
            for i in range(len(answer)):
                handler.wfile.write(answer[i : i + 1])
                time.sleep(every)
        except OSError:
            pass

    return script


@pytest.mark.parametrize(
    "path, whole, answer, call",
    [
        # The answer dripped from its start, and a frame's body after its head.
        (INPUT, b"", b'HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{"sent": {}}', lambda r: r.tap(1, 2)),
        (FRAME_PATH, b"HTTP/1.1 200 OK\r\nX-Width: 4\r\nX-Height: 3\r\nContent-Length: 48\r\n\r\n", FRAME,
         lambda r: r.capture()),
    ],
    ids=["head", "body"],
)
def test_an_answer_dripped_a_byte_at_a_time_raises_timed_out_at_the_timeout(server, path, whole, answer, call):
    # Every byte comes well within the timeout; the whole answer does not.
    with vesperline.remote.connect(server.url, timeout=0.5) as remote:
        server.script[path] = drip(whole, answer)
        start = time.monotonic()
        with pytest.raises(vesperline.TimedOut):
            call(remote)
        assert time.monotonic() - start < 3
        del server.script[path]
        assert remote.capture().width == 4


def endless(head, piece, most=256 << 20):
    """A script that sends `head`, then `piece` again and again until the
    client stops reading (or `most` bytes), and records how many it sent."""

    def script(handler):
        handler.close_connection = True
        sent = 0
        try:
            handler.wfile.write(head)
            while sent < most:
                handler.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        handler.server.sent.append(sent)

    return script


CHUNK = b"10000\r\n" + b" " * 0x10000 + b"\r\n"


@pytest.mark.parametrize(
    "path, head, piece, call",
    [
        # JSON (spaces, which JSON allows) chunked without end, and sent until the connection closes.
        (INPUT, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", CHUNK, lambda r: r.tap(1, 2)),
        (INPUT, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", b" " * 0x10000, lambda r: r.tap(1, 2)),
        (INPUT, b"HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n", b" " * 0x10000, lambda r: r.tap(1, 2)),
        (DISPLAY_ID, b"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n", CHUNK,
         lambda r: r.display_id("a")),
        # A 4x2 frame of 3 GB, and a 4x3 one without end.
        (FRAME_PATH, b"HTTP/1.1 200 OK\r\nX-Width: 4\r\nX-Height: 2\r\nContent-Length: 3000000000\r\n\r\n",
         b"\0" * 0x10000, lambda r: r.capture()),
        (FRAME_PATH, b"HTTP/1.1 200 OK\r\nX-Width: 4\r\nX-Height: 3\r\nTransfer-Encoding: chunked\r\n\r\n", CHUNK,
         lambda r: r.capture()),
        # A head without end.
        (INPUT, b"HTTP/1.1 200 OK\r\n", b"X-Padding: " + b"x" * 0xFFF0 + b"\r\n", lambda r: r.tap(1, 2)),
    ],
    ids=["json-chunked", "json-until-close", "json-3GB", "error-chunked", "frame-3GB", "frame-chunked", "head"],
)
def test_an_answer_larger_than_it_can_be_is_refused_without_reading_it(server, remote, path, head, piece, call):
    server.script[path] = endless(head, piece)
    with pytest.raises(vesperline.Rejected):
        call(remote)
    deadline = time.monotonic() + 20
    while not server.sent and time.monotonic() < deadline:
        time.sleep(0.01)
    # What the client took, and what the sockets hold between: a few MB at most.
    assert server.sent and server.sent[0] < 32 << 20
    del server.script[path]
    assert remote.capture().width == 4


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize(
    "path, body, headers, call",
    [
        (INPUT, b'{"sent": {"tap": [1, 2]}}', [], lambda r: r.tap(1, 2)),
        (FRAME_PATH, FRAME, [("X-Width", "4"), ("X-Height", "3")], lambda r: r.capture()),
    ],
    ids=["input", "frame"],
)
def test_a_redirect_is_refused_with_its_status_and_location_and_never_followed(server, remote, status, path, body,
                                                                                headers, call):
    server.script[path] = lambda h: h.answer(status, body, headers + [("Location", "/elsewhere")])
    with pytest.raises(vesperline.Rejected) as raised:
        call(remote)
    assert str(status) in str(raised.value) and "/elsewhere" in str(raised.value)
    assert not any(path.startswith("/elsewhere") for _, path, _ in server.requests)


@pytest.mark.parametrize(
    "path, answer, call, sent_times",
    [
        (INPUT, lambda h: h.answer(200, b'{"sent": {}}'), lambda r: r.tap(1, 2), 1),
        (FRAME_PATH, lambda h: h.answer(200, FRAME, [("X-Width", "4"), ("X-Height", "3")]), lambda r: r.capture(), 2),
    ],
    ids=["post", "get"],
)
def test_a_request_the_server_leaves_unanswered_goes_again_only_when_a_get(server, remote, path, answer, call,
                                                                            sent_times):
    # The first request on the kept connection, closed without an answer: a
    # GET goes again on a new one, a POST raises (the server may have acted).
    def close_at_the_first(handler):
        if sum(1 for _, asked, _ in server.requests if asked.startswith(path)) == 1:
            handler.close_connection = True
            return None
        return answer(handler)

    server.script[path] = close_at_the_first
    if sent_times == 1:
        with pytest.raises(vesperline.RpcFailed):
            call(remote)
    else:
        call(remote)
    assert sum(1 for _, asked, _ in server.requests if asked.startswith(path)) == sent_times


def test_a_kept_connection_the_server_closed_while_idle_is_opened_anew_and_the_post_sent_once(server):
    def listing_then_close(handler):
        handler.close_connection = True
        handler.answer(200, b'{"instances": [{"index": 0}]}')

    server.script["/v1/instances"] = listing_then_close
    with vesperline.remote.connect(server.url, timeout=5) as remote:
        assert server.finished.wait(5)
        remote.tap(1, 2)
    assert len(sent(server)) == 1


@pytest.mark.parametrize(
    "token", ["a\r\nX-Other: 1", "with space", "caf\u00e9", ""], ids=["crlf", "space", "latin", "empty"]
)
def test_a_token_that_no_header_can_carry_is_refused_before_any_request(server, token):
    with pytest.raises(vesperline.InvalidArgument):
        vesperline.remote.connect(server.url, token=token, timeout=5)
    assert server.requests == []


def test_the_wait_for_another_threads_request_is_part_of_the_timeout(server):
    # A long press of 3 s holds the connection for 3 s; a tap of another
    # thread meanwhile has its 0.5 s, not 3.5.
    def press_for_its_ms(handler):
        time.sleep(server.requests[-1][2].get("ms", 0) / 1000)
        handler.answer(200, b'{"sent": {}}')

    server.script[INPUT] = press_for_its_ms
    with vesperline.remote.connect(server.url, timeout=0.5) as remote:
        pressing = threading.Thread(target=remote.long_press, args=(1, 2, 3))
        pressing.start()
        deadline = time.monotonic() + 5
        while not sent(server) and time.monotonic() < deadline:
            time.sleep(0.01)
        start = time.monotonic()
        with pytest.raises(vesperline.TimedOut):
            remote.tap(1, 2)
        assert time.monotonic() - start < 2.5
        pressing.join(10)
    assert len(sent(server)) == 1


def test_a_timeout_longer_than_any_wait_of_the_system_works(server):
    with vesperline.remote.connect(server.url, timeout=1e15) as remote:
        assert remote.capture().width == 4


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
        {"fingers": [{"finger": 3, "path": [[1, 1]]}], "ms": 0, "display": 0},
    ]
    for call in (lambda: remote.tap(True, 1), lambda: remote.tap(1.5, 1), lambda: remote.key_press(66, display=False)):
        with pytest.raises(TypeError):
            call()
    assert len(sent(server)) == 4


def test_key_names_go_as_their_codes_and_an_unknown_one_is_refused_before_a_request(server, remote):
    remote.key_press("enter")
    remote.key_down("KEYCODE_A", display=1)
    remote.key_up("backspace")
    assert sent(server) == [
        {"key": 66, "action": "press", "display": 0},
        {"key": 29, "action": "down", "display": 1},
        {"key": 67, "action": "up", "display": 0},
    ]
    with pytest.raises(vesperline.InvalidArgument, match="did you mean 'enter'"):
        remote.key_press("entr")
    assert len(sent(server)) == 3


def test_every_gesture_is_one_request_that_the_server_plays(server, remote):
    remote.drag([(0, 0), (5, 5), (9, 9)], timedelta(milliseconds=120), display=1)
    remote.move_fingers({1: [(0, 0), (1, 1)], 4: [(5, 5), (6, 6)]}, 0.05)
    remote.pinch((50, 50), 10, 30, 0.1, fingers=(3, 4))
    assert sent(server) == [
        {"drag": [[0, 0], [5, 5], [9, 9]], "ms": 120, "display": 1},
        {"fingers": [{"finger": 1, "path": [[0, 0], [1, 1]]}, {"finger": 4, "path": [[5, 5], [6, 6]]}], "ms": 50,
         "display": 0},
        {"pinch": [50, 50], "from": 10, "to": 30, "ms": 100, "display": 0, "finger_ids": [3, 4]},
    ]
    for call in (lambda: remote.drag([], 0), lambda: remote.move_fingers({1: [(0, 0)], 2: []}, 0)):
        with pytest.raises(vesperline.InvalidArgument):
            call()
    assert len(sent(server)) == 3


def test_a_gesture_that_the_server_refuses_raises_its_failure(server, remote):
    server.script[INPUT] = lambda handler: handler.answer(503, b'{"error": "not_running", "reason": "gone"}')
    with pytest.raises(vesperline.RpcFailed, match="gone"):
        remote.drag([(0, 0), (1, 1)], 0)


# --- Image search ------------------------------------------------------------------

FIND_PATH = "/v1/instances/0/find"


def unpacked_png(data):
    """(width, height, colour type, rows packed) of an 8-bit PNG with
    unfiltered rows, as the package writes them."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length : at + 12 + length])[0] == zlib.crc32(kind + body)
        chunks[kind] = chunks.get(kind, b"") + body
        at += 12 + length
    width, height, depth, colour, _, _, _ = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert depth == 8 and b"IEND" in chunks
    row = width * {0: 1, 2: 3, 6: 4}[colour] + 1
    raw = zlib.decompress(chunks[b"IDAT"])
    assert len(raw) == row * height and all(raw[y * row] == 0 for y in range(height))
    return width, height, colour, b"".join(raw[y * row + 1 : (y + 1) * row] for y in range(height))


def searches(server):
    """The query and the template of each find request: (query, content type, PNG)."""
    return [(urllib.parse.parse_qs(urllib.parse.urlsplit(path).query), *body)
            for method, path, body in server.requests if method == "POST" and path.startswith(FIND_PATH)]


def test_find_posts_the_template_as_a_png_with_the_search_in_the_query_and_parses_the_answer(server, remote, tmp_path):
    path = tmp_path / "button.png"
    path.write_bytes(test_find.png(2, 2, 2, test_find.FILTERED["paeth"]))  # a row filter, undone before it goes
    found = remote.find(path, threshold=0.8, max_matches=1, display=Index(2), region=(5, 6, 70, 80), scale=2)
    assert found == vesperline.Found(True, vesperline.Match(10, 20, 4, 6, 0.97), [vesperline.Match(10, 20, 4, 6, 0.97)])
    assert found.best.centre == (12, 23) and isinstance(found.matches, list)
    [(query, kind, body)] = searches(server)
    assert query == {"display": ["2"], "scale": ["2"], "threshold": ["0.8"], "region": ["5,6,70,80"], "all": ["1"]}
    assert kind == "image/png" and unpacked_png(body) == (2, 2, 2, test_find.RGB)
    remote.find(path.read_bytes())  # the PNG's bytes: the same pixels, the defaults
    query, _, again = searches(server)[1]
    assert query == {"display": ["0"], "scale": ["1"], "threshold": ["0.9"]} and again == body
    assert remote.find(path).matches == [], "no list asked for, none given"


def test_a_frame_goes_as_rgb_and_a_png_with_alpha_keeps_its_mask(server, remote):
    frame = remote.capture()  # 4x3 BGRA: its alpha is no mask
    remote.find(frame)
    grey = test_find.png(3, 1, 0, [b"\0\x05\x06\x07"])
    rgba = test_find.png(1, 2, 6, [b"\0\x01\x02\x03\x00", b"\0\x04\x05\x06\xff"])
    remote.find(grey)
    remote.find(rgba)
    sent_frame, sent_grey, sent_rgba = (unpacked_png(body) for _, _, body in searches(server))
    rgb = b"".join(bytes((FRAME[i + 2], FRAME[i + 1], FRAME[i])) for i in range(0, len(FRAME), 4))
    assert sent_frame == (4, 3, 2, rgb)
    assert sent_grey == (3, 1, 0, b"\x05\x06\x07")
    assert sent_rgba == (1, 2, 6, b"\x01\x02\x03\x00\x04\x05\x06\xff")


def test_a_numpy_template_goes_as_its_pixels_bgr_turned_rgb_and_bgra_with_its_alpha(server, remote):
    numpy = pytest.importorskip("numpy")
    bgra = numpy.array([[[1, 2, 3, 0], [4, 5, 6, 255]]], dtype=numpy.uint8)  # 1 row, 2 pixels
    remote.find(bgra)
    remote.find(bgra[:, :, :3])
    remote.find(numpy.array([[7, 8], [9, 10]], dtype=numpy.uint8))
    with pytest.raises(TypeError, match="uint8"):
        remote.find(bgra.astype(numpy.float32))
    sent_bgra, sent_bgr, sent_grey = (unpacked_png(body) for _, _, body in searches(server))
    assert sent_bgra == (2, 1, 6, bytes([3, 2, 1, 0, 6, 5, 4, 255]))
    assert sent_bgr == (2, 1, 2, bytes([3, 2, 1, 6, 5, 4]))
    assert sent_grey == (2, 2, 0, bytes([7, 8, 9, 10]))


def test_wait_for_image_asks_the_server_to_wait_and_a_template_not_found_times_out(server, remote):
    frame = remote.capture()
    found = remote.wait_for_image(frame, 2.5, max_matches=5)
    assert found.found and len(found.matches) == 2
    assert searches(server)[0][0]["wait_ms"] == ["2500"]
    missed = dict(FOUND, found=False, matches=None, elapsed_ms=300)
    server.script[FIND_PATH] = lambda h: h.answer(200, json.dumps(missed).encode())
    with pytest.raises(vesperline.TimedOut, match="not found within 0.3 s"):
        remote.wait_for_image(frame, 0.3)
    with pytest.raises(vesperline.InvalidArgument, match="at most 60000 ms"):
        remote.wait_for_image(frame, 61)


def test_a_wait_for_image_has_its_wait_added_to_the_requests_timeout(server):
    def answer_late(handler):
        time.sleep(1.0)
        handler.answer(200, json.dumps(FOUND).encode())

    server.script[FIND_PATH] = answer_late
    with vesperline.remote.connect(server.url, timeout=0.5) as remote:
        assert remote.wait_for_image(remote.capture(), 2).found
        with pytest.raises(vesperline.TimedOut):
            remote.find(remote.capture())


def test_tap_image_taps_the_centre_of_what_it_finds_and_nothing_when_it_finds_nothing(server, remote):
    frame = remote.capture()
    assert remote.tap_image(frame, display=1).found
    assert sent(server) == [{"tap": [12, 23], "display": 1}]
    server.script[FIND_PATH] = lambda h: h.answer(200, json.dumps(dict(FOUND, found=False)).encode())
    with pytest.raises(vesperline.Rejected, match="nothing tapped"):
        remote.tap_image(frame)
    assert len(sent(server)) == 1


@pytest.mark.parametrize(
    "answer",
    [
        b"found",
        b"[]",
        json.dumps(dict(FOUND, found=1)).encode(),
        json.dumps(dict(FOUND, found="yes")).encode(),
        json.dumps({k: v for k, v in FOUND.items() if k != "best"}).encode(),
        json.dumps(dict(FOUND, best={"x": "10", "y": 20, "width": 4, "height": 6, "score": 0.9})).encode(),
        json.dumps(dict(FOUND, best={"x": 10, "y": 20, "width": 0, "height": 6, "score": 0.9})).encode(),
        json.dumps(dict(FOUND, best={"x": 10, "y": 20, "width": 4, "height": 6, "score": 7})).encode(),
        json.dumps(dict(FOUND, best={"x": 2**40, "y": 20, "width": 4, "height": 6, "score": 0.9})).encode(),
        json.dumps(dict(FOUND, matches={"x": 1})).encode(),
        json.dumps(dict(FOUND, matches=[{"x": 1}])).encode(),
        b'{"found": true, "best": {"x": 1, "y": 1, "width": 1, "height": 1, "score": 1e999}}',
    ],
    ids=["no-json", "a-list", "found-int", "found-text", "no-best", "x-text", "width-0", "score-7", "x-40-bits",
         "matches-object", "match-short", "score-infinite"],
)
def test_a_find_answer_that_is_not_vexa_serves_is_rejected(server, remote, answer):
    server.script[FIND_PATH] = lambda h: h.answer(200, answer)
    with pytest.raises(vesperline.Rejected, match="not what vexa serve sends"):
        remote.find(remote.capture(), max_matches=3)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda r: r.find(r.capture(), threshold=1.5), vesperline.InvalidArgument),
        (lambda r: r.find(r.capture(), threshold="0.9"), TypeError),
        (lambda r: r.find(r.capture(), max_matches=-1), vesperline.InvalidArgument),
        (lambda r: r.find(r.capture(), region=(0, 0, 1.5, 2)), TypeError),
        (lambda r: r.find(b"\x89PNG\r\n\x1a\nbroken"), vesperline.InvalidArgument),
        (lambda r: r.find(12), TypeError),
        (lambda r: r.wait_for_image(r.capture(), -1), vesperline.InvalidArgument),
    ],
)
def test_a_search_the_server_cannot_take_is_refused_before_any_search(server, remote, call, error):
    with pytest.raises(error):
        call(remote)
    assert searches(server) == []


def test_a_refused_search_raises_the_servers_error(server, remote):
    server.script[FIND_PATH] = lambda h: h.answer(400, b'{"error": "bad_request", "reason": "template larger"}')
    with pytest.raises(vesperline.InvalidArgument, match="template larger"):
        remote.find(remote.capture())
