"""The HTTP side of vesperline.remote: one instance of a `vexa serve`, its
requests each within their timeout on one kept connection that threads take
in turn, and the single input events, one request each."""
from __future__ import annotations

import json
import threading
import urllib.parse
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ._checks import Duration, Key, Point, int32, key as _key, nanoseconds, point as _point
from ._errors import InvalidArgument, NoConnection, TimedOut
from ._http import Deadline, HttpConnection
from ._serve_answers import JSON_MOST, check, field, parsed

# The function that the remote client's own refusals name.
WHERE = "vesperline.remote"
# The longest time a request may ask the server to spend.
_LONGEST_MS = 60000


def seconds(duration: Duration, what: str) -> float:
    """A duration as seconds: 0 or more, finite, as the local connection takes it."""
    return nanoseconds(duration, what, WHERE) / 1e9


def milliseconds(duration: Duration, what: str) -> int:
    """Whole milliseconds, rounded up, at most the server's longest."""
    ns = nanoseconds(duration, what, WHERE)
    if ns > _LONGEST_MS * 1_000_000:
        raise InvalidArgument(3, WHERE, f"{what} of {ns / 1e9:g} s: the server takes at most {_LONGEST_MS} ms")
    return -(-ns // 1_000_000)


def number(value: int, what: str) -> int:
    """An integer of the request, as the local connection takes it (a NumPy
    integer too; never a bool or a float)."""
    return int32(value, what, WHERE)


def point(at: Point, what: str) -> List[int]:
    return list(_point(at, what, WHERE))


class Client:
    """One instance of a `vexa serve` over one kept HTTP connection; a
    context manager, whose close ends the HTTP connection."""

    url: str
    index: int

    def __init__(self, url: str, index: int = 0, *, token: Optional[str] = None, timeout: Duration = 30.0) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(f"the server's address must be http://HOST:PORT, not {url!r}")
        index = number(index, "the instance index")
        if index < 0:
            raise InvalidArgument(3, WHERE, f"the instance index must be an int of 0 or more: {index!r}")
        if token is not None and not isinstance(token, str):
            raise TypeError(f"token must be a str, not {type(token).__name__}")
        if token is not None and not (token and all("!" <= c <= "~" for c in token)):
            raise InvalidArgument(3, WHERE, "a token must be printable ASCII characters without spaces")
        self.url = f"http://{parts.netloc}"
        self.index = index
        self._token = token
        self._timeout = seconds(timeout, "timeout")
        if not self._timeout:
            raise InvalidArgument(3, WHERE, "a timeout of 0: each request needs time to be answered")
        self._lock = threading.Lock()
        self._http = HttpConnection(parts.hostname, parts.port or 80)
        self._closed = False
        self._base = f"/v1/instances/{index}"
        # The instance must be there: its listing says so.
        listed = field(self._json("GET", "/v1/instances"), "instances", list, "GET /v1/instances")
        if not any(isinstance(item, dict) and type(item.get("index")) is int and item["index"] == index
                   for item in listed):
            raise NoConnection(2, "GET /v1/instances", f"the server has no instance {index}")

    # --- HTTP -----------------------------------------------------------------

    def _request(self, method: str, path: str, body: Optional[Dict[str, Any]] = None, seconds: float = 0.0,
                 frame_bytes: Optional[Callable[[Mapping[str, str]], int]] = None,
                 data: Optional[Tuple[str, bytes]] = None) -> Tuple[int, Dict[str, str], bytes]:
        """The status, headers and body of the answer, all within the
        timeout and `seconds` more (check says whether it is a refusal). The
        request's body is `body` as JSON, or `data` (its content type and
        bytes). An answer's body is at most JSON_MOST bytes, or, with
        `frame_bytes` and a status of 200, frame_bytes(headers)."""
        deadline = Deadline(self._timeout + seconds)
        where = f"{method} {path.split('?')[0]}"
        headers = {"Accept": "application/json, application/octet-stream"}
        if self._token is not None:
            headers["Authorization"] = "Bearer " + self._token
        sent = None
        if body is not None:
            data = ("application/json", json.dumps(body).encode("utf-8"))
        if data is not None:
            headers["Content-Type"], sent = data

        def body_most(status: int, headers: Dict[str, str]) -> int:
            return frame_bytes(headers) if frame_bytes is not None and status == 200 else JSON_MOST

        if not self._lock.acquire(timeout=deadline.left(where)):
            raise TimedOut(5, where, f"another thread's request held the connection for the {deadline.seconds:g} s")
        try:
            if self._closed:
                raise NoConnection(2, where, "the connection is closed")
            answer = self._http.request(method, path, headers, sent, deadline, body_most, where)
        finally:
            self._lock.release()
        return answer.status, answer.headers, answer.body

    def _json(self, method: str, path: str, body: Optional[Dict[str, Any]] = None, seconds: float = 0.0,
              data: Optional[Tuple[str, bytes]] = None) -> Any:
        where = f"{method} {path.split('?')[0]}"
        status, headers, payload = self._request(method, path, body, seconds, data=data)
        check(where, status, headers, payload)
        return parsed(where, payload)

    def _input(self, action: Dict[str, Any], seconds: float = 0.0) -> Dict[str, Any]:
        if "display" in action:
            action["display"] = number(action["display"], "display")
        path = self._base + "/input"
        answer: Dict[str, Any] = field(self._json("POST", path, action, seconds), "sent", dict, "POST " + path)
        return answer

    # --- The connection -------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._http.close()

    # --- Single events ----------------------------------------------------------

    def touch_down(self, x: int, y: int, *, display: int = 0) -> None:
        self._input({"touch": "down", "at": point((x, y), "the point"), "display": display})

    def touch_up(self, *, display: int = 0) -> None:
        self._input({"touch": "up", "display": display})

    def finger_down(self, finger: int, x: int, y: int, *, display: int = 0) -> None:
        self._input({"finger": number(finger, "finger"), "action": "down", "at": point((x, y), "the point"),
                     "display": display})

    def finger_up(self, finger: int, *, display: int = 0) -> None:
        self._input({"finger": number(finger, "finger"), "action": "up", "display": display})

    def key_down(self, key_code: Key, *, display: int = 0) -> None:
        self._input({"key": _key(key_code, WHERE), "action": "down", "display": display})

    def key_up(self, key_code: Key, *, display: int = 0) -> None:
        self._input({"key": _key(key_code, WHERE), "action": "up", "display": display})

    def key_press(self, key_code: Key, *, display: int = 0) -> None:
        self._input({"key": _key(key_code, WHERE), "action": "press", "display": display})

    def text(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        self._input({"text": text})

    def release_all(self) -> None:
        """Releases everything the server pressed on the instance and has not
        released, for any of its clients: the touch, fingers and keys, on
        every display."""
        self._input({"release": "all"})
