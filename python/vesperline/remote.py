"""A connection to one instance of a `vexa serve` over HTTP, with the methods
of the local ``vesperline.Connection``: frames, waits, display lookup, input
events and gestures. It needs the standard library alone, so it runs on any
system that reaches the server.

    import vesperline.remote

    with vesperline.remote.connect("http://emulator-host:8765", index=0, token="...") as emulator:
        frame = emulator.capture()
        emulator.tap(100, 200)

Failures raise the package's errors by kind, as the local connection does:
RpcFailed when the instance's emulator does not answer (or the server cannot
be reached), NoConnection for an instance the server does not have or a
token it refuses, InvalidArgument for a request it refuses, Rejected,
TimedOut; an answer that is not what vexa serve sends raises Rejected (RpcFailed
when it is cut short). ``error.function`` names the server's address that
answered.

Whatever answers at the address, each request ends within its timeout (the
connection, the request and the whole answer), reads no more than its answer
can be (a frame the bytes of its size, anything else _JSON_MOST), follows no
redirect and is never sent twice when it is a POST.
"""
from __future__ import annotations

import functools
import json
import math
import re
import threading
import time
import urllib.parse
from datetime import timedelta
from typing import Any, Callable, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple, Type

from ._connection import _INT32_MAX, _OUTCOMES, Box, Duration, Key, Point, Waited, _int32, _key
from ._errors import Error, InvalidArgument, NoConnection, Rejected, RpcFailed, Stopped, TimedOut
from ._frame import FORMATS, Frame, format_name
from ._http import Deadline, HttpConnection, malformed

__all__ = ["RemoteConnection", "connect"]

# The largest answer of the server's but a frame (a listing of many instances,
# a text sent back): a JSON body beyond it is refused unread.
_JSON_MOST = 1 << 20
# The depth of the deepest JSON answer of the server's is 4.
_JSON_DEPTH = 32
# A string of a JSON text (one left open runs to the text's end), or a bracket.
_JSON_TOKENS = re.compile(rb'"(?:[^"\\]+|\\.)*"?|(?P<open>[\[{])|(?P<close>[\]}])', re.S)
# Gestures built here from single events move in steps this far apart.
_STEP = 0.02
_LONGEST_MS = 60000
_WHERE = "vesperline.remote"

# The server's error words, as the package's errors.
_ERRORS: Dict[str, Tuple[Type[Error], int]] = {
    "not_running": (RpcFailed, 1),
    "busy": (RpcFailed, 1),
    "no_instance": (NoConnection, 2),
    "no_token": (NoConnection, 2),
    "wrong_token": (NoConnection, 2),
    "bad_host": (NoConnection, 2),
    "foreign_origin": (NoConnection, 2),
    "bad_request": (InvalidArgument, 3),
    "bad_json": (InvalidArgument, 3),
    "too_large": (InvalidArgument, 3),
    "rejected": (Rejected, 4),
    "timed_out": (TimedOut, 5),
}


def _seconds(duration: Duration, what: str) -> float:
    if isinstance(duration, timedelta):
        value = duration.total_seconds()
    elif isinstance(duration, (int, float)) and not isinstance(duration, bool):
        value = float(duration)
    else:
        raise TypeError(f"{what} must be seconds or a timedelta, not {type(duration).__name__}")
    if not (value >= 0 and math.isfinite(value)):
        raise InvalidArgument(3, _WHERE, f"a negative, infinite or unknown {what} ({duration!r})")
    return value


def _milliseconds(duration: Duration, what: str) -> int:
    """Whole milliseconds, rounded up, at most the server's longest."""
    seconds = _seconds(duration, what)
    if seconds * 1000 > _LONGEST_MS:
        raise InvalidArgument(3, _WHERE, f"{what} of {seconds:g} s: the server takes at most {_LONGEST_MS} ms")
    return math.ceil(seconds * 1000)


def _number(value: int, what: str) -> int:
    """An integer of the request, as the local connection takes it (a NumPy
    integer too; never a bool or a float)."""
    return _int32(value, what, _WHERE)


def _point(point: Point, what: str) -> List[int]:
    try:
        x, y = point
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be (x, y), not {point!r}") from None
    return [_number(x, what + " x"), _number(y, what + " y")]


def _field(answer: Any, key: str, kind: Any, where: str, valid: Callable[[Any], object] = lambda value: True) -> Any:
    """answer[key] of a JSON object the server sent, of type `kind` and
    valid(value)."""
    value = answer.get(key) if isinstance(answer, dict) else None
    if not isinstance(value, kind) or isinstance(value, bool) or not valid(value):
        raise malformed(where, f"no {key!r} of the right type and range in {str(answer)[:200]}")
    return value


def _parsed(where: str, payload: bytes) -> Any:
    """The JSON text the server sent: nested no deeper than _JSON_DEPTH (the
    parser would recurse), its numbers finite and its integers short."""
    depth = 0
    for token in _JSON_TOKENS.finditer(payload):
        depth += 1 if token.lastgroup == "open" else -1 if token.lastgroup == "close" else 0
        if depth > _JSON_DEPTH:
            raise malformed(where, f"JSON nested more than {_JSON_DEPTH} deep")

    def refuse(text: str) -> NoReturn:
        raise ValueError(f"the number {text[:40]}")

    def integer(text: str) -> int:
        return int(text) if len(text) <= 20 else refuse(text)

    def real(text: str) -> float:
        value = float(text)
        return value if math.isfinite(value) else refuse(text)

    try:
        return json.loads(payload.decode("utf-8"), parse_constant=refuse, parse_int=integer, parse_float=real)
    except ValueError as failure:
        raise malformed(where, f"no JSON ({failure}): {payload[:200]!r}") from None


def _refusal(where: str, payload: bytes) -> Tuple[str, str]:
    """The error word and reason of a refusal of the server's; ("", the
    start of the body) for a body that is none."""
    try:
        said = _parsed(where, payload)
    except Rejected:
        said = None
    if isinstance(said, dict) and isinstance(said.get("error"), str) and isinstance(said.get("reason"), str):
        return said["error"][:100], said["reason"][:1000]
    return "", payload[:200].decode("utf-8", "replace")


def _header(headers: Mapping[str, str], name: str, where: str, default: Optional[int] = None) -> int:
    """A size the server gave in header `name`: an integer of 1 or more."""
    text = headers.get(name)
    if text is None and default is not None:
        return default
    try:
        value = int(text or "")
    except ValueError:
        value = 0
    if value <= 0:
        raise malformed(where, f"the header {name} is {'missing' if text is None else repr(text)}")
    return value


def _region_numbers(region: Optional[Box]) -> Optional[List[int]]:
    """x, y, width and height, integers as the local connection takes them (a
    float is refused, never cut to another rectangle)."""
    if region is None:
        return None
    try:
        x, y, width, height = region
    except (TypeError, ValueError):
        raise TypeError(f"region must be (x, y, width, height), not {region!r}") from None
    numbers = zip(("x", "y", "width", "height"), (x, y, width, height))
    return [_int32(value, "region " + name, _WHERE) for name, value in numbers]


class RemoteConnection:
    """One instance of a `vexa serve`, made by ``vesperline.remote.connect``.

    A context manager; ``close()`` ends its HTTP connection (the server keeps
    the instance connected for its other clients). Threads may share it: each
    request takes the one HTTP connection in turn, and the wait for its turn
    is part of its timeout. Coordinates, displays and durations are as for
    the local connection."""

    url: str
    index: int

    def __init__(self, url: str, index: int = 0, *, token: Optional[str] = None, timeout: Duration = 30.0) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(f"the server's address must be http://HOST:PORT, not {url!r}")
        index = _number(index, "the instance index")
        if index < 0:
            raise InvalidArgument(3, _WHERE, f"the instance index must be an int of 0 or more: {index!r}")
        if token is not None and not isinstance(token, str):
            raise TypeError(f"token must be a str, not {type(token).__name__}")
        if token is not None and not (token and all("!" <= c <= "~" for c in token)):
            raise InvalidArgument(3, _WHERE, "a token must be printable ASCII characters without spaces")
        self.url = f"http://{parts.netloc}"
        self.index = index
        self._host = parts.hostname
        self._port = parts.port or 80
        self._token = token
        self._timeout = _seconds(timeout, "timeout")
        if not self._timeout:
            raise InvalidArgument(3, _WHERE, "a timeout of 0: each request needs time to be answered")
        self._lock = threading.Lock()
        self._http = HttpConnection(self._host, self._port)
        self._closed = False
        self._base = f"/v1/instances/{index}"
        # The instance must be there: its listing says so.
        listed = _field(self._json("GET", "/v1/instances"), "instances", list, "GET /v1/instances")
        if not any(isinstance(item, dict) and type(item.get("index")) is int and item["index"] == index
                   for item in listed):
            raise NoConnection(2, "GET /v1/instances", f"the server has no instance {index}")

    # --- HTTP -----------------------------------------------------------------

    def _request(self, method: str, path: str, body: Optional[Dict[str, Any]] = None, seconds: float = 0.0,
                 frame_bytes: Optional[Callable[[Mapping[str, str]], int]] = None) -> Tuple[int, Dict[str, str], bytes]:
        """The status, headers and body of the answer, all within the
        timeout and `seconds` more (_check says whether it is a refusal). A
        body is at most _JSON_MOST bytes, or, with `frame_bytes` and a status
        of 200, frame_bytes(headers)."""
        deadline = Deadline(self._timeout + seconds)
        where = f"{method} {path.split('?')[0]}"
        headers = {"Accept": "application/json, application/octet-stream"}
        if self._token is not None:
            headers["Authorization"] = "Bearer " + self._token
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"

        def body_most(status: int, headers: Dict[str, str]) -> int:
            return frame_bytes(headers) if frame_bytes is not None and status == 200 else _JSON_MOST

        if not self._lock.acquire(timeout=deadline.left(where)):
            raise TimedOut(5, where, f"another thread's request held the connection for the {deadline.seconds:g} s")
        try:
            if self._closed:
                raise NoConnection(2, where, "the connection is closed")
            answer = self._http.request(method, path, headers, data, deadline, body_most, where)
        finally:
            self._lock.release()
        return answer.status, answer.headers, answer.body

    @staticmethod
    def _check(where: str, status: int, headers: Mapping[str, str], payload: bytes) -> None:
        """Raises the error of an answer other than 200: a redirect, which is
        never followed, as Rejected; a refusal of the server's as its error."""
        if status == 200:
            return
        if 300 <= status < 400:
            location = headers.get("location", "")[:200]
            raise malformed(where, f"the status {status}, a redirect to {location!r}, which is not followed")
        if status < 400:
            raise malformed(where, f"the status {status}")
        word, reason = _refusal(where, payload)
        kind, code = _ERRORS.get(word, (Error, 4 if status >= 500 else 3))
        raise kind(code, where, f"{status} {word}: {reason}")

    def _json(self, method: str, path: str, body: Optional[Dict[str, Any]] = None, seconds: float = 0.0) -> Any:
        where = f"{method} {path.split('?')[0]}"
        status, headers, payload = self._request(method, path, body, seconds)
        self._check(where, status, headers, payload)
        return _parsed(where, payload)

    def _input(self, action: Dict[str, Any], seconds: float = 0.0) -> Dict[str, Any]:
        if "display" in action:
            action["display"] = _number(action["display"], "display")
        path = self._base + "/input"
        answer: Dict[str, Any] = _field(self._json("POST", path, action, seconds), "sent", dict, "POST " + path)
        return answer

    # --- The connection -------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._http.close()

    def __enter__(self) -> RemoteConnection:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vesperline.remote.RemoteConnection to instance {self.index} of {self.url}" + \
            (", closed>" if self._closed else ">")

    # --- Frames -----------------------------------------------------------------

    def capture(self, display: int = 0, into: Optional[Frame] = None, *, region: Optional[Box] = None,
                format: str = "bgra", scale: int = 1) -> Frame:
        """The current frame of `display` (or the `region` of it, in
        `format`, scaled down by `scale`), as the local capture gives it."""
        frame = Frame() if into is None else into
        if not isinstance(frame, Frame):
            raise TypeError(f"into must be a vesperline.Frame, not {type(frame).__name__}")
        name = format_name(format, _WHERE)
        scale = _number(scale, "scale")
        query = {"format": "raw", "pixels": name, "display": str(_number(display, "display")), "scale": str(scale)}
        numbers = _region_numbers(region)
        if numbers is not None:
            query["region"] = ",".join(map(str, numbers))
        path = self._base + "/frame?" + urllib.parse.urlencode(query)
        where = "GET " + path.split("?")[0]
        # The size of a region's frame is known before it comes.
        asked = None
        if numbers is not None and numbers[2] > 0 and numbers[3] > 0 and scale > 0:
            asked = (numbers[2] // scale, numbers[3] // scale)

        def frame_bytes(headers: Mapping[str, str]) -> int:
            """The bytes of the frame the headers tell of, which must be the
            frame asked for."""
            width, height = _header(headers, "x-width", where), _header(headers, "x-height", where)
            pixels = headers.get("x-pixels", name)
            if pixels != name:
                raise malformed(where, f"a frame of {pixels[:20]!r} pixels, not {name}")
            if asked is not None and (width, height) != asked:
                raise malformed(where, f"a frame of {width}x{height} for a region of {asked[0]}x{asked[1]}")
            if width * height * FORMATS[name][1] > _INT32_MAX:
                raise malformed(where, f"a frame of {width}x{height}, larger than a capture can be")
            return width * height * FORMATS[name][1]

        status, headers, payload = self._request("GET", path, frame_bytes=frame_bytes)
        self._check(where, status, headers, payload)
        if len(payload) != frame_bytes(headers):
            raise Rejected(4, where, f"{len(payload)} bytes for a frame of {frame_bytes(headers)}")
        width, height = _header(headers, "x-width", where), _header(headers, "x-height", where)
        frame._hold(payload, width, height, name, _header(headers, "x-frame-width", where, width),
                    _header(headers, "x-frame-height", where, height))
        return frame

    def _wait(self, until: str, settle_ms: int, timeout: Duration, display: int, region: Optional[Box],
              format: str, scale: int, into: Optional[Frame]) -> Waited:
        timeout_ms = _milliseconds(timeout, "timeout")
        body: Dict[str, Any] = {"until": until, "timeout_ms": timeout_ms, "display": _number(display, "display")}
        if settle_ms:
            body["for_ms"] = settle_ms
        numbers = _region_numbers(region)
        if numbers is not None:
            body["region"] = ",".join(map(str, numbers))
        path = self._base + "/wait"
        where = "POST " + path
        waited = self._json("POST", path, body, timeout_ms / 1000)
        outcome = _field(waited, "outcome", str, where, lambda value: value in _OUTCOMES.values())
        elapsed_ms = _field(waited, "elapsed_ms", (int, float), where, lambda value: value >= 0)
        captures = _field(waited, "captures", int, where, lambda value: 0 <= value <= _INT32_MAX)
        # The frame after the wait: the server answers with the outcome alone.
        frame = self.capture(display, into, region=region, format=format, scale=scale)
        return Waited(outcome, elapsed_ms / 1000, captures, None, frame)

    def wait_for_change(self, timeout: Duration, *, display: int = 0, region: Optional[Box] = None,
                        format: str = "bgra", scale: int = 1, interval: Duration = 0.02,
                        into: Optional[Frame] = None) -> Waited:
        """Waits, on the server, until the rectangle differs from the wait's
        first capture; then captures it. Waited.box is None: the server
        answers where nothing changed."""
        return self._wait("change", 0, timeout, display, region, format, scale, into)

    def wait_until_settled(self, settle: Duration, timeout: Duration, *, display: int = 0,
                           region: Optional[Box] = None, format: str = "bgra", scale: int = 1,
                           interval: Duration = 0.02, into: Optional[Frame] = None) -> Waited:
        """Waits until the rectangle has stayed the same for `settle`."""
        settle_ms = max(_milliseconds(settle, "settle"), 1)
        return self._wait("settle", settle_ms, timeout, display, region, format, scale, into)

    # --- Display lookup ---------------------------------------------------------

    def display_id(self, package: str, app_index: int = 0) -> Optional[int]:
        """The display that shows app `app_index` of `package`, or None when
        the instance says it is on none."""
        if not isinstance(package, str):
            raise TypeError(f"package must be a str, not {type(package).__name__}")
        app_index = _number(app_index, "app_index")
        if app_index < 0:
            raise InvalidArgument(3, _WHERE, f"a negative app index ({app_index})")
        query = {"package": package, "index": str(app_index)}
        path = self._base + "/display-id?" + urllib.parse.urlencode(query)
        where = "GET " + path.split("?")[0]
        status, headers, payload = self._request("GET", path)
        if status == 404 and _refusal(where, payload)[0] == "no_display":
            return None
        self._check(where, status, headers, payload)
        display: int = _field(_parsed(where, payload), "display", int, where, lambda value: 0 <= value <= _INT32_MAX)
        return display

    # --- Single events ----------------------------------------------------------

    def touch_down(self, x: int, y: int, *, display: int = 0) -> None:
        self._input({"touch": "down", "at": _point((x, y), "the point"), "display": display})

    def touch_up(self, *, display: int = 0) -> None:
        self._input({"touch": "up", "display": display})

    def finger_down(self, finger: int, x: int, y: int, *, display: int = 0) -> None:
        self._input({"finger": _number(finger, "finger"), "action": "down", "at": _point((x, y), "the point"),
                     "display": display})

    def finger_up(self, finger: int, *, display: int = 0) -> None:
        self._input({"finger": _number(finger, "finger"), "action": "up", "display": display})

    def key_down(self, key_code: Key, *, display: int = 0) -> None:
        self._input({"key": _key(key_code, _WHERE), "action": "down", "display": display})

    def key_up(self, key_code: Key, *, display: int = 0) -> None:
        self._input({"key": _key(key_code, _WHERE), "action": "up", "display": display})

    def key_press(self, key_code: Key, *, display: int = 0) -> None:
        self._input({"key": _key(key_code, _WHERE), "action": "press", "display": display})

    def text(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        self._input({"text": text})

    def release_all(self) -> None:
        """Releases everything the server pressed on the instance and has not
        released, for any of its clients: the touch, fingers and keys, on
        every display."""
        self._input({"release": "all"})

    # --- Gestures: the server's own, timed there ---------------------------------

    def tap(self, x: int, y: int, *, display: int = 0) -> None:
        self._input({"tap": _point((x, y), "the point"), "display": display})

    def long_press(self, x: int, y: int, duration: Duration, *, display: int = 0,
                   stop: Optional[threading.Event] = None) -> None:
        """A press held for `duration`, timed by the server (`stop` is
        looked at only before it is sent)."""
        ms = _milliseconds(duration, "duration")
        self._stop_check(stop)
        self._input({"long_press": _point((x, y), "the point"), "ms": ms, "display": display}, ms / 1000)

    def swipe(self, start: Point, end: Point, duration: Duration, *, display: int = 0,
              stop: Optional[threading.Event] = None) -> None:
        ms = _milliseconds(duration, "duration")
        self._stop_check(stop)
        self._input({"swipe": [_point(start, "start"), _point(end, "end")], "ms": ms, "display": display},
                    ms / 1000)

    def pinch(self, centre: Point, from_radius: int, to_radius: int, duration: Duration, *, display: int = 0,
              fingers: Tuple[int, int] = (1, 2), stop: Optional[threading.Event] = None) -> None:
        if tuple(fingers) != (1, 2):
            # The server's pinch moves fingers 1 and 2; others go as single events.
            cx, cy = _point(centre, "centre")
            from_radius, to_radius = _number(from_radius, "from_radius"), _number(to_radius, "to_radius")
            steps = max(int(_seconds(duration, "duration") / _STEP), 1)
            radius = [from_radius + (to_radius - from_radius) * i // steps for i in range(steps + 1)]
            left, right = fingers
            self.move_fingers({left: [(cx - r, cy) for r in radius], right: [(cx + r, cy) for r in radius]},
                              duration, display=display, stop=stop)
            return
        ms = _milliseconds(duration, "duration")
        self._stop_check(stop)
        self._input({"pinch": _point(centre, "centre"), "from": _number(from_radius, "from_radius"),
                     "to": _number(to_radius, "to_radius"), "ms": ms, "display": display}, ms / 1000)

    # --- Gestures of any path: single events timed here ---------------------------

    def drag(self, points: Sequence[Point], duration: Duration, *, display: int = 0,
             stop: Optional[threading.Event] = None) -> None:
        """A press at the first point, each further point in turn over
        `duration`, the release at the last; each step is a request, so the
        timing is the network's."""
        path = [_point(p, "a point") for p in points]
        if not path:
            raise InvalidArgument(3, _WHERE, "an empty path")
        self._path(lambda i: self.touch_down(*path[i], display=display), len(path), duration, stop,
                   lambda: [lambda: self.touch_up(display=display)])

    def move_fingers(self, paths: Mapping[int, Sequence[Point]], duration: Duration, *, display: int = 0,
                     stop: Optional[threading.Event] = None) -> None:
        fingers = list(paths)
        points = [[_point(p, "a point") for p in path] for path in paths.values()]
        if not fingers or not points[0] or any(len(p) != len(points[0]) for p in points):
            raise InvalidArgument(3, _WHERE, "no finger, an empty path or paths of different lengths")
        pressed: List[int] = []

        def step(i: int) -> None:
            for finger, path in zip(fingers, points):
                if finger not in pressed:
                    pressed.append(finger)
                self.finger_down(finger, *path[i], display=display)

        def releases() -> List[Callable[[], None]]:
            return [functools.partial(self.finger_up, finger, display=display) for finger in pressed]

        self._path(step, len(points[0]), duration, stop, releases)

    def _path(self, step: Callable[[int], None], count: int, duration: Duration,
              stop: Optional[threading.Event], releases: Callable[[], List[Callable[[], None]]]) -> None:
        """Runs step(i) for each of `count` points evenly timed over
        `duration`, then each of releases(), every one tried: the first that
        failed is raised after the last. On an exception before the releases
        are done, they are all tried (what they raise is let go) and the
        exception goes on."""
        seconds = _seconds(duration, "duration")
        start = time.monotonic()
        intervals = max(count - 1, 1)
        sent = released = False
        try:
            for i in range(count):
                self._sleep_until(start + seconds * i / intervals, stop)
                sent = True
                step(i)
            self._sleep_until(start + seconds, stop)
            failure = self._release(releases())
            released = True
        except BaseException:
            if sent and not released:
                self._release(releases())
            raise
        if failure is not None:
            raise failure

    @staticmethod
    def _release(releases: List[Callable[[], None]]) -> Optional[Error]:
        """Tries each release; gives the first failure."""
        failure: Optional[Error] = None
        for release in releases:
            try:
                release()
            except Error as error:
                failure = failure or error
        return failure

    @staticmethod
    def _sleep_until(when: float, stop: Optional[threading.Event]) -> None:
        left = when - time.monotonic()
        if stop is not None:
            if stop.wait(max(left, 0)):
                raise Stopped(100, _WHERE, "the gesture's stop event was set; what it pressed was released")
        elif left > 0:
            time.sleep(left)

    @staticmethod
    def _stop_check(stop: Optional[threading.Event]) -> None:
        if stop is not None and stop.is_set():
            raise Stopped(100, _WHERE, "the gesture's stop event was set before it began")


def connect(url: str, index: int = 0, *, token: Optional[str] = None, timeout: Duration = 30.0) -> RemoteConnection:
    """Instance `index` of the `vexa serve` at `url` ("http://host:8765"),
    with its `token` when it needs one; `timeout` bounds each request as a
    whole (its turn on the connection, connecting, sending and the whole
    answer) beyond the time it asks the server to spend. Raises NoConnection
    when the server has no such instance or refuses the token, RpcFailed when
    it cannot be reached."""
    return RemoteConnection(url, index, token=token, timeout=timeout)
