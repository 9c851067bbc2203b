"""What the calls of a connection, local or remote, answer: change reports,
a display's geometry, waits, image searches and instances."""
from __future__ import annotations

import dataclasses
from typing import List, NamedTuple, Optional, Tuple

from ._checks import Box, Point
from ._frame import Frame


class Change(NamedTuple):
    """What a capture with a change report found: whether the rectangle
    differs from what the last such capture of that rectangle through the
    connection's handle saw (None when there was nothing to compare with: the
    first, or one the handle's memory no longer holds), the box (x, y, width,
    height) of the pixels that differ, in the frame's pixels (None when none
    do), and the frame captured."""

    changed: Optional[bool]
    box: Optional[Box]
    frame: Frame


class Geometry(NamedTuple):
    """A display as the renderer shows it now: its width and height in
    pixels and its rotation in degrees (0, 90, 180 or 270)."""

    width: int
    height: int
    rotation: float


# The outcomes of a wait, by the DLL's numbers.
OUTCOMES = {1: "changed", 2: "settled", 3: "timed_out"}


class Waited(NamedTuple):
    """What a wait did: how it ended ("changed", "settled" or "timed_out",
    the wait's own timeout), the seconds from its start to its end, how many
    captures it made, the box of what its last capture found changed against
    the one before it (None when nothing), and the frame, which holds that
    last capture."""

    outcome: str
    elapsed: float
    captures: int
    box: Optional[Box]
    frame: Frame


class Match(NamedTuple):
    """A place where a template matches: its top left corner and size in the
    display's pixels, and its score (-1 to 1, 1 the template itself)."""

    x: int
    y: int
    width: int
    height: int
    score: float

    @property
    def centre(self) -> Point:
        return self.x + self.width // 2, self.y + self.height // 2


class Found(NamedTuple):
    """What an image search found: whether the best place scores the
    threshold or more, that place (whatever its score), and the places that
    score the threshold or more, best first, none overlapping another (as
    many as max_matches asked for at most)."""

    found: bool
    best: Match
    matches: List[Match]

    @property
    def x(self) -> int:
        return self.best.x

    @property
    def y(self) -> int:
        return self.best.y

    @property
    def width(self) -> int:
        return self.best.width

    @property
    def height(self) -> int:
        return self.best.height

    @property
    def score(self) -> float:
        return self.best.score


@dataclasses.dataclass(frozen=True)
class Instance:
    """One instance of an install directory: its index, its folder, the
    instance name its configuration gives ("" when none), whether its
    renderer and its shell answered, and its display's (width, height) when
    the renderer answered (None otherwise)."""

    index: int
    folder: str
    name: str
    renderer_answers: bool
    shell_answers: bool
    display: Optional[Tuple[int, int]]
