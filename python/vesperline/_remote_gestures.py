"""The gestures of vesperline.remote: a tap, a long press, a swipe and a
pinch of fingers 1 and 2 are the server's own, timed there; any other path is
single events timed here, one request a step."""
from __future__ import annotations

import functools
import threading
import time
from typing import Callable, List, Mapping, Optional, Sequence, Tuple

from ._checks import Duration, Point
from ._errors import Error, InvalidArgument, Stopped
from ._remote_client import WHERE, Client, milliseconds, number, point, seconds

# Gestures built here from single events move in steps this far apart.
_STEP = 0.02


class Gestures(Client):
    """The gestures of a remote connection."""

    # --- The server's own, timed there ------------------------------------------

    def tap(self, x: int, y: int, *, display: int = 0) -> None:
        self._input({"tap": point((x, y), "the point"), "display": display})

    def long_press(self, x: int, y: int, duration: Duration, *, display: int = 0,
                   stop: Optional[threading.Event] = None) -> None:
        """A press held for `duration`, timed by the server (`stop` is
        looked at only before it is sent)."""
        ms = milliseconds(duration, "duration")
        _stop_check(stop)
        self._input({"long_press": point((x, y), "the point"), "ms": ms, "display": display}, ms / 1000)

    def swipe(self, start: Point, end: Point, duration: Duration, *, display: int = 0,
              stop: Optional[threading.Event] = None) -> None:
        ms = milliseconds(duration, "duration")
        _stop_check(stop)
        self._input({"swipe": [point(start, "start"), point(end, "end")], "ms": ms, "display": display},
                    ms / 1000)

    def pinch(self, centre: Point, from_radius: int, to_radius: int, duration: Duration, *, display: int = 0,
              fingers: Tuple[int, int] = (1, 2), stop: Optional[threading.Event] = None) -> None:
        if tuple(fingers) != (1, 2):
            # The server's pinch moves fingers 1 and 2; others go as single events.
            cx, cy = point(centre, "centre")
            from_radius, to_radius = number(from_radius, "from_radius"), number(to_radius, "to_radius")
            steps = max(int(seconds(duration, "duration") / _STEP), 1)
            radius = [from_radius + (to_radius - from_radius) * i // steps for i in range(steps + 1)]
            left, right = fingers
            self.move_fingers({left: [(cx - r, cy) for r in radius], right: [(cx + r, cy) for r in radius]},
                              duration, display=display, stop=stop)
            return
        ms = milliseconds(duration, "duration")
        _stop_check(stop)
        self._input({"pinch": point(centre, "centre"), "from": number(from_radius, "from_radius"),
                     "to": number(to_radius, "to_radius"), "ms": ms, "display": display}, ms / 1000)

    # --- Any path: single events timed here -----------------------------------------

    def drag(self, points: Sequence[Point], duration: Duration, *, display: int = 0,
             stop: Optional[threading.Event] = None) -> None:
        """A press at the first point, each further point in turn over
        `duration`, the release at the last; each step is a request, so the
        timing is the network's."""
        path = [point(p, "a point") for p in points]
        if not path:
            raise InvalidArgument(3, WHERE, "an empty path")
        self._path(lambda i: self.touch_down(*path[i], display=display), len(path), duration, stop,
                   lambda: [lambda: self.touch_up(display=display)])

    def move_fingers(self, paths: Mapping[int, Sequence[Point]], duration: Duration, *, display: int = 0,
                     stop: Optional[threading.Event] = None) -> None:
        fingers = list(paths)
        points = [[point(p, "a point") for p in path] for path in paths.values()]
        if not fingers or not points[0] or any(len(p) != len(points[0]) for p in points):
            raise InvalidArgument(3, WHERE, "no finger, an empty path or paths of different lengths")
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
        total = seconds(duration, "duration")
        start = time.monotonic()
        intervals = max(count - 1, 1)
        sent = released = False
        try:
            for i in range(count):
                _sleep_until(start + total * i / intervals, stop)
                sent = True
                step(i)
            _sleep_until(start + total, stop)
            failure = _release(releases())
            released = True
        except BaseException:
            if sent and not released:
                _release(releases())
            raise
        if failure is not None:
            raise failure


def _release(releases: List[Callable[[], None]]) -> Optional[Error]:
    """Tries each release; gives the first failure."""
    failure: Optional[Error] = None
    for release in releases:
        try:
            release()
        except Error as error:
            failure = failure or error
    return failure


def _sleep_until(when: float, stop: Optional[threading.Event]) -> None:
    left = when - time.monotonic()
    if stop is not None:
        if stop.wait(max(left, 0)):
            raise Stopped(100, WHERE, "the gesture's stop event was set; what it pressed was released")
    elif left > 0:
        time.sleep(left)


def _stop_check(stop: Optional[threading.Event]) -> None:
    if stop is not None and stop.is_set():
        raise Stopped(100, WHERE, "the gesture's stop event was set before it began")
