"""The checks of the arguments that the local and the remote connection
share: each refuses what the DLL or the server would misread (a number beyond
32 bits, a bool as a number, a negative or infinite duration) before anything
is sent, with the package's own errors."""
from __future__ import annotations

import difflib
import math
import operator
import os
from datetime import timedelta
from types import MappingProxyType
from typing import Mapping, Optional, Tuple, Union

from ._errors import InvalidArgument
from ._keys import NAMES as _KEY_NAMES

Point = Tuple[int, int]
# A rectangle of a frame: x, y, width, height, in the frame's pixels.
Box = Tuple[int, int, int, int]
# Seconds, or a timedelta.
Duration = Union[float, timedelta]
# An Android key code, or a name of KEYS.
Key = Union[int, str]
PathLike = Union[str, "os.PathLike[str]"]

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
# The most matches a search lists.
MOST_MATCHES = 1 << 20

# The key names that key_down, key_up and key_press take, with their codes:
# the C++ header's table (vesperline::key::names), which vexa reads too.
KEYS: Mapping[str, int] = MappingProxyType(dict(_KEY_NAMES))
# Each name by its lower case, which the closest match compares.
_FOLDED_KEYS = {name.lower(): name for name, _ in _KEY_NAMES}


def int32(value: int, what: str, function: str) -> int:
    """`value` as an integer that the DLL's 32-bit arguments hold; ctypes
    would cut a larger one silently. A bool is no number here (True would
    pass as 1)."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    if type(value) is not int:
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if INT32_MIN <= value <= INT32_MAX:
        return value
    raise InvalidArgument(3, function, f"{what} {value} does not fit in 32 bits")


def key(key: Key, function: str) -> int:
    """A key's code: an integer as the DLL takes it, or a name of KEYS, as
    written there ("enter", "KEYCODE_ENTER"); a name it lacks is refused
    with the closest one."""
    if isinstance(key, str):
        code = KEYS.get(key)
        if code is not None:
            return code
        meant = difflib.get_close_matches(key.lower(), _FOLDED_KEYS, n=1, cutoff=0.75)
        raise InvalidArgument(3, function, f"no key named {key!r}" + (
            f"; did you mean {_FOLDED_KEYS[meant[0]]!r}?" if meant
            else "; give an Android key code or a name of vesperline.KEYS, such as 'enter' or 'KEYCODE_ENTER'"))
    if isinstance(key, bool) or not hasattr(type(key), "__index__"):
        raise TypeError(f"key_code must be an integer or a key name, not {type(key).__name__}")
    return int32(key, "key_code", function)


def point(point: Point, what: str, function: str) -> Point:
    try:
        x, y = point
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a point (x, y), not {point!r}") from None
    return int32(x, what + " x", function), int32(y, what + " y", function)


def finger(finger: int, function: str) -> int:
    finger = int32(finger, "finger", function)
    if 1 <= finger <= 10:
        return finger
    raise InvalidArgument(3, function, f"finger {finger}: fingers are 1 to 10")


def region(region: Optional[Box], function: str) -> Optional[Box]:
    """x, y, width and height as integers the DLL takes (a float is refused,
    never cut to another rectangle); None for the whole frame."""
    if region is None:
        return None
    try:
        x, y, width, height = region
    except (TypeError, ValueError):
        raise TypeError(f"region must be (x, y, width, height), not {region!r}") from None
    return (
        int32(x, "region x", function),
        int32(y, "region y", function),
        int32(width, "region width", function),
        int32(height, "region height", function),
    )


def nanoseconds(duration: Duration, what: str, function: str) -> int:
    """A duration in seconds (or a timedelta) as whole nanoseconds, 0 or more."""
    if isinstance(duration, timedelta):
        whole = duration // timedelta(microseconds=1) * 1000
    elif isinstance(duration, (bool, str, bytes)):
        # float() would read "1" as a second.
        raise TypeError(f"{what} must be seconds or a timedelta, not {type(duration).__name__}")
    else:
        try:
            seconds = float(duration)
        except (TypeError, ValueError):
            raise TypeError(f"{what} must be seconds or a timedelta, not {duration!r}") from None
        if not math.isfinite(seconds * 1e9):
            raise InvalidArgument(3, function, f"{what} of {seconds} seconds")
        whole = round(seconds * 1e9)
    if whole < 0:
        raise InvalidArgument(3, function, f"a negative {what}")
    return whole


def milliseconds(timeout: Duration, function: str) -> int:
    """A deadline for the DLL: whole milliseconds, rounded up, 1 or more."""
    whole = nanoseconds(timeout, "timeout", function)
    if whole == 0:
        raise InvalidArgument(3, function, "a timeout of 0: pass None for no deadline")
    rounded = -(-whole // 1_000_000)
    if rounded > INT32_MAX:
        raise InvalidArgument(3, function, f"a timeout of {rounded} ms does not fit in 32 bits")
    return rounded


def wait_milliseconds(duration: Duration, what: str, function: str) -> int:
    """A time of a wait: whole milliseconds, rounded up, 0 or more."""
    rounded = -(-nanoseconds(duration, what, function) // 1_000_000)
    if rounded > INT32_MAX:
        raise InvalidArgument(3, function, f"{what} of {rounded} ms does not fit in 32 bits")
    return rounded


def path_text(path: PathLike, function: str) -> str:
    text = os.fsdecode(os.fspath(path))
    if "\0" in text:
        raise InvalidArgument(3, function, "a path with a zero character")
    return text


def threshold(threshold: float, function: str) -> float:
    """A search's threshold: a number from -1 to 1."""
    if isinstance(threshold, (bool, str, bytes)):
        raise TypeError(f"threshold must be a number, not {type(threshold).__name__}")
    try:
        value = float(threshold)
    except (TypeError, ValueError):
        raise TypeError(f"threshold must be a number, not {threshold!r}") from None
    if not -1.0 <= value <= 1.0:
        raise InvalidArgument(3, function, f"a threshold of {value}: thresholds are -1 to 1")
    return value


def max_matches(count: int, function: str) -> int:
    """How many matches a search lists: 0 (none, the best alone) to MOST_MATCHES."""
    count = int32(count, "max_matches", function)
    if not 0 <= count <= MOST_MATCHES:
        raise InvalidArgument(3, function, f"max_matches {count}: 0 to {MOST_MATCHES}")
    return count
