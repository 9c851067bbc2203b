"""vexa serve under Wine against vexa-sim, from Linux over HTTP: every
address of the API, every error status, the security cases (no token, a
wrong one, a foreign Origin, a bad Host, an oversized body, malformed JSON, a
client that stops reading, 500 idle connections), what a careless or
hostile client sends (texts that are not UTF-8, pipelined requests, HEAD,
Expect: 100-continue), a token made for a
non-loopback address, reconnection after the simulator restarts, Ctrl-C
(exit 130, what was pressed released), and a hung instance beside a healthy
one. Every answer is checked against the
server's own OpenAPI document, and every operation of the document is
exercised. Every wait is bounded.
Usage: serve_test.py BIN_FOLDER
"""
import http.client
import json
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import zlib

from serve_client import Server, call, free_port
from tool_processes import TIMEOUT, Checks, Simulator, still_down, wait_for

WIDTH, HEIGHT = 320, 240
TOKEN = "test-token-0123456789abcdef"
checks = Checks("serve", shown=3000)
check = checks.check


# --- The OpenAPI document, as a checker of answers -------------------------

class Document:
    def __init__(self, document):
        self.document = document
        self.exercised = set()  # (method, path template) of the operations answers were checked against

    def unexercised(self):
        """The document's operations that no checked answer was of."""
        return sorted((method, template) for template, item in self.document["paths"].items() for method in item
                      if (method, template) not in self.exercised)

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            at = self.document
            for part in node["$ref"].lstrip("#/").split("/"):
                at = at[part]
            node = at
        return node

    def operation(self, method, path):
        """The document's operation for a real path, its {index} matched."""
        for template, item in self.document["paths"].items():
            pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
            if re.match(pattern, path) and method.lower() in item:
                self.exercised.add((method.lower(), template))
                return item[method.lower()]
        return None

    def problems(self, schema, value, where="body"):
        schema = self.resolve(schema)
        if "oneOf" in schema:
            return [] if any(not self.problems(s, value, where) for s in schema["oneOf"]) else [f"{where}: no oneOf fits"]
        kind = schema.get("type")
        if value is None:
            return [] if schema.get("nullable") else [f"{where}: null"]
        types = {"object": dict, "array": list, "string": str, "boolean": bool, "number": (int, float)}
        if kind == "integer":
            if not isinstance(value, int) or isinstance(value, bool):
                return [f"{where}: {value!r} is not an integer"]
        elif kind in types and not isinstance(value, types[kind]):
            return [f"{where}: {value!r} is not {kind}"]
        if "enum" in schema and value not in schema["enum"]:
            return [f"{where}: {value!r} not in {schema['enum']}"]
        found = []
        if kind == "object":
            for name in schema.get("required", []):
                if name not in value:
                    found.append(f"{where}: no {name}")
            properties = schema.get("properties", {})
            for name, item in value.items():
                if properties and name not in properties:
                    found.append(f"{where}: {name} is not documented")
                elif name in properties:
                    found += self.problems(properties[name], item, f"{where}.{name}")
        if kind == "array" and "items" in schema:
            for i, item in enumerate(value):
                found += self.problems(schema["items"], item, f"{where}[{i}]")
        return found

    def check_answer(self, method, path, answer):
        """What in the answer the document does not say; empty when nothing."""
        operation = self.operation(method, path.split("?")[0])
        if operation is None:
            # An address or method the document does not have: a JSON error.
            if answer.status not in (404, 405):
                return [f"{method} {path} is not in the document"]
            return self.problems({"$ref": "#/components/schemas/Error"}, answer.json())
        responses = operation["responses"]
        if str(answer.status) not in responses:
            return [f"{method} {path}: status {answer.status} is not documented"]
        if method == "HEAD":
            return [] if not answer.body else [f"HEAD {path}: a body"]
        response = self.resolve(responses[str(answer.status)])
        content_type = answer.headers.get("content-type", "").split(";")[0]
        content = response.get("content", {})
        if content_type not in content:
            return [f"{method} {path}: {content_type} is not documented for {answer.status}"]
        if content_type == "application/json":
            return self.problems(content[content_type]["schema"], answer.json())
        return []


# --- The cases ---------------------------------------------------------------

def api_cases(port, sim, document):
    def ask(method, path, body=None, headers=None, token=TOKEN, **kw):
        answer = call(port, method, path, body, headers, token, **kw)
        problems = document.check_answer(method, path, answer)
        check(f"{method} {path.split('?')[0]} {answer.status} as documented", not problems, problems)
        return answer

    a = ask("GET", "/v1/instances")
    listed = a.json()["instances"] if a.status == 200 else []
    check("instances: both, running, with the display's size",
          [(i["index"], i["running"], i.get("width"), i.get("height"), i.get("rotation")) for i in listed] ==
          [(0, True, WIDTH, HEIGHT, 0), (1, True, WIDTH, HEIGHT, 0)], a.body)

    a = ask("GET", "/v1/instances/0/frame")
    check("frame: a PNG of the display's size", a.status == 200 and a.body.startswith(b"\x89PNG") and
          (a.headers.get("x-width"), a.headers.get("x-height")) == (str(WIDTH), str(HEIGHT)), a.headers)
    a = ask("GET", "/v1/instances/0/frame?format=raw&pixels=bgra")
    check("frame raw: width x height x 4 bytes", a.status == 200 and len(a.body) == WIDTH * HEIGHT * 4 and
          a.headers.get("x-pixels") == "bgra", (a.status, len(a.body), a.headers))
    whole = a.body
    a = ask("GET", "/v1/instances/0/frame?format=raw&pixels=rgb&region=10,20,30,40")
    check("frame region rgb: 30x40x3 bytes", a.status == 200 and len(a.body) == 30 * 40 * 3 and
          (a.headers.get("x-width"), a.headers.get("x-height")) == ("30", "40"), (a.status, len(a.body)))
    a = ask("GET", "/v1/instances/0/frame?format=raw&pixels=grey&scale=2")
    check("frame scale 2 grey: a quarter of the pixels", a.status == 200 and
          len(a.body) == (WIDTH // 2) * (HEIGHT // 2), (a.status, len(a.body)))
    a = ask("GET", "/v1/instances/0/frame?format=png&pixels=grey&region=0,0,16,8")
    check("frame grey PNG region", a.status == 200 and a.body.startswith(b"\x89PNG"), a.status)
    check("raw frames are real pixels", len(whole) == WIDTH * HEIGHT * 4 and len(set(whole[::97])) > 4)

    # Inputs: each as the simulator logs it.
    inputs = [
        ({"tap": [10, 20]}, "touch up at 10,20 on display 0"),
        ({"tap": [11, 21], "display": 1}, "touch up at 11,21 on display 1"),
        ({"long_press": [30, 40], "ms": 100}, "touch up at 30,40"),
        ({"swipe": [[50, 60], [150, 160]], "ms": 100}, "touch up at 150,160"),
        ({"pinch": [160, 120], "from": 20, "to": 60, "ms": 100}, "finger 2 up at 220,120"),
        ({"pinch": [160, 120], "from": 10, "to": 30, "ms": 100, "finger_ids": [3, 4]}, "finger 4 up at 190,120"),
        ({"drag": [[5, 5], [25, 25], [45, 5]], "ms": 100}, "touch up at 45,5"),
        ({"fingers": [{"finger": 5, "path": [[1, 1], [2, 2]]}, {"finger": 6, "path": [[3, 3], [4, 4]]}], "ms": 50},
         "finger 6 up at 4,4"),
        ({"touch": "down", "at": [70, 80]}, "touch down at 70,80"),
        ({"touch": "up"}, "touch up at 70,80"),
        ({"finger": 3, "action": "down", "at": [90, 100]}, "finger 3 down at 90,100"),
        ({"finger": 3, "action": "up"}, "finger 3 up at 90,100"),
        ({"key": "enter"}, "key 66"),
        # The names are vexa's: backspace deletes before the cursor, delete after it.
        ({"key": "backspace"}, "key 67"),
        ({"key": "delete"}, "key 112"),
        ({"key": "KEYCODE_A"}, "key 29"),
        ({"key": "z"}, "key 54"),
        ({"key": 4, "action": "down"}, "key 4"),
        ({"key": 4, "action": "up"}, "key 4"),
        ({"text": "héllo"}, "h\\xc3\\xa9llo"),
    ]
    for body, logged in inputs:
        a = ask("POST", "/v1/instances/0/input", body)
        check(f"input {json.dumps(body)}: sent", a.status == 200 and "sent" in a.json(), a.body)
        check(f"input {json.dumps(body)}: the simulator saw it",
              wait_for(lambda: logged in sim.output(), 10), sim.output()[-600:])
    for body in ({"fingers": [{"finger": 1, "path": [[1, 1]]}, {"finger": 2, "path": [[1, 1], [2, 2]]}]},
                 {"fingers": [{"finger": 1, "path": [[1, 1]]}, {"finger": 1, "path": [[2, 2]]}]},
                 {"drag": []}, {"drag": [[1, 1]] * 4097}, {"pinch": [160, 120], "from": 1, "to": 2,
                                                           "finger_ids": [2, 2]}):
        a = ask("POST", "/v1/instances/0/input", body)
        check(f"input {json.dumps(body)[:60]}: refused", a.status == 400, a.body)
    a = ask("POST", "/v1/instances/0/input", {"text": "hi"})
    check("text: the answer says the bytes", a.status == 200 and a.json()["sent"].get("bytes") == 2, a.body)
    # Release all: what the server pressed for any client, on every display.
    for body in ({"touch": "down", "at": [12, 13]}, {"finger": 4, "action": "down", "at": [14, 15], "display": 1},
                 {"key": 66, "action": "down"}):
        ask("POST", "/v1/instances/0/input", body)
    pressed = wait_for(lambda: len(still_down(sim.output())) == 2, 10)
    a = ask("POST", "/v1/instances/0/input", {"release": "all"})
    check("release all: sent", pressed and a.status == 200 and a.json()["sent"] == {"action": "release"},
          (a.body, still_down(sim.output())))
    check("release all: nothing is down in the simulator",
          wait_for(lambda: not still_down(sim.output()), 10), still_down(sim.output()))

    a = ask("POST", "/v1/instances/0/wait", {"until": "change", "timeout_ms": 2000})
    check("wait change: changed (the simulator moves at each capture)",
          a.status == 200 and a.json()["outcome"] == "changed", a.body)
    a = ask("POST", "/v1/instances/0/wait", {"until": "settle", "for_ms": 100, "timeout_ms": 300,
                                              "region": "0,0,40,40"})
    check("wait settle: an outcome", a.status == 200 and a.json()["outcome"] in ("settled", "timed_out"), a.body)

    a = ask("GET", "/v1/instances/0/display-id?package=com.example.second")
    check("display-id: the simulator's table", a.status == 200 and a.json()["display"] == 1, a.body)

    # Every error status with its reason.
    errors = [
        ("GET", "/v1/instances/7/frame", None, 404, "no_instance"),
        ("GET", "/v1/nothing", None, 404, "not_found"),
        ("POST", "/v1/instances", None, 405, "method_not_allowed"),
        ("GET", "/v1/instances/0/frame?format=gif", None, 400, "bad_request"),
        ("GET", "/v1/instances/0/frame?scale=5", None, 400, "bad_request"),
        ("GET", "/v1/instances/0/frame?region=300,0,100,10", None, 400, "bad_request"),
        ("GET", "/v1/instances/0/frame?region=a,b", None, 400, "bad_request"),
        ("GET", "/v1/instances/x/frame", None, 400, "bad_request"),
        ("GET", "/v1/instances/0/stream?fps=500", None, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", b"{not json", 400, "bad_json"),
        ("POST", "/v1/instances/0/input", b"[1, 2]", 400, "bad_json"),
        ("POST", "/v1/instances/0/input", {}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"tap": [1, 2], "text": "x"}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"tap": [WIDTH, 0]}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"tap": [-1, 0]}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"tap": [1, 2], "colour": 1}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"swipe": [[1, 2], [3, 4]], "ms": 600000}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"finger": 11, "action": "up"}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"key": "nokey"}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"text": "x" * 5000}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"release": "some"}, 400, "bad_request"),
        ("POST", "/v1/instances/0/input", {"release": "all", "display": 1}, 400, "bad_request"),
        ("POST", "/v1/instances/0/wait", {"until": "later"}, 400, "bad_request"),
        ("POST", "/v1/instances/0/wait", {"until": "change", "timeout_ms": 3600000}, 400, "bad_request"),
        ("GET", "/v1/instances/0/display-id", None, 400, "bad_request"),
        ("GET", "/v1/instances/0/display-id?package=com.nothing", None, 404, "no_display"),
    ]
    for method, path, body, status, error in errors:
        a = ask(method, path, body)
        said = a.json() if a.headers.get("content-type") == "application/json" else {}
        check(f"{method} {path} {str(body)[:40]}: {status} {error} with a reason",
              a.status == status and said.get("error") == error and len(said.get("reason", "")) > 10,
              (a.status, a.body[:300]))

    a = ask("POST", "/v1/instances/0/input", {"key": "entr"})
    check("a misspelt key name: the closest one", a.status == 400 and
          a.json().get("reason") == "no key named 'entr'; did you mean 'enter'?", a.body[:300])

    a = ask("GET", "/v1/openapi.json")
    check("openapi.json is the document", a.status == 200 and a.json()["openapi"].startswith("3."))
    a = ask("POST", "/v1/instances/0/find?threshold=0.99", tiny_png(), {"Content-Type": "image/png"})
    check("find: a template of one pixel is answered", a.status == 200 and isinstance(a.json().get("found"), bool),
          a.body)
    for path in ("/", "/instance/0"):
        a = ask("GET", path)
        check(f"{path}: the page", a.status == 200 and b"<html" in a.body[:200].lower(), a.body[:200])
    a = ask("GET", "/v1/live")
    check("/v1/live without the upgrade: 426", a.status == 426, a.status)
    # HEAD of every address that is read, a stream's too: GET's status, no body.
    for template, item in document.document["paths"].items():
        if "head" in item:
            path = template.replace("{index}", "0")
            a = ask("HEAD", path + ("?package=com.example.second" if path.endswith("display-id") else ""))
            check(f"HEAD {path}: no body", not a.body and a.status in (200, 426), (a.status, a.body[:200]))
    a = ask("GET", "/metrics")
    check("/metrics: the counts as text", a.status == 200 and b"vexa_serve_instance_up{" in a.body, a.body[:300])
    a = ask("GET", "/metrics", token=None)
    check("/metrics without the token: 401", a.status == 401, a.status)
    a = ask("POST", "/metrics", {})
    check("/metrics is read with GET", a.status == 405 and "GET" in a.headers.get("allow", ""), a.status)


def tiny_png():
    """A PNG of one grey pixel."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0\x80")) + chunk(b"IEND", b""))


def stream_case(port, document):
    """A few parts of a stream, each a whole JPEG."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(f"GET /v1/instances/0/stream?fps=20 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Authorization: Bearer {TOKEN}\r\n\r\n".encode())
        data, began = b"", time.monotonic()
        while data.count(b"--vexaframe") < 6 and time.monotonic() - began < 30:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode(errors="replace")
    check("stream: multipart/x-mixed-replace", "200 OK" in head and "multipart/x-mixed-replace" in head, head)
    parts = data.split(b"--vexaframe")[1:-1]
    jpegs = [p.split(b"\r\n\r\n", 1)[1] for p in parts if b"\r\n\r\n" in p]
    check("stream: parts are JPEGs", len(jpegs) >= 4 and all(j.startswith(b"\xff\xd8") for j in jpegs),
          f"{len(jpegs)} parts")
    # A part is whole as soon as it is sent: the boundary and the next part's
    # headers follow its picture at once, not a frame's interval (1 s here) later.
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(f"GET /v1/instances/0/stream?fps=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Authorization: Bearer {TOKEN}\r\n\r\n".encode())
        data, began, ended, begun = b"", time.monotonic(), None, None
        while begun is None and time.monotonic() - began < 30:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            first = data.find(b"\xff\xd9\r\n--vexaframe")
            if first >= 0 and ended is None:
                ended = time.monotonic()
            if first >= 0 and b"\r\n\r\n" in data[first:]:
                begun = time.monotonic()
    check("stream: the next part has begun as a picture ends", ended is not None and begun is not None and
          begun - ended < 0.5, (ended, begun, data[-200:]))
    operation = document.operation("GET", "/v1/instances/0/stream")
    check("stream: as documented", operation is not None and
          "multipart/x-mixed-replace" in operation["responses"]["200"].get("content", {}), operation)


def security_cases(port):
    def status_error(answer):
        body = answer.json() if answer.headers.get("content-type") == "application/json" else {}
        return answer.status, body.get("error")

    cases = [
        ("no token", dict(token=None), (401, "no_token")),
        ("wrong token", dict(token="wrong-token-0123456789abcdef"), (401, "wrong_token")),
        ("a token one byte short", dict(token=TOKEN[:-1]), (401, "wrong_token")),
        ("bad Host", dict(headers={"Host": "attacker.example:%d" % port}), (421, "bad_host")),
        ("Host without the port", dict(headers={"Host": "127.0.0.1"}), (421, "bad_host")),
        # Names an attacker can point at 127.0.0.1 (DNS rebinding), though they begin with 127.
        ("Host 127.attacker.example", dict(headers={"Host": "127.attacker.example:%d" % port}), (421, "bad_host")),
        ("Host 127.0.0.1.nip.io", dict(headers={"Host": "127.0.0.1.nip.io:%d" % port}), (421, "bad_host")),
        ("Host 127.1.2.3, a loopback address", dict(headers={"Host": "127.1.2.3:%d" % port}), (200, None)),
        # The scheme's name is case-insensitive.
        ("bearer in lower case", dict(headers={"Authorization": "bearer " + TOKEN}, token=None), (200, None)),
        ("BEARER in upper case", dict(headers={"Authorization": "BEARER " + TOKEN}, token=None), (200, None)),
        ("an empty bearer token", dict(headers={"Authorization": "Bearer "}, token=None), (401, "no_token")),
        ("a 6000-byte token", dict(token="x" * 6000), (401, "wrong_token")),
    ]
    for what, kw, expected in cases:
        kw.setdefault("token", TOKEN)
        a = call(port, "GET", "/v1/instances", **kw)
        check(f"security: {what}: {expected}", status_error(a) == expected, (a.status, a.body))
    a = call(port, "POST", "/v1/instances/0/input", {"tap": [1, 1]}, {"Origin": "http://attacker.example"},
             token=TOKEN)
    check("security: a foreign Origin's POST: 403", status_error(a) == (403, "foreign_origin"), a.body)
    a = call(port, "POST", "/v1/instances/0/input", {"tap": [1, 1]}, {"Origin": f"http://127.0.0.1:{port}"},
             token=TOKEN)
    check("security: the server's own Origin's POST: 200", a.status == 200, a.body)
    a = call(port, "GET", "/v1/instances", token=TOKEN)
    check("security: no CORS header", not [h for h in a.headers if h.startswith("access-control")], a.headers)
    a = call(port, "POST", "/v1/instances/0/input", b"x" * (65 * 1024), token=TOKEN)
    check("security: an oversized body: 413", status_error(a) == (413, "too_large"), (a.status, a.body[:200]))
    a = call(port, "GET", "/v1/instances/0/frame?" + "a" * 3000, token=TOKEN)
    check("security: a long address: 414", a.status == 414, a.status)
    a = call(port, "GET", "/v1/instances", headers={"X-Big": "b" * 9000}, token=TOKEN)
    check("security: oversized headers: 431", a.status == 431, a.status)
    # The page's one-time address sets the cookie, which then lets requests in.
    a = call(port, "GET", "/?token=" + TOKEN, token=None)
    cookie = a.headers.get("set-cookie", "")
    check("security: the one-time address sets an HttpOnly cookie", a.status == 303 and "HttpOnly" in cookie and
          "SameSite=Strict" in cookie, (a.status, a.headers))
    a = call(port, "GET", "/v1/instances", headers={"Cookie": cookie.split(";")[0]}, token=None)
    check("security: the cookie lets the page in", a.status == 200, a.status)
    a = call(port, "GET", "/?token=wrong-token-0123456789abcdef", token=None)
    check("security: a wrong one-time address: 401", a.status == 401 and "set-cookie" not in a.headers, a.status)


def exchange(port, data, until, seconds=20):
    """What the server sends back to `data` on one connection, read until
    `until(received)` holds, the server closes or `seconds` pass."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(data)
        end = time.monotonic() + seconds
        try:
            while not until(received) and time.monotonic() < end:
                s.settimeout(max(0.1, end - time.monotonic()))
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
    return received


def hostile_cases(port):
    """Requests a careless or hostile client sends: each gets its JSON
    answer, and the server serves on."""
    head = f"Host: 127.0.0.1:{port}\r\nAuthorization: Bearer {TOKEN}\r\n"

    def post(body):
        return (f"POST /v1/instances/0/input HTTP/1.1\r\n{head}Content-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode() + body

    # Texts that are not UTF-8, and a number beyond a double, each of which
    # once ended the server.
    cases = [
        ("a package name that is not UTF-8",
         f"GET /v1/instances/0/display-id?package=com.%FF%FEx HTTP/1.1\r\n{head}\r\n".encode(), 404, "no_display"),
        ("a body whose text is not UTF-8", post(b'{"text": "\xff\xfe"}'), 400, "bad_json"),
        ("a number beyond a double's range", post(b'{"tap": [1e400, 2]}'), 400, "bad_json"),
        ("nesting 30000 deep", post(b"[" * 30000 + b"]" * 30000), 400, "bad_json"),
    ]
    for what, data, status, error in cases:
        answer = exchange(port, data, lambda r: b"\r\n\r\n" in r and r.rstrip(b"\n").endswith(b"}"))
        first, _, body = answer.partition(b"\r\n\r\n")
        try:
            said = json.loads(body)
        except ValueError:
            said = {}
        check(f"hostile: {what}: {status} {error} with a reason",
              first.startswith(b"HTTP/1.1 %d " % status) and said.get("error") == error and
              len(said.get("reason", "")) > 10, answer[:400])
        try:
            alive = call(port, "GET", "/v1/instances", token=TOKEN, timeout=20).status
        except (OSError, http.client.HTTPException) as failure:
            alive = repr(failure)
        check(f"hostile: {what}: the server serves on", alive == 200, alive)

    # A refused region: the reason is the library's, with the numbers.
    for method, path, body, words in [
        ("GET", "/v1/instances/0/frame?region=0,0,3,3&scale=4", None, "region 0,0 3x3 is empty at scale 4"),
        ("GET", "/v1/instances/0/frame?region=300,0,30,10", None, "region 300,0 30x10 leaves the frame of 320x240"),
        ("POST", "/v1/instances/0/wait", {"until": "change", "region": "0,0,999,1"}, "999x1 leaves the frame"),
    ]:
        a = call(port, method, path, body, token=TOKEN)
        said = a.json() if a.headers.get("content-type") == "application/json" else {}
        check(f"hostile: {method} {path} {body or ''}: 400 saying {words!r}",
              a.status == 400 and words in said.get("reason", ""), (a.status, a.body[:300]))

    # Requests sent together on one connection are each answered, in order.
    get = f"GET /v1/instances HTTP/1.1\r\n{head}\r\n".encode()
    answer = exchange(port, get + post(b'{"tap": [2, 3]}') + get.replace(b"instances", b"openapi.json"),
                      lambda r: r.count(b"HTTP/1.1 200 OK") >= 3 and b'"openapi"' in r)
    check("hostile: three pipelined requests: three answers",
          answer.count(b"HTTP/1.1 200 OK") == 3 and answer.find(b'"instances"') < answer.find(b'"sent"') <
          answer.find(b'"openapi"'), answer[:600])

    # HEAD is GET without the body: the same status and length, and the
    # connection serves the next request.
    for path in ["/", "/v1/instances", "/v1/openapi.json", "/v1/instances/0/frame?format=raw",
                 "/v1/instances/0/display-id?package=com.example.second", "/v1/instances/7/frame"]:
        got = call(port, "GET", path, token=TOKEN)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        try:
            connection.request("HEAD", path, headers={"Authorization": "Bearer " + TOKEN})
            response = connection.getresponse()
            response.read()
            status, length = response.status, response.getheader("Content-Length")
            connection.request("GET", "/v1/instances", headers={"Authorization": "Bearer " + TOKEN})
            after = connection.getresponse()
            after_body = after.read()
            next_ok = after.status == 200 and after_body.startswith(b'{"instances"')
        except (OSError, http.client.HTTPException) as failure:
            status, length, next_ok = repr(failure), None, False
        finally:
            connection.close()
        check(f"hostile: HEAD {path}: GET's status and length, no body, the connection serves on",
              status == got.status and length == str(len(got.body)) and next_ok, (status, got.status, length,
                                                                                  len(got.body)))
    stream = exchange(port, f"HEAD /v1/instances/0/stream HTTP/1.1\r\n{head}\r\n".encode(), lambda r: False, 10)
    check("hostile: HEAD of a stream: its head alone, then the end",
          stream.startswith(b"HTTP/1.1 200 OK") and b"multipart/x-mixed-replace" in stream and
          stream.endswith(b"\r\n\r\n"), stream[:400])
    stream = exchange(port, f"HEAD /v1/instances/7/stream HTTP/1.1\r\n{head}\r\n".encode(), lambda r: False, 10)
    check("hostile: HEAD of a stream of no instance: GET's 404, no body",
          stream.startswith(b"HTTP/1.1 404 ") and stream.endswith(b"\r\n\r\n"), stream[:400])
    for method, path, allow in [("POST", "/v1/instances", "GET, HEAD"), ("GET", "/v1/instances/0/input", "POST"),
                                ("PUT", "/", "GET, HEAD"), ("DELETE", "/v1/instances/0/stream", "GET, HEAD")]:
        a = call(port, method, path, b"{}" if method != "GET" else None, token=TOKEN)
        check(f"hostile: {method} {path}: 405 with Allow: {allow}",
              a.status == 405 and a.headers.get("allow") == allow and a.json()["error"] == "method_not_allowed",
              (a.status, a.headers))

    # A client that waits to be told before it sends its body is told.
    body = b'{"tap": [4, 5]}'
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(post(body)[:-len(body)].replace(b"\r\n\r\n", b"\r\nExpect: 100-continue\r\n\r\n"))
        s.settimeout(10)
        try:
            told = s.recv(4096)
            s.sendall(body)
            s.settimeout(20)
            answered = s.recv(4096)
        except OSError as failure:
            told, answered = repr(failure).encode(), b""
    check("hostile: Expect: 100-continue is answered, then the request",
          told.startswith(b"HTTP/1.1 100 Continue") and answered.startswith(b"HTTP/1.1 200 OK"), (told, answered))


def stalled_and_idle_cases(port):
    """A stream whose client stops reading, and 500 idle connections: others
    are served all the while."""
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(TIMEOUT)
    stalled.connect(("127.0.0.1", port))
    # Large frames, often: the buffers between fill in a second or two.
    stalled.sendall(f"GET /v1/instances/0/stream?fps=60&quality=100 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    f"Authorization: Bearer {TOKEN}\r\n\r\n".encode())
    idle = []
    try:
        # From an address of their own: each address has its share of the
        # connections, and the idle ones would fill 127.0.0.1's.
        for _ in range(500):
            s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=("127.0.0.2", 0))
            idle.append(s)
        time.sleep(2)  # the stalled stream fills its socket's buffers
        began = time.monotonic()
        answers = [call(port, "GET", "/v1/instances/1/frame?format=raw", token=TOKEN) for _ in range(5)]
        took = time.monotonic() - began
        print(f"serve: 5 frames beside a stalled stream and 500 idle connections took {took:.2f} s")
        check("a stalled reader and 500 idle connections hold up no one",
              all(a.status == 200 for a in answers) and took < 30, [a.status for a in answers])
        # The server gives up on the stalled stream once a frame has waited
        # 10 s to be taken: after the buffers between fill (a few seconds),
        # and those 10 s, what is left to read ends.
        time.sleep(35)
        stalled.settimeout(1)
        closed = False
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                if not stalled.recv(1 << 20):
                    closed = True
                    break
            except socket.timeout:
                break
            except OSError:
                closed = True
                break
        check("the stalled stream is ended by the server", closed)
    finally:
        for s in idle:
            s.close()
        stalled.close()


def reconnect_case(bin_folder, install, port):
    """The simulator stops: 503 not_running; it starts again: frames again."""
    a = call(port, "GET", "/v1/instances/0/frame?format=raw", token=TOKEN)
    check("reconnect: a frame before", a.status == 200, a.status)
    return a.status == 200


def hung_input_case(bin_folder, folder):
    """Against input that the simulator takes and never answers: the tap's
    press is said to be slow while a capture comes and goes beside it, and
    its release, which does not come back either, is said at once (vexa
    serve has no last line)."""
    install = os.path.join(folder, "hung-input")
    sim = Simulator(bin_folder, install, ["--hang-on", "input"])
    try:
        if not check("hung input: the simulator serves", sim.serving(), sim.output()):
            return
        port = free_port()
        with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, "--timeout", "4") as server:
            if not check("hung input: vexa serve serves", server.serving(), server.text()):
                return
            tapped = []
            tapping = threading.Thread(target=lambda: tapped.append(
                call(port, "POST", "/v1/instances/0/input", {"tap": [5, 6]}, token=TOKEN)))
            tapping.start()
            time.sleep(0.5)
            a = call(port, "GET", "/v1/instances/0/frame?format=raw", token=TOKEN)
            check("hung input: a capture beside the hung press", a.status == 200, a.status)
            check("hung input: the press is said to be slow",
                  wait_for(lambda: "(vexa_play_gesture)" in server.text(), 10),
                  server.text()[-2000:])
            tapping.join(TIMEOUT)
            check("hung input: the tap times out", tapped and tapped[0].status == 504,
                  tapped and (tapped[0].status, tapped[0].body))
            check("hung input: the release that did not come back is said",
                  "vexa: the release of the touch on instance 0 did not come back within 4 s, "
                  "so it may stay pressed" in server.text(), server.text()[-2000:])
            check("hung input: the release reached the simulator, sent again apart from the press",
                  "touch up at 5,6" in sim.output(), sim.output()[-1500:])
    finally:
        sim.stop()


def hung_beside_healthy_case(bin_folder, folder):
    """Instance 5, of a second simulator that never answers a lookup, beside a
    healthy instance 0: listing the instances again and again asks the hung
    shell once, and instance 0 answers every call after it."""
    install, other = os.path.join(folder, "beside"), os.path.join(folder, "hung")
    with Simulator(bin_folder, install, ["--instances", "1", "--size", f"{WIDTH}x{HEIGHT}"]) as healthy, \
            Simulator(bin_folder, other, ["--instances", "1", "--size", f"{WIDTH}x{HEIGHT}",
                                          "--hang-on", "lookup"]) as hung:
        if not check("beside a hung instance: both simulators serve", healthy.serving() and hung.serving(),
                     healthy.output() + hung.output()):
            return
        os.makedirs(os.path.join(install, "vms", "box-5"))
        config = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(other, "vms"))
                  for f in files if f.endswith(".vexa")][0]
        shutil.copy(config, os.path.join(install, "vms", "box-5", "box-5.vexa"))
        port = free_port()
        with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, "--timeout", "2") as server:
            if not check("beside a hung instance: vexa serve serves", server.serving(), server.text()):
                return
            start = time.monotonic()
            listed = [call(port, "GET", "/v1/instances", token=TOKEN) for _ in range(40)]
            took = time.monotonic() - start
            check("beside a hung instance: 40 listings answer", all(a.status == 200 for a in listed),
                  [a.status for a in listed])
            # Once, and once more for every 3 s the listings took.
            held = hung.output().count("held unanswered")
            check("beside a hung instance: its shell was asked once a few seconds", 1 <= held <= 1 + took // 3,
                  (held, took, hung.output()[-1500:]))
            for method, path, body in [("GET", "/v1/instances/0/frame?format=raw", None),
                                       ("POST", "/v1/instances/0/input", {"text": "hi"}),
                                       ("POST", "/v1/instances/0/input", {"tap": [5, 6]})]:
                a = call(port, method, path, body, token=TOKEN)
                check(f"beside a hung instance: {method} {path} on instance 0 answers", a.status == 200,
                      (a.status, a.body))


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-serve.")
    install = os.path.join(folder, "emu")
    try:
        sim = Simulator(bin_folder, install, ["--instances", "2", "--size", f"{WIDTH}x{HEIGHT}"])
        try:
            if not check("the simulator serves", sim.serving(), sim.output()):
                return 1
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN) as server:
                if not check("vexa serve serves", server.serving(), server.text()):
                    return 1
                try:
                    document = Document(call(port, "GET", "/v1/openapi.json", token=TOKEN).json())
                    api_cases(port, sim, document)
                    stream_case(port, document)
                    check("every operation of the document is exercised", not document.unexercised(),
                          document.unexercised())
                    security_cases(port)
                    hostile_cases(port)
                    stalled_and_idle_cases(port)
                except BaseException:
                    # A server that went away says why, if it could.
                    print("serve: vexa serve's last output:\n" + server.text()[-3000:])
                    raise

                # Restart: every call fails while the simulator is down, and
                # works again once it is back.
                sim.stop()
                a = call(port, "GET", "/v1/instances/0/frame?format=raw", token=TOKEN)
                check("the simulator stopped: 503 not_running", a.status == 503 and
                      a.json()["error"] == "not_running", (a.status, a.body, server.text()[-4000:]))
                problems = document.check_answer("GET", "/v1/instances/0/frame", a)
                check("its answer as documented", not problems, problems)
                a = call(port, "GET", "/v1/instances", token=TOKEN)
                check("the simulator stopped: instances not running", a.status == 200 and
                      not any(i["running"] for i in a.json()["instances"]), a.body)
                sim = Simulator(bin_folder, install, ["--instances", "2", "--size", f"{WIDTH}x{HEIGHT}"])
                if check("the simulator serves again", sim.serving(), sim.output()):
                    ok = wait_for(lambda: call(port, "GET", "/v1/instances/0/frame?format=raw",
                                               token=TOKEN).status == 200, 30)
                    check("after the restart: frames again", ok)
                    a = call(port, "POST", "/v1/instances/0/input", {"tap": [5, 6]}, token=TOKEN)
                    check("after the restart: a tap arrives", a.status == 200 and
                          wait_for(lambda: "touch up at 5,6" in sim.output(), 10), a.body)

                # Ctrl-C: what was pressed is released, exit 130.
                a = call(port, "POST", "/v1/instances/0/input", {"touch": "down", "at": [33, 44]}, token=TOKEN)
                a2 = call(port, "POST", "/v1/instances/1/input", {"finger": 2, "action": "down", "at": [55, 66]},
                          token=TOKEN)
                check("pressed before Ctrl-C", a.status == 200 and a2.status == 200, (a.body, a2.body))
                server.run.control_c()
                ended = wait_for(server.run.ended, 30)
                check("Ctrl-C ends vexa serve with 130", ended and server.run.code == 130,
                      f"exit {server.run.code}\n{server.text()}")
                time.sleep(0.5)
                check("Ctrl-C released what was pressed", not still_down(sim.output()) and
                      "touch up at 33,44" in sim.output() and "finger 2 up at 55,66" in sim.output(),
                      sim.output()[-1500:])
                check("and said so", "released" in server.text(), server.text()[-500:])

            # Any address but loopback without a token: one is made and shown once.
            port = free_port()
            with Server(bin_folder, install, f"0.0.0.0:{port}") as server:
                if check("0.0.0.0 without a token serves", server.serving(), server.text()):
                    made = re.search(r"\?token=([0-9a-f]{64})", server.text())
                    check("a token is made and its address shown", made is not None, server.text())
                    a = call(port, "GET", "/v1/instances")
                    check("without it: 401", a.status == 401, a.status)
                    if made:
                        a = call(port, "GET", "/v1/instances", token=made.group(1))
                        check("with it: 200", a.status == 200, a.status)
            # The token from a file's first line.
            token_file = os.path.join(folder, "token.txt")
            with open(token_file, "w") as f:
                f.write(TOKEN + "\r\nnot this line\n")
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token-file", token_file) as server:
                if check("--token-file serves", server.serving(), server.text()):
                    check("--token-file: its first line is the token",
                          call(port, "GET", "/v1/instances", token=TOKEN).status == 200 and
                          call(port, "GET", "/v1/instances").status == 401)
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, "--token-file", token_file) \
                    as server:
                check("--token and --token-file together are refused",
                      wait_for(server.run.ended, TIMEOUT) and server.run.code == 2, server.text())
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", "short") as server:
                check("a short token is refused", wait_for(server.run.ended, TIMEOUT) and server.run.code == 2 and
                      "16" in server.text(), server.text())
            for words in (["--public-url", "ftp://host/vexa"], ["--public-url", "https://user@host/"],
                          ["--public-url", "host/vexa"], ["--trusted-proxy", "127.0.0.1,proxy.example"]):
                port = free_port()
                with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, *words) as server:
                    check(f"{' '.join(words)} is refused", wait_for(server.run.ended, TIMEOUT) and
                          server.run.code == 2 and words[0] in server.text(), server.text())
            hung_beside_healthy_case(bin_folder, folder)
        finally:
            sim.stop()
        hung_input_case(bin_folder, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
