"""A connection to one instance of a `vexa serve` over HTTP, with the methods
of the local ``vesperline.Connection``: frames, waits, display lookup, input
events, gestures and image search. It needs the standard library alone, so
it runs on any system that reaches the server.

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
can be (a frame the bytes of its size, anything else 1 MiB), follows no
redirect and is never sent twice when it is a POST.
"""
from __future__ import annotations

import math
import urllib.parse
from typing import Any, Dict, List, Mapping, Optional

from . import _template
from ._checks import INT32_MAX, Box, Duration, max_matches as _max_matches, region as _region
from ._checks import threshold as _threshold
from ._errors import InvalidArgument, Rejected
from ._frame import FORMATS, Frame, format_name
from ._http import malformed
from ._remote_client import WHERE, milliseconds, number, seconds
from ._remote_gestures import Gestures
from ._search import not_found_within, not_tapped
from ._serve_answers import check, field, header, parsed, refusal
from ._template import Template
from ._types import OUTCOMES, Found, Match, Waited

__all__ = ["RemoteConnection", "connect"]


def _region_text(region: Optional[Box]) -> Optional[str]:
    box = _region(region, WHERE)
    return None if box is None else ",".join(map(str, box))


def _match(answer: Any, where: str) -> Match:
    """A place the server found: its corner, its size of 1 or more and its
    score, -1 to 1."""

    def whole(key: str, least: int) -> int:
        value: int = field(answer, key, int, where, lambda value: least <= value <= INT32_MAX)
        return value

    score = field(answer, "score", (int, float), where, lambda value: math.isfinite(value) and -1 <= value <= 1)
    return Match(whole("x", -INT32_MAX), whole("y", -INT32_MAX), whole("width", 1), whole("height", 1), float(score))


class RemoteConnection(Gestures):
    """One instance of a `vexa serve`, made by ``vesperline.remote.connect``.

    A context manager; ``close()`` ends its HTTP connection (the server keeps
    the instance connected for its other clients). Threads may share it: each
    request takes the one HTTP connection in turn, and the wait for its turn
    is part of its timeout. Coordinates, displays and durations are as for
    the local connection."""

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
        name = format_name(format, WHERE)
        scale = number(scale, "scale")
        query = {"format": "raw", "pixels": name, "display": str(number(display, "display")), "scale": str(scale)}
        box = _region(region, WHERE)
        if box is not None:
            query["region"] = ",".join(map(str, box))
        path = self._base + "/frame?" + urllib.parse.urlencode(query)
        where = "GET " + path.split("?")[0]
        # The size of a region's frame is known before it comes.
        asked = None
        if box is not None and box[2] > 0 and box[3] > 0 and scale > 0:
            asked = (box[2] // scale, box[3] // scale)

        def frame_bytes(headers: Mapping[str, str]) -> int:
            """The bytes of the frame the headers tell of, which must be the
            frame asked for."""
            width, height = header(headers, "x-width", where), header(headers, "x-height", where)
            pixels = headers.get("x-pixels", name)
            if pixels != name:
                raise malformed(where, f"a frame of {pixels[:20]!r} pixels, not {name}")
            if asked is not None and (width, height) != asked:
                raise malformed(where, f"a frame of {width}x{height} for a region of {asked[0]}x{asked[1]}")
            if width * height * FORMATS[name][1] > INT32_MAX:
                raise malformed(where, f"a frame of {width}x{height}, larger than a capture can be")
            return width * height * FORMATS[name][1]

        status, headers, payload = self._request("GET", path, frame_bytes=frame_bytes)
        check(where, status, headers, payload)
        if len(payload) != frame_bytes(headers):
            raise Rejected(4, where, f"{len(payload)} bytes for a frame of {frame_bytes(headers)}")
        width, height = header(headers, "x-width", where), header(headers, "x-height", where)
        frame._hold(payload, width, height, name, header(headers, "x-frame-width", where, width),
                    header(headers, "x-frame-height", where, height))
        return frame

    def _wait(self, until: str, settle_ms: int, timeout: Duration, display: int, region: Optional[Box],
              format: str, scale: int, into: Optional[Frame]) -> Waited:
        timeout_ms = milliseconds(timeout, "timeout")
        body: Dict[str, Any] = {"until": until, "timeout_ms": timeout_ms, "display": number(display, "display")}
        if settle_ms:
            body["for_ms"] = settle_ms
        box = _region_text(region)
        if box is not None:
            body["region"] = box
        path = self._base + "/wait"
        where = "POST " + path
        waited = self._json("POST", path, body, timeout_ms / 1000)
        outcome = field(waited, "outcome", str, where, lambda value: value in OUTCOMES.values())
        elapsed_ms = field(waited, "elapsed_ms", (int, float), where, lambda value: value >= 0)
        captures = field(waited, "captures", int, where, lambda value: 0 <= value <= INT32_MAX)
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
        settle_ms = max(milliseconds(settle, "settle"), 1)
        return self._wait("settle", settle_ms, timeout, display, region, format, scale, into)

    # --- Display lookup ---------------------------------------------------------

    def display_id(self, package: str, app_index: int = 0) -> Optional[int]:
        """The display that shows app `app_index` of `package`, or None when
        the instance says it is on none."""
        if not isinstance(package, str):
            raise TypeError(f"package must be a str, not {type(package).__name__}")
        app_index = number(app_index, "app_index")
        if app_index < 0:
            raise InvalidArgument(3, WHERE, f"a negative app index ({app_index})")
        query = {"package": package, "index": str(app_index)}
        path = self._base + "/display-id?" + urllib.parse.urlencode(query)
        where = "GET " + path.split("?")[0]
        status, headers, payload = self._request("GET", path)
        if status == 404 and refusal(where, payload)[0] == "no_display":
            return None
        check(where, status, headers, payload)
        display: int = field(parsed(where, payload), "display", int, where, lambda value: 0 <= value <= INT32_MAX)
        return display

    # --- Image search: the server's, on its captures ------------------------------

    def find(self, template: Template, *, threshold: float = 0.9, max_matches: int = 0, display: int = 0,
             region: Optional[Box] = None, scale: int = 1) -> Found:
        """Has the server capture `display` once and look in `region` for
        `template` (a Frame, a NumPy uint8 array, or a PNG file's bytes or
        path, as the local find takes them; it goes as a PNG), as the local
        find does."""
        return self._find(_template.pixels(template, WHERE), threshold, max_matches, display, region, scale, None)

    def wait_for_image(self, template: Template, timeout: Duration, *, threshold: float = 0.9,
                       max_matches: int = 0, display: int = 0, region: Optional[Box] = None, scale: int = 1,
                       interval: Duration = 0.02) -> Found:
        """Has the server search as ``find`` does, on fresh captures, until
        the template is found or `timeout` has passed (at most 60 s), which
        raises TimedOut. The server picks how often it searches."""
        seconds(interval, "interval")  # checked as the local one is; the server picks its own
        timeout_ms = milliseconds(timeout, "timeout")
        picture = _template.pixels(template, WHERE)
        found = self._find(picture, threshold, max_matches, display, region, scale, timeout_ms)
        if not found.found:
            raise not_found_within(timeout_ms / 1000, found, WHERE)
        return found

    def tap_image(self, template: Template, *, threshold: float = 0.9, display: int = 0,
                  region: Optional[Box] = None, scale: int = 1) -> Found:
        """Finds the template as ``find`` does and taps the centre of the best
        place; raises Rejected, tapping nothing, when it is not found."""
        found = self.find(template, threshold=threshold, display=display, region=region, scale=scale)
        if not found.found:
            raise not_tapped(found, threshold, WHERE)
        self.tap(*found.best.centre, display=display)
        return found

    def _find(self, picture: _template.Pixels, threshold: float, max_matches: int, display: int,
              region: Optional[Box], scale: int, wait_ms: Optional[int]) -> Found:
        threshold = _threshold(threshold, WHERE)
        most = _max_matches(max_matches, WHERE)
        query = {"display": str(number(display, "display")), "scale": str(number(scale, "scale")),
                 "threshold": repr(threshold)}
        box = _region_text(region)
        if box is not None:
            query["region"] = box
        if most:
            query["all"] = "1"
        if wait_ms is not None:
            query["wait_ms"] = str(wait_ms)
        path = self._base + "/find?" + urllib.parse.urlencode(query)
        where = "POST " + path.split("?")[0]
        answer = self._json("POST", path, seconds=(wait_ms or 0) / 1000,
                            data=("image/png", _template.png(picture)))
        found = answer.get("found") if isinstance(answer, dict) else None
        if not isinstance(found, bool):
            raise malformed(where, f"no 'found' of the right type in {str(answer)[:200]}")
        best = _match(field(answer, "best", dict, where), where)
        listed = answer.get("matches")
        if listed is not None and not isinstance(listed, list):
            raise malformed(where, f"'matches' is neither a list nor null in {str(answer)[:200]}")
        matches: List[Match] = [_match(item, where) for item in (listed or [])[:most]]
        return Found(found, best, matches)


def connect(url: str, index: int = 0, *, token: Optional[str] = None, timeout: Duration = 30.0) -> RemoteConnection:
    """Instance `index` of the `vexa serve` at `url` ("http://host:8765"),
    with its `token` when it needs one; `timeout` bounds each request as a
    whole (its turn on the connection, connecting, sending and the whole
    answer) beyond the time it asks the server to spend. Raises NoConnection
    when the server has no such instance or refuses the token, RpcFailed when
    it cannot be reached."""
    return RemoteConnection(url, index, token=token, timeout=timeout)
