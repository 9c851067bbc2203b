"""Image search of a connection: a template looked for in a capture by the
DLL (vexa_find_image), once, until found, or to tap what it finds."""
from __future__ import annotations

import ctypes
import time
from ctypes import byref
from typing import Any, Optional

from . import _library
from ._capture import WAIT_INTERVAL, request
from ._checks import Box, Duration, int32, max_matches as _max_matches, nanoseconds, threshold as _threshold
from ._errors import InvalidArgument, Rejected, TimedOut
from ._frame import FORMATS
from ._gestures import Gestures
from ._library import Image, Search
from ._template import Pixels, Template, pixels as _template_pixels
from ._types import Found, Match

FIND = "vexa_find_image"


def not_found_within(seconds: float, found: Found, function: str) -> TimedOut:
    """The error of a wait_for_image that did not find its template."""
    return TimedOut(5, function, f"the template was not found within {seconds:g} s (best score {found.score:.3f})")


def not_tapped(found: Found, threshold: float, function: str) -> Rejected:
    """The error of a tap_image that did not find its template."""
    return Rejected(
        4, function, f"the template was not found (best score {found.score:.3f}, threshold {threshold}): nothing tapped"
    )


class Searches(Gestures):
    """The image search of a connection; tap_image taps through the gestures."""

    def find(
        self,
        template: Template,
        *,
        threshold: float = 0.9,
        max_matches: int = 0,
        display: int = 0,
        region: Optional[Box] = None,
        scale: int = 1,
    ) -> Found:
        """Captures `display` once and looks in `region` (the whole frame
        when None; with `scale`, the rectangle scaled down before the
        template is compared) for `template`: a Frame, a NumPy uint8 array
        (HxW grey, HxWx3 BGR, HxWx4 BGRA whose pixels of alpha 0 do not
        count), the bytes of a PNG file or its path (8-bit grey, RGB or RGBA,
        alpha as with BGRA). Places score by normalised cross-correlation,
        -1 to 1; the best is found when it scores `threshold` or more. With
        `max_matches`, up to that many places that score the threshold or
        more come in Found.matches."""
        return self._search(_template_pixels(template), threshold, max_matches, display, region, scale)

    def _search(
        self, picture: Pixels, threshold: float, max_matches: int, display: int, region: Optional[Box], scale: int
    ) -> Found:
        handle = self._live(FIND)
        display = int32(display, "display", FIND)
        find_image = self._library.find_image
        if find_image is None:
            raise InvalidArgument(3, FIND, f"{self._library.path} has no image search (it lacks {FIND})")
        threshold = _threshold(threshold, FIND)
        capacity = _max_matches(max_matches, FIND)
        data = ctypes.create_string_buffer(picture.data, len(picture.data))
        matches = (_library.Match * max(capacity, 1))()
        search = Search()
        search.size = ctypes.sizeof(search)
        search.region = request(region, "bgra", scale, False)
        search.image = Image(
            picture.width, picture.height, FORMATS[picture.format][0], 0, ctypes.cast(data, ctypes.c_void_p), None, 0,
            int(picture.alpha_mask),
        )
        search.threshold = threshold
        search.matches = matches
        search.capacity = capacity
        answer = _library.Found()
        result = find_image(handle, display, byref(search), byref(answer))
        if result:
            raise self._library.failure(result, FIND)

        def match(m: Any) -> Match:
            return Match(m.x, m.y, m.width, m.height, m.score)

        count = max(0, min(answer.count, capacity))
        return Found(bool(answer.found), match(answer.best), [match(m) for m in matches[:count]])

    def wait_for_image(
        self,
        template: Template,
        timeout: Duration,
        *,
        threshold: float = 0.9,
        max_matches: int = 0,
        display: int = 0,
        region: Optional[Box] = None,
        scale: int = 1,
        interval: Duration = WAIT_INTERVAL,
    ) -> Found:
        """Searches as ``find`` does, a search at most every `interval`,
        until the template is found (and returns what that search found) or
        `timeout` has passed, which raises TimedOut after one last search."""
        timeout_ns = nanoseconds(timeout, "timeout", FIND)
        interval_s = nanoseconds(interval, "interval", FIND) / 1e9
        picture = _template_pixels(template)  # read once, searched for again and again
        deadline = time.monotonic() + timeout_ns / 1e9
        while True:
            started = time.monotonic()
            found = self._search(picture, threshold, max_matches, display, region, scale)
            if found.found:
                return found
            if started >= deadline:
                raise not_found_within(timeout_ns / 1e9, found, FIND)
            time.sleep(max(0.0, min(started + interval_s, deadline) - time.monotonic()))

    def tap_image(
        self,
        template: Template,
        *,
        threshold: float = 0.9,
        display: int = 0,
        region: Optional[Box] = None,
        scale: int = 1,
    ) -> Found:
        """Finds the template as ``find`` does and taps the centre of the best
        place; raises Rejected, tapping nothing, when it is not found."""
        found = self.find(template, threshold=threshold, display=display, region=region, scale=scale)
        if not found.found:
            raise not_tapped(found, threshold, FIND)
        self.tap(*found.best.centre, display=display)
        return found
