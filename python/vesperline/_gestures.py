"""Gestures of a connection: a tap, a long press, a swipe, a drag, several
fingers' paths and a pinch, each built here as the DLL's steps and played by
the DLL (vexa_play_gesture) on its high-resolution clock."""
from __future__ import annotations

import ctypes
import threading
from ctypes import byref, c_int32
from typing import Callable, List, Mapping, Optional, Sequence, Tuple

from ._checks import Duration, Point, finger as _finger, int32, nanoseconds as _nanoseconds, point as _point
from ._errors import STOPPED, Error, InvalidArgument, Stopped
from ._handle import Handle
from ._input import FINGER_DOWN, FINGER_UP, TOUCH_DOWN, TOUCH_UP
from ._library import GestureInfo, Step

# Gestures move in steps this far apart: a swipe or a pinch of 0.3 s makes 15
# moves after its press.
_STEP_NS = 20_000_000
STEP_INTERVAL = _STEP_NS / 1e9
# What the DLL plays at most: steps, and nanoseconds from the start.
_MOST_STEPS = 1_000_000
_LONGEST_GESTURE_NS = 24 * 3600 * 1_000_000_000
# The step kinds of vexa_step, and the function each stands for.
_STEP_TOUCH_DOWN, _STEP_TOUCH_UP, _STEP_FINGER_DOWN, _STEP_FINGER_UP = 1, 2, 3, 4
_STEP_FUNCTIONS = {
    _STEP_TOUCH_DOWN: TOUCH_DOWN,
    _STEP_TOUCH_UP: TOUCH_UP,
    _STEP_FINGER_DOWN: FINGER_DOWN,
    _STEP_FINGER_UP: FINGER_UP,
}
_PLAY_GESTURE = "vexa_play_gesture"
_GESTURE_FAILED = 2  # vexa_gesture_info.ended of a step that failed
# A gesture's waiting thread looks this often whether to stop it (seconds).
_STOP_POLL = 0.002

_Steps = List[Tuple[int, int, int, int, int]]


def _step_count(nanoseconds: int, fingers: int) -> int:
    """The moves of a swipe or pinch: one every 20 ms, in fewer, longer steps
    where that would pass what the DLL plays."""
    return min(max(nanoseconds // _STEP_NS, 1), _MOST_STEPS // fingers - 2)


def _along(a: int, b: int, i: int, steps: int) -> int:
    """Coordinate i of `steps` on the way from a to b, cut towards a."""
    travelled = abs(b - a) * i // steps
    return a + travelled if b >= a else a - travelled


def _at_us(nanoseconds: int, count: int, i: int) -> int:
    """The time of step i of `count` over `nanoseconds`, in microseconds."""
    return nanoseconds * i // max(count - 1, 1) // 1000 if count > 1 else 0


def _touch_path(count: int, point_at: Callable[[int], Point], nanoseconds: int) -> _Steps:
    """Single touch: a press at point 0, a move to each further point at its
    step, the release at the end."""
    if count + 1 > _MOST_STEPS:
        raise InvalidArgument(3, TOUCH_DOWN, f"more than {_MOST_STEPS} steps")
    steps = [(_at_us(nanoseconds, count, i), _STEP_TOUCH_DOWN, 0, *point_at(i)) for i in range(count)]
    steps.append((nanoseconds // 1000, _STEP_TOUCH_UP, 0, 0, 0))
    return steps


def _finger_paths(fingers: List[int], count: int, point_at: Callable[[int, int], Point], nanoseconds: int) -> _Steps:
    """Multi-touch: every finger pressed at its point 0 (point_at(f, 0) for
    fingers[f]), moved at each step, all released at the end."""
    if (count + 1) * len(fingers) > _MOST_STEPS:
        raise InvalidArgument(3, FINGER_DOWN, f"more than {_MOST_STEPS} steps")
    steps = [
        (_at_us(nanoseconds, count, i), _STEP_FINGER_DOWN, finger, *point_at(f, i))
        for i in range(count)
        for f, finger in enumerate(fingers)
    ]
    steps += [(nanoseconds // 1000, _STEP_FINGER_UP, finger, 0, 0) for finger in fingers]
    return steps


def _stopped(function: str) -> Stopped:
    return Stopped(STOPPED, function, "the gesture's stop event was set; what it pressed was released")


class Gestures(Handle):
    """The gestures of a connection.

    The DLL plays each gesture on the system's high-resolution clock, keeping
    its time from its start: step i of a gesture of n points comes at
    duration * i / (n - 1), so a call that overruns its step delays that step
    only. It runs on a thread of the package's while the calling thread
    waits, so that the calling thread can look at `stop` and take
    KeyboardInterrupt every 2 ms. A gesture that fails or is interrupted
    (KeyboardInterrupt included), or whose `stop` event is set (it raises
    Stopped then), releases what it pressed, each release tried, and nothing
    that another gesture or thread of the connection holds, before the
    exception leaves it. A press that timed out may still arrive, so it is
    released; one the DLL refused did not happen, and is not. A gesture lasts
    at most 24 hours."""

    def tap(self, x: int, y: int, *, display: int = 0) -> None:
        """A press and a release at once."""
        at = _point((x, y), "the point", TOUCH_DOWN)
        self._play(_touch_path(1, lambda i: at, 0), 0, display, None, TOUCH_DOWN)  # the press and release at 0

    def long_press(
        self, x: int, y: int, duration: Duration, *, display: int = 0, stop: Optional[threading.Event] = None
    ) -> None:
        """A press held for `duration`, then released."""
        at = _point((x, y), "the point", TOUCH_DOWN)
        ns = _nanoseconds(duration, "duration", TOUCH_DOWN)
        self._play(_touch_path(1, lambda i: at, ns), ns, display, stop, TOUCH_DOWN)

    def swipe(
        self,
        start: Point,
        end: Point,
        duration: Duration,
        *,
        display: int = 0,
        stop: Optional[threading.Event] = None,
    ) -> None:
        """A press at `start`, moves along the straight line every 20 ms,
        reaching `end` at `duration`, and the release there."""
        (x0, y0), (x1, y1) = _point(start, "start", TOUCH_DOWN), _point(end, "end", TOUCH_DOWN)
        ns = _nanoseconds(duration, "duration", TOUCH_DOWN)
        steps = _step_count(ns, 1)
        path = _touch_path(steps + 1, lambda i: (_along(x0, x1, i, steps), _along(y0, y1, i, steps)), ns)
        self._play(path, ns, display, stop, TOUCH_DOWN)

    def drag(
        self, points: Sequence[Point], duration: Duration, *, display: int = 0, stop: Optional[threading.Event] = None
    ) -> None:
        """A press at the first point, then each further point in turn, evenly
        timed so that the last is reached at `duration`, and the release
        there. One point is held for `duration`."""
        path = [_point(point, "a point", TOUCH_DOWN) for point in points]
        if not path:
            raise InvalidArgument(3, TOUCH_DOWN, "an empty path")
        ns = _nanoseconds(duration, "duration", TOUCH_DOWN)
        self._play(_touch_path(len(path), path.__getitem__, ns), ns, display, stop, TOUCH_DOWN)

    def move_fingers(
        self,
        paths: Mapping[int, Sequence[Point]],
        duration: Duration,
        *,
        display: int = 0,
        stop: Optional[threading.Event] = None,
    ) -> None:
        """Several fingers at once: `paths` maps each finger (1 to 10) to its
        points, all paths as long. At each step every finger moves to its
        next point, evenly timed over `duration`; then all are released.
        Fingers are pressed and moved in the mapping's order."""
        fingers = [_finger(finger, FINGER_DOWN) for finger in paths]
        points = [[_point(p, "a point", FINGER_DOWN) for p in path] for path in paths.values()]
        if not fingers or not points[0]:
            raise InvalidArgument(3, FINGER_DOWN, "no finger, or an empty path")
        if any(len(path) != len(points[0]) for path in points):
            raise InvalidArgument(3, FINGER_DOWN, "paths of different lengths")
        ns = _nanoseconds(duration, "duration", FINGER_DOWN)
        steps = _finger_paths(fingers, len(points[0]), lambda f, i: points[f][i], ns)
        self._play(steps, ns, display, stop, FINGER_DOWN)

    def pinch(
        self,
        centre: Point,
        from_radius: int,
        to_radius: int,
        duration: Duration,
        *,
        display: int = 0,
        fingers: Tuple[int, int] = (1, 2),
        stop: Optional[threading.Event] = None,
    ) -> None:
        """Two fingers on a horizontal line through `centre`, mirrored about
        it: their distance from the centre goes from `from_radius` to
        `to_radius` over `duration` (apart: zoom in; together: zoom out)."""
        cx, cy = _point(centre, "centre", FINGER_DOWN)
        r0 = int32(from_radius, "from_radius", FINGER_DOWN)
        r1 = int32(to_radius, "to_radius", FINGER_DOWN)
        for radius in (r0, r1):  # the fingers' farthest points
            int32(cx - radius, "centre x - radius", FINGER_DOWN)
            int32(cx + radius, "centre x + radius", FINGER_DOWN)
        left, right = (_finger(finger, FINGER_DOWN) for finger in fingers)
        if left == right:
            raise InvalidArgument(3, FINGER_DOWN, f"one finger ({left}) for both sides")
        ns = _nanoseconds(duration, "duration", FINGER_DOWN)
        steps = _step_count(ns, 2)

        def point_at(f: int, i: int) -> Point:
            radius = _along(r0, r1, i, steps)
            return (cx + radius if f else cx - radius), cy

        self._play(_finger_paths([left, right], steps + 1, point_at, ns), ns, display, stop, FINGER_DOWN)

    def _play(
        self,
        steps: _Steps,
        nanoseconds: int,
        display: int,
        stop: Optional[threading.Event],
        function: str,
    ) -> None:
        """Has the DLL play `steps` on a thread of the package's while this
        one waits, setting the DLL's stop flag when `stop` is set or an
        exception (KeyboardInterrupt) comes; the gesture then releases what it
        pressed and ends within milliseconds, and the exception goes on."""
        handle = self._live(function)
        display = int32(display, "display", function)
        if nanoseconds > _LONGEST_GESTURE_NS:
            raise InvalidArgument(3, function, "a duration longer than 24 hours")
        found = self._library.play_gesture
        if found is None:
            raise InvalidArgument(3, function, f"{self._library.path} has no vexa_play_gesture")
        play_gesture: Callable[..., int] = found
        array = (Step * len(steps))(*(Step(*step) for step in steps))
        flag = c_int32(0)
        info = GestureInfo()
        info.size = ctypes.sizeof(info)
        result: List[int] = []
        done = threading.Event()

        told: List[Tuple[int, str]] = []  # the DLL's reason, read on the thread that played

        def play() -> None:
            try:
                result.append(play_gesture(handle, display, array, len(steps), byref(flag), byref(info)))
                if result[0]:
                    told.append(self._library.told())
            finally:
                done.set()

        player = threading.Thread(target=play, name="vesperline gesture", daemon=True)
        if stop is not None and stop.is_set():
            flag.value = 1
        player.start()
        try:
            while not done.wait(_STOP_POLL):
                if stop is not None and stop.is_set():
                    flag.value = 1
        except BaseException:
            flag.value = 1
            done.wait()
            raise
        if not result:
            raise Error(1, function, "the gesture's thread ended without an answer")
        code = result[0]
        if code == STOPPED:
            raise _stopped(function)
        if code:
            failed = info.failed_step
            kind = steps[failed][1] if info.ended == _GESTURE_FAILED and 0 <= failed < len(steps) else 0
            raise self._library.failure(code, _STEP_FUNCTIONS.get(kind, _PLAY_GESTURE), told=told[0] if told else (0, ""))
