"""The gestures of vesperline.remote, each one request that the server plays
through the library, timed there."""
from __future__ import annotations

import threading
from typing import Mapping, Optional, Sequence, Tuple

from ._checks import Duration, Point
from ._errors import InvalidArgument, Stopped
from ._remote_client import WHERE, Client, milliseconds, number, point


class Gestures(Client):
    """The gestures of a remote connection."""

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
        ms = milliseconds(duration, "duration")
        ids = [number(finger, "a finger id") for finger in fingers]
        _stop_check(stop)
        action = {"pinch": point(centre, "centre"), "from": number(from_radius, "from_radius"),
                  "to": number(to_radius, "to_radius"), "ms": ms, "display": display}
        if ids != [1, 2]:
            action["finger_ids"] = ids
        self._input(action, ms / 1000)

    def drag(self, points: Sequence[Point], duration: Duration, *, display: int = 0,
             stop: Optional[threading.Event] = None) -> None:
        """A press at the first point, each further point in turn over
        `duration`, the release at the last, timed by the server (`stop` is
        looked at only before it is sent)."""
        path = [point(p, "a point") for p in points]
        if not path:
            raise InvalidArgument(3, WHERE, "an empty path")
        ms = milliseconds(duration, "duration")
        _stop_check(stop)
        self._input({"drag": path, "ms": ms, "display": display}, ms / 1000)

    def move_fingers(self, paths: Mapping[int, Sequence[Point]], duration: Duration, *, display: int = 0,
                     stop: Optional[threading.Event] = None) -> None:
        """Every finger along its path at once, timed by the server (`stop`
        is looked at only before it is sent)."""
        ids = [number(finger, "a finger id") for finger in paths]
        points = [[point(p, "a point") for p in path] for path in paths.values()]
        if not ids or not points[0] or any(len(path) != len(points[0]) for path in points):
            raise InvalidArgument(3, WHERE, "no finger, an empty path or paths of different lengths")
        fingers = [{"finger": finger, "path": path} for finger, path in zip(ids, points)]
        ms = milliseconds(duration, "duration")
        _stop_check(stop)
        self._input({"fingers": fingers, "ms": ms, "display": display}, ms / 1000)


def _stop_check(stop: Optional[threading.Event]) -> None:
    if stop is not None and stop.is_set():
        raise Stopped(100, WHERE, "the gesture's stop event was set before it began")
