"""Captures and waits of a connection: the whole frame or a rectangle of it
in a format, scaled down, with change reports, and waits for a change or for
the picture to settle, over the DLL's region functions."""
from __future__ import annotations

from ctypes import byref
from typing import Any, Callable, Optional

from ._checks import Box, Duration, int32, region as _region, wait_milliseconds
from ._errors import InvalidArgument, Rejected
from ._frame import FORMATS, Frame, format_name
from ._handle import Handle
from ._library import Region, RegionInfo, Wait
from ._types import OUTCOMES, Change, Waited

_CAPTURE = "vexa_capture_display"
_CAPTURE_REGION = "vexa_capture_region"
_WAIT_REGION = "vexa_wait_region"
_CHANGE_UNKNOWN = -1  # vexa_region_info.changed when nothing was compared
# Waits capture at most this often (seconds) unless told otherwise.
WAIT_INTERVAL = 0.02


def request(region: Optional[Box], format: str, scale: int, report_changes: bool) -> Region:
    """The DLL's vexa_region of a capture's arguments, packed rows."""
    asked = Region()
    box = _region(region, _CAPTURE_REGION)
    if box is not None:
        asked.x, asked.y, asked.width, asked.height = box
    asked.format = FORMATS[format_name(format, _CAPTURE_REGION)][0]
    asked.scale = int32(scale, "scale", _CAPTURE_REGION)
    asked.report_changes = int(report_changes)
    return asked


def _format_of(asked: Region) -> str:
    return next(name for name, (number, _) in FORMATS.items() if number == asked.format)


def _box(info: RegionInfo) -> Optional[Box]:
    if info.changed != 1:
        return None
    return (info.change_x, info.change_y, info.change_width, info.change_height)


def _frame(into: Optional[Frame]) -> Frame:
    frame = Frame() if into is None else into
    if not isinstance(frame, Frame):
        raise TypeError(f"into must be a vesperline.Frame, not {type(frame).__name__}")
    return frame


class Captures(Handle):
    """The frames of a connection."""

    def capture(
        self,
        display: int = 0,
        into: Optional[Frame] = None,
        *,
        region: Optional[Box] = None,
        format: str = "bgra",
        scale: int = 1,
    ) -> Frame:
        """The current frame of `display`, as a Frame sized from the display.

        With `region` (x, y, width, height), only that rectangle of the
        frame; with `format`, its pixels in "bgra" (the renderer's order),
        "rgba", "bgr", "rgb" or "grey"; with `scale` 2, 3 or 4, each pixel the
        rounded mean of scale x scale pixels of the display (a rest of fewer
        columns or rows is left out). The DLL converts and scales as it
        copies. A rectangle that leaves the frame raises InvalidArgument.

        With `into`, captures into that frame and returns it: its memory is
        reused, and a frame larger than before is captured again into more,
        so a frame is never cut. A failed capture leaves `into` as it was (or
        empty, 0x0, when it had to be resized first)."""
        frame = _frame(into)
        display = int32(display, "display", _CAPTURE)
        asked = request(region, format, scale, False)
        if (asked.x, asked.y, asked.width, asked.height, asked.format, asked.scale) == (0, 0, 0, 0, 0, 1):
            frame._capture(self._library.capture_display, self._live(_CAPTURE), display, self._library.failure)
        else:
            self._capture_region(frame, display, asked)
        return frame

    def capture_changes(
        self,
        display: int = 0,
        into: Optional[Frame] = None,
        *,
        region: Optional[Box] = None,
        format: str = "bgra",
        scale: int = 1,
    ) -> Change:
        """Captures as ``capture`` does (always through the DLL's region
        capture) and says whether the rectangle changed since the last
        capture with a change report of this rectangle through the
        connection's handle, and where."""
        frame = _frame(into)
        display = int32(display, "display", _CAPTURE_REGION)
        info = self._capture_region(frame, display, request(region, format, scale, True))
        return Change(None if info.changed == _CHANGE_UNKNOWN else info.changed == 1, _box(info), frame)

    # --- Waits ------------------------------------------------------------------
    # A wait captures the rectangle again and again, as capture_changes does,
    # a capture at most every `interval` seconds, until what it waits for
    # happens or `timeout` has passed; the last capture stays in the frame.
    # Whichever of the three ended it, it returns (a wait that timed out
    # raises nothing; Waited.outcome says so); a capture that fails raises,
    # TimedOut for the connection's deadline, which holds for each capture.
    # Times are seconds or a timedelta, rounded up to whole milliseconds.

    def wait_for_change(
        self,
        timeout: Duration,
        *,
        display: int = 0,
        region: Optional[Box] = None,
        format: str = "bgra",
        scale: int = 1,
        interval: Duration = WAIT_INTERVAL,
        into: Optional[Frame] = None,
    ) -> Waited:
        """Waits until the rectangle differs from the wait's first capture."""
        return self._wait(0, 0, timeout, interval, display, region, format, scale, into)

    def wait_until_settled(
        self,
        settle: Duration,
        timeout: Duration,
        *,
        display: int = 0,
        region: Optional[Box] = None,
        format: str = "bgra",
        scale: int = 1,
        interval: Duration = WAIT_INTERVAL,
        into: Optional[Frame] = None,
    ) -> Waited:
        """Waits until the rectangle has stayed the same for `settle`."""
        settle_ms = wait_milliseconds(settle, "settle", _WAIT_REGION)
        return self._wait(1, settle_ms, timeout, interval, display, region, format, scale, into)

    def _region_function(self, name: str) -> Callable[..., int]:
        function: Optional[Callable[..., int]] = getattr(self._library, name)
        if function is None:
            raise InvalidArgument(
                3,
                "vexa_" + name,
                f"{self._library.path} has no region capture (it lacks vexa_{name}):"
                " capture the whole frame in BGRA, or use a vesperline DLL that has one",
            )
        return function

    def _capture_region(self, frame: Frame, display: int, asked: Region) -> RegionInfo:
        capture_region = self._region_function("capture_region")
        handle = self._live(_CAPTURE_REGION)
        return frame._capture_region(
            lambda size, pixels, info: capture_region(handle, display, byref(asked), size, pixels, byref(info)),
            _CAPTURE_REGION,
            _format_of(asked),
            self._library.region_refusal_text,
            self._library.failure,
        )

    def _wait(
        self,
        until: int,
        settle_ms: int,
        timeout: Duration,
        interval: Duration,
        display: int,
        region: Optional[Box],
        format: str,
        scale: int,
        into: Optional[Frame],
    ) -> Waited:
        timeout_ms = wait_milliseconds(timeout, "timeout", _WAIT_REGION)
        interval_ms = wait_milliseconds(interval, "interval", _WAIT_REGION)
        frame = _frame(into)
        display = int32(display, "display", _WAIT_REGION)
        asked = request(region, format, scale, True)
        wait_region = self._region_function("wait_region")
        handle = self._live(_WAIT_REGION)
        wait = Wait()
        elapsed_ms = 0

        def call(size: int, pixels: Any, info: RegionInfo) -> int:
            # A first wait that the DLL refuses for the buffer's size counts
            # in the time taken.
            nonlocal elapsed_ms
            wait.until, wait.settle_ms, wait.interval_ms, wait.timeout_ms = until, settle_ms, interval_ms, timeout_ms
            wait.outcome = wait.elapsed_ms = wait.captures = 0
            result = wait_region(handle, display, byref(asked), byref(wait), size, pixels, byref(info))
            elapsed_ms += wait.elapsed_ms
            return result

        info = frame._capture_region(
            call, _WAIT_REGION, _format_of(asked), self._library.region_refusal_text, self._library.failure
        )
        outcome = OUTCOMES.get(wait.outcome)
        if outcome is None:
            raise Rejected(4, _WAIT_REGION, f"the wait ended with an unknown outcome {wait.outcome}")
        return Waited(outcome, elapsed_ms / 1000, wait.captures, _box(info), frame)
