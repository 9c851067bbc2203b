"""A connection to one emulator instance: frames, display lookup, input
events and gestures, over the DLL's functions."""
from __future__ import annotations

import contextlib
import dataclasses
import difflib
import math
import ntpath
import operator
import os
import signal
import threading
import time
import warnings
import ctypes
from ctypes import byref, c_float, c_int32
from datetime import timedelta
from types import MappingProxyType
from typing import Any, Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple, Union

from . import _library
from ._errors import STOPPED, Error, InvalidArgument, NoConnection, Rejected, Stopped, TimedOut, error
from ._frame import FORMATS, Frame, format_name
from ._keys import NAMES as _KEY_NAMES
from ._library import GestureInfo, Image, InstanceEntry, Library, Region, RegionInfo, Search, Step, Wait
from ._template import Pixels, Template, pixels as _template_pixels

Point = Tuple[int, int]
# A rectangle of a frame: x, y, width, height, in the frame's pixels.
Box = Tuple[int, int, int, int]
# Seconds, or a timedelta.
Duration = Union[float, timedelta]
# An Android key code, or a name of KEYS.
Key = Union[int, str]
_PathLike = Union[str, "os.PathLike[str]"]

# Gestures move in steps this far apart: a swipe or a pinch of 0.3 s makes 15
# moves after its press.
_STEP_NS = 20_000_000
STEP_INTERVAL = _STEP_NS / 1e9
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
# What the DLL plays at most: steps, and nanoseconds from the start.
_MOST_STEPS = 1_000_000
_LONGEST_GESTURE_NS = 24 * 3600 * 1_000_000_000
# The step kinds of vexa_step, and the function each stands for.
_STEP_TOUCH_DOWN, _STEP_TOUCH_UP, _STEP_FINGER_DOWN, _STEP_FINGER_UP = 1, 2, 3, 4
# A gesture's waiting thread looks this often whether to stop it (seconds).
_STOP_POLL = 0.002
# Waits capture at most this often (seconds) unless told otherwise.
WAIT_INTERVAL = 0.02

_CAPTURE = "vexa_capture_display"
_CONNECT = "vexa_connect"
_DISPLAY_ID = "vexa_find_display"
_GEOMETRY = "vexa_display_geometry"
_FINGER_DOWN = "vexa_input_event_finger_touch_down"
_FINGER_UP = "vexa_input_event_finger_touch_up"
_KEY_DOWN = "vexa_input_event_key_down"
_KEY_UP = "vexa_input_event_key_up"
_RELEASE_ALL = "vexa_release_all"
_OPEN = "vexa_open"
_LIST = "vexa_list_instances"
_TOUCH_DOWN = "vexa_input_event_touch_down"
_TOUCH_UP = "vexa_input_event_touch_up"
_TEXT = "vexa_input_text"
_SET_TIMEOUT = "vexa_set_call_timeout"
_CAPTURE_REGION = "vexa_capture_region"
_WAIT_REGION = "vexa_wait_region"
_FIND = "vexa_find_image"
# The most matches a search makes room for.
_MOST_MATCHES = 1 << 20
# The outcomes of a wait, by the DLL's numbers.
_OUTCOMES = {1: "changed", 2: "settled", 3: "timed_out"}
_CHANGE_UNKNOWN = -1  # vexa_region_info.changed when nothing was compared


# --- Arguments ---------------------------------------------------------------


def _int32(value: int, what: str, function: str) -> int:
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
    if _INT32_MIN <= value <= _INT32_MAX:
        return value
    raise InvalidArgument(3, function, f"{what} {value} does not fit in 32 bits")


# The key names that key_down, key_up and key_press take, with their codes:
# the C++ header's table (vesperline::key::names), which vexa reads too.
KEYS: Mapping[str, int] = MappingProxyType(dict(_KEY_NAMES))
# Each name by its lower case, which the closest match compares.
_FOLDED_KEYS = {name.lower(): name for name, _ in _KEY_NAMES}


def _key(key: Key, function: str) -> int:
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
    return _int32(key, "key_code", function)


def _point(point: Point, what: str, function: str) -> Point:
    try:
        x, y = point
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a point (x, y), not {point!r}") from None
    return _int32(x, what + " x", function), _int32(y, what + " y", function)


def _finger(finger: int, function: str) -> int:
    finger = _int32(finger, "finger", function)
    if 1 <= finger <= 10:
        return finger
    raise InvalidArgument(3, function, f"finger {finger}: fingers are 1 to 10")


def _nanoseconds(duration: Duration, what: str, function: str) -> int:
    """A duration in seconds (or a timedelta) as whole nanoseconds, 0 or more."""
    if isinstance(duration, timedelta):
        nanoseconds = duration // timedelta(microseconds=1) * 1000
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
        nanoseconds = round(seconds * 1e9)
    if nanoseconds < 0:
        raise InvalidArgument(3, function, f"a negative {what}")
    return nanoseconds


def _milliseconds(timeout: Duration, function: str) -> int:
    """A deadline for the DLL: whole milliseconds, rounded up, 1 or more."""
    nanoseconds = _nanoseconds(timeout, "timeout", function)
    if nanoseconds == 0:
        raise InvalidArgument(3, function, "a timeout of 0: pass None for no deadline")
    milliseconds = -(-nanoseconds // 1_000_000)
    if milliseconds > _INT32_MAX:
        raise InvalidArgument(3, function, f"a timeout of {milliseconds} ms does not fit in 32 bits")
    return milliseconds


def _wait_milliseconds(duration: Duration, what: str, function: str) -> int:
    """A time of a wait for the DLL: whole milliseconds, rounded up, 0 or more."""
    milliseconds = -(-_nanoseconds(duration, what, function) // 1_000_000)
    if milliseconds > _INT32_MAX:
        raise InvalidArgument(3, function, f"{what} of {milliseconds} ms does not fit in 32 bits")
    return milliseconds


def _path_text(path: _PathLike, function: str) -> str:
    text = os.fsdecode(os.fspath(path))
    if "\0" in text:
        raise InvalidArgument(3, function, "a path with a zero character")
    return text


def _step_count(nanoseconds: int, fingers: int) -> int:
    """The moves of a swipe or pinch: one every 20 ms, in fewer, longer steps
    where that would pass what the DLL plays."""
    return min(max(nanoseconds // _STEP_NS, 1), _MOST_STEPS // fingers - 2)


def _along(a: int, b: int, i: int, steps: int) -> int:
    """Coordinate i of `steps` on the way from a to b, cut towards a."""
    travelled = abs(b - a) * i // steps
    return a + travelled if b >= a else a - travelled


# A call that timed out may still reach the instance.
_TIMED_OUT = 5


# --- Handles ------------------------------------------------------------------
# A DLL with vexa_open gives every Connection a handle of its own (over the
# instance's one set of bindings), which its close ends alone. One without it
# answers a connect to a connected instance with the handle it gave before,
# so two Connections may hold one handle: it is disconnected when the last of
# them closes, and never while a connect is under way in another thread
# (which might be given that very handle): such a disconnect waits for the
# connects to end, and one that is given the handle keeps it.

_users: Dict[Tuple[Library, int], int] = {}
_pending: Set[Tuple[Library, int]] = set()
_connects_under_way = 0
_lock = threading.RLock()


@contextlib.contextmanager
def _interrupt_after() -> Iterator[None]:
    """Holds Ctrl-C back until the block has ended, on the main thread under
    Python's own SIGINT handler: a KeyboardInterrupt raised as a call returns
    would lose what it returned (a handle to disconnect). A call of the DLL
    cannot be cut short anyway, so the interrupt comes as late as it would."""
    if threading.current_thread() is not threading.main_thread() or (
        signal.getsignal(signal.SIGINT) is not signal.default_int_handler
    ):
        yield
        return
    interrupted: List[int] = []
    signal.signal(signal.SIGINT, lambda number, _frame: interrupted.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if interrupted:
            raise KeyboardInterrupt


def _open(library: Library, path: str, index: int) -> int:
    global _connects_under_way
    if library.open is not None:
        return library.open(path, index)
    with _lock:
        _connects_under_way += 1
    handle = 0
    try:
        handle = library.connect(path, index)
    finally:
        with _lock:
            _connects_under_way -= 1
            if handle:
                key = (library, handle)
                _pending.discard(key)
                _users[key] = _users.get(key, 0) + 1
            if not _connects_under_way:
                waiting = list(_pending)
                _pending.clear()
                for library_, handle_ in waiting:
                    library_.disconnect(handle_)
    return handle


# The steps of vexa_connect_check.step and the reasons of VEXA_CONNECT_NO_NAME.
_NO_VMS_FOLDER, _NO_FOLDER, _NO_CONFIG, _NO_NAME, _NO_RENDERER, _NO_SHELL, _SECTION_HELD = range(1, 8)
_NAME_UNFINISHED_LINE, _NAME_NOT_GINSTANCE = 2, 3


def _connect_failure(library: Library, path: str, index: int, timeout_ms: int) -> str:
    """Why a connect to instance `index` of `path` failed: the step that
    vexa_explain_connect finds failing, or what to check when the DLL cannot
    tell."""
    check = _library.ConnectCheck()
    if library.explain_connect is None or library.explain_connect(path, index, timeout_ms, byref(check)) != 0:
        return (
            f"check that this is the emulator's install folder, that it has instance {index} (a folder under vms"
            " holding its .vexa file), and that the emulator is running it"
        )
    where, name = check.path, check.name.decode("utf-8", "replace")
    if check.step == _NO_VMS_FOLDER:
        if ntpath.basename(path.rstrip("\\/")).lower() == "vms":
            return f"{path} is the vms folder itself; pass the install directory that holds it"
        return f"no vms folder in {path}: it is not an emulator install directory"
    if check.step == _NO_FOLDER:
        return f"no folder for instance {index} under {where} (none of its folders ends in -{index})"
    if check.step == _NO_CONFIG:
        return f"the instance folder has no readable configuration file {where}"
    if check.step == _NO_NAME:
        if check.reason == _NAME_UNFINISHED_LINE:
            return (
                f'{where}: the line with "instance_name" has no line feed at its end, and only complete lines'
                " are read; end the file with a line feed"
            )
        if check.reason == _NAME_NOT_GINSTANCE:
            return (
                f'{where}: the first line with "instance_name" has no value starting "ginstance" (that line'
                " decides; later lines are not read)"
            )
        return f'{where}: no line holds "instance_name", so it names no instance'
    instance = f"instance {index} ({where}, named {name})"
    if check.step == _NO_RENDERER:
        return f"{instance} does not answer: its services are not running; start the emulator and try again"
    if check.step == _NO_SHELL:
        return (
            f"{instance} does not answer in full: its renderer answers, its shell does not;"
            " start the emulator and try again"
        )
    if check.step == _SECTION_HELD:
        return (
            f'another process holds its frame section "{name}" at {check.section_bytes} bytes, made before the'
            f" display grew to {check.display_width}x{check.display_height} ({check.needed_bytes} bytes); end that"
            " process's connection and connect again"
        )
    return f"{instance} answers now, but the connect failed; try again"


def _close(library: Library, handle: int) -> None:
    if library.open is not None:
        library.disconnect(handle)
        return
    with _lock:
        key = (library, handle)
        users = _users.pop(key) - 1
        if users:
            _users[key] = users
        elif _connects_under_way:
            _pending.add(key)
        else:
            library.disconnect(handle)


def set_default_timeout(timeout: Optional[Duration]) -> None:
    """The deadline of the calls on connections made from now on (seconds or
    a timedelta; None for none, as the DLL starts): past it a call raises
    TimedOut. Needs a DLL with a call deadline."""
    global _default_timeout_ms
    library = _library.default()
    milliseconds = 0 if timeout is None else _milliseconds(timeout, _SET_TIMEOUT)
    _set_timeout(_deadline_setter(library), 0, milliseconds)
    _default_timeout_ms = milliseconds


# The deadline that set_default_timeout gave connections made afterwards.
_default_timeout_ms = 0


def _deadline_setter(library: Library) -> Callable[..., int]:
    if library.set_call_timeout is None:
        raise InvalidArgument(
            3,
            _SET_TIMEOUT,
            f"{library.path} has no call deadline (it lacks vexa_set_call_timeout):"
            " connect without a timeout, or use a vesperline DLL that has one",
        )
    return library.set_call_timeout


def _set_timeout(set_call_timeout: Callable[..., int], handle: int, milliseconds: int) -> None:
    result = set_call_timeout(handle, milliseconds)
    if result:
        raise error(result, _SET_TIMEOUT)


# --- Change reports and waits ---------------------------------------------------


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


def _box(info: RegionInfo) -> Optional[Box]:
    if info.changed != 1:
        return None
    return (info.change_x, info.change_y, info.change_width, info.change_height)


# --- The connection -----------------------------------------------------------


class Connection:
    """A connection to one emulator instance, made by ``vesperline.connect``.

    A context manager: leaving the ``with`` block closes it, and so does
    ``close()`` (closing twice is harmless). Every method raises a subclass
    of ``vesperline.Error`` when the DLL reports a failure, and NoConnection
    once the connection is closed. Coordinates are the display's pixels;
    ``display`` is the display id (0, the main display, by default);
    durations are seconds (int or float) or a ``datetime.timedelta``.

    Any thread may use a connection, as the DLL allows: the package adds no
    lock to a call, and the DLL's calls run without the GIL. The events of one
    gesture reach the instance in order only from one thread at a time.
    """

    install_dir: str
    index: int

    def __init__(self, install_dir: _PathLike, index: int = 0, *, timeout: Optional[Duration] = None) -> None:
        self._handle = 0
        self.install_dir = _path_text(install_dir, _CONNECT)
        self.index = _int32(index, "index", _CONNECT)
        library = _library.default()
        milliseconds = None if timeout is None else _milliseconds(timeout, _SET_TIMEOUT)
        set_call_timeout = None if milliseconds is None else _deadline_setter(library)
        self._library = library
        # The deadline of the connection's calls, in ms (0: none).
        self._timeout_ms = _default_timeout_ms if milliseconds is None else milliseconds
        try:
            with _interrupt_after():
                self._handle = handle = _open(library, self.install_dir, self.index)
        except BaseException:
            self.close()
            raise
        if not handle:
            raise NoConnection(
                2,
                _CONNECT if library.open is None else _OPEN,
                f"cannot connect to instance {self.index} of {self.install_dir}: "
                + _connect_failure(library, self.install_dir, self.index, self._timeout_ms),
            )
        if set_call_timeout is not None and milliseconds is not None:
            try:
                _set_timeout(set_call_timeout, handle, milliseconds)
            except BaseException:
                self.close()
                raise

    @property
    def handle(self) -> int:
        """The DLL's connection handle; 0 once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._handle

    def close(self) -> None:
        """Disconnects (when no other Connection holds the same instance).
        Harmless on a closed connection."""
        with _lock:
            handle, self._handle = self._handle, 0
        if handle:
            _close(self._library, handle)

    def __enter__(self) -> Connection:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", 0):
            warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
            self.close()

    def __repr__(self) -> str:
        state = f"handle {self._handle}" if self._handle else "closed"
        return f"<vesperline.Connection to instance {self.index} of {self.install_dir!r}, {state}>"

    def _live(self, function: str) -> int:
        handle = self._handle
        if handle:
            return handle
        raise NoConnection(2, function, "the connection is closed")

    # --- Frames ---------------------------------------------------------------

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
        frame = self._frame(into)
        display = _int32(display, "display", _CAPTURE)
        request = self._request(region, format, scale, False)
        if (request.x, request.y, request.width, request.height, request.format, request.scale) == (0, 0, 0, 0, 0, 1):
            frame._capture(self._library.capture_display, self._live(_CAPTURE), display, self._library.failure)
        else:
            self._capture_region(frame, display, request)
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
        frame = self._frame(into)
        display = _int32(display, "display", _CAPTURE_REGION)
        info = self._capture_region(frame, display, self._request(region, format, scale, True))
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
        settle_ms = _wait_milliseconds(settle, "settle", _WAIT_REGION)
        return self._wait(1, settle_ms, timeout, interval, display, region, format, scale, into)

    @staticmethod
    def _frame(into: Optional[Frame]) -> Frame:
        frame = Frame() if into is None else into
        if not isinstance(frame, Frame):
            raise TypeError(f"into must be a vesperline.Frame, not {type(frame).__name__}")
        return frame

    @staticmethod
    def _request(region: Optional[Box], format: str, scale: int, report_changes: bool) -> Region:
        """The DLL's vexa_region of a capture's arguments, packed rows."""
        request = Region()
        if region is not None:
            try:
                x, y, width, height = region
            except (TypeError, ValueError):
                raise TypeError(f"region must be (x, y, width, height), not {region!r}") from None
            for name, value in (("x", x), ("y", y), ("width", width), ("height", height)):
                setattr(request, name, _int32(value, "region " + name, _CAPTURE_REGION))
        request.format = FORMATS[format_name(format, _CAPTURE_REGION)][0]
        request.scale = _int32(scale, "scale", _CAPTURE_REGION)
        request.report_changes = int(report_changes)
        return request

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

    def _capture_region(self, frame: Frame, display: int, request: Region) -> RegionInfo:
        capture_region = self._region_function("capture_region")
        handle = self._live(_CAPTURE_REGION)
        format = _format_of(request)
        return frame._capture_region(
            lambda size, pixels, info: capture_region(handle, display, byref(request), size, pixels, byref(info)),
            _CAPTURE_REGION,
            format,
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
        timeout_ms = _wait_milliseconds(timeout, "timeout", _WAIT_REGION)
        interval_ms = _wait_milliseconds(interval, "interval", _WAIT_REGION)
        frame = self._frame(into)
        display = _int32(display, "display", _WAIT_REGION)
        request = self._request(region, format, scale, True)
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
            result = wait_region(handle, display, byref(request), byref(wait), size, pixels, byref(info))
            elapsed_ms += wait.elapsed_ms
            return result

        info = frame._capture_region(
            call, _WAIT_REGION, _format_of(request), self._library.region_refusal_text, self._library.failure
        )
        outcome = _OUTCOMES.get(wait.outcome)
        if outcome is None:
            raise Rejected(4, _WAIT_REGION, f"the wait ended with an unknown outcome {wait.outcome}")
        return Waited(outcome, elapsed_ms / 1000, wait.captures, _box(info), frame)

    # --- Image search -----------------------------------------------------------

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
        count) or the path of an 8-bit grey, RGB or RGBA PNG file (alpha as
        with BGRA). Places score by normalised cross-correlation, -1 to 1;
        the best is found when it scores `threshold` or more. With
        `max_matches`, up to that many places that score the threshold or
        more come in Found.matches."""
        return self._search(_template_pixels(template), threshold, max_matches, display, region, scale)

    def _search(
        self, picture: Pixels, threshold: float, max_matches: int, display: int, region: Optional[Box], scale: int
    ) -> Found:
        handle = self._live(_FIND)
        display = _int32(display, "display", _FIND)
        find_image = self._library.find_image
        if find_image is None:
            raise InvalidArgument(3, _FIND, f"{self._library.path} has no image search (it lacks {_FIND})")
        if isinstance(threshold, (bool, str, bytes)):
            raise TypeError(f"threshold must be a number, not {type(threshold).__name__}")
        try:
            threshold = float(threshold)
        except (TypeError, ValueError):
            raise TypeError(f"threshold must be a number, not {threshold!r}") from None
        if not -1.0 <= threshold <= 1.0:
            raise InvalidArgument(3, _FIND, f"a threshold of {threshold}: thresholds are -1 to 1")
        capacity = _int32(max_matches, "max_matches", _FIND)
        if not 0 <= capacity <= _MOST_MATCHES:
            raise InvalidArgument(3, _FIND, f"max_matches {capacity}: 0 to {_MOST_MATCHES}")
        data = ctypes.create_string_buffer(picture.data, len(picture.data))
        matches = (_library.Match * max(capacity, 1))()
        search = Search()
        search.size = ctypes.sizeof(search)
        search.region = self._request(region, "bgra", scale, False)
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
            raise self._library.failure(result, _FIND)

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
        timeout_ns = _nanoseconds(timeout, "timeout", _FIND)
        interval_s = _nanoseconds(interval, "interval", _FIND) / 1e9
        picture = _template_pixels(template)  # read once, searched for again and again
        deadline = time.monotonic() + timeout_ns / 1e9
        while True:
            started = time.monotonic()
            found = self._search(picture, threshold, max_matches, display, region, scale)
            if found.found:
                return found
            if started >= deadline:
                raise TimedOut(
                    5, _FIND, f"the template was not found within {timeout_ns / 1e9:g} s (best score {found.score:.3f})"
                )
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
            raise Rejected(
                4, _FIND, f"the template was not found (best score {found.score:.3f}, threshold {threshold}): nothing tapped"
            )
        self.tap(*found.best.centre, display=display)
        return found

    # --- Display lookup -------------------------------------------------------

    def display_id(self, package: str, app_index: int = 0) -> Optional[int]:
        """The display that shows app `app_index` of `package`, or None when
        the instance answers that it is on no display.

        Over vexa_find_display, whose result tells the answer from a failed
        call (RpcFailed), a timeout (TimedOut) and a lost connection
        (NoConnection). A DLL without vexa_find_display is refused with
        InvalidArgument."""
        handle = self._live(_DISPLAY_ID)
        if not isinstance(package, str):
            raise TypeError(f"package must be a str, not {type(package).__name__}")
        name = package.encode("utf-8")
        if b"\0" in name:
            raise InvalidArgument(3, _DISPLAY_ID, "a package name with a zero character")
        app_index = _int32(app_index, "app_index", _DISPLAY_ID)
        if app_index < 0:
            raise InvalidArgument(3, _DISPLAY_ID, f"a negative app index ({app_index})")
        find_display = self._library.find_display
        if find_display is None:
            raise InvalidArgument(
                3,
                _DISPLAY_ID,
                f"{self._library.path} has no display lookup with a result (it lacks vexa_find_display):"
                " use a vesperline DLL that has one",
            )
        display = c_int32(-1)
        result = find_display(handle, name, app_index, byref(display))
        if result == 0:
            return display.value
        if result == 4:
            return None
        raise self._library.failure(result, _DISPLAY_ID)

    def geometry(self, display: int = 0) -> Geometry:
        """The display's geometry as the renderer answers it now.

        The connection's presses follow it: after the display turns, the
        coordinates of touch_down, tap and the gestures are turned by the
        latest rotation the renderer gave, through this call or any capture,
        and a capture of a frame that grew is captured whole. (A DLL without
        vexa_open keeps the rotation of the connect.) A DLL without
        vexa_display_geometry is refused with InvalidArgument."""
        handle = self._live(_GEOMETRY)
        display = _int32(display, "display", _GEOMETRY)
        display_geometry = self._library.display_geometry
        if display_geometry is None:
            raise InvalidArgument(
                3,
                _GEOMETRY,
                f"{self._library.path} cannot tell a display's geometry (it lacks vexa_display_geometry):"
                " use a vesperline DLL that has it",
            )
        width, height, rotation = c_int32(0), c_int32(0), c_float(0.0)
        result = display_geometry(handle, display, byref(width), byref(height), byref(rotation))
        if result:
            raise self._library.failure(result, _GEOMETRY)
        return Geometry(width.value, height.value, rotation.value)

    # --- Single events --------------------------------------------------------

    def touch_down(self, x: int, y: int, *, display: int = 0) -> None:
        """Presses the one finger of single touch at (x, y), or moves it there
        when it is down."""
        handle = self._live(_TOUCH_DOWN)
        result = self._library.input_event_touch_down(
            handle, _int32(display, "display", _TOUCH_DOWN), _int32(x, "x", _TOUCH_DOWN), _int32(y, "y", _TOUCH_DOWN)
        )
        if result:
            raise self._library.failure(result, _TOUCH_DOWN)

    def touch_up(self, *, display: int = 0) -> None:
        handle = self._live(_TOUCH_UP)
        result = self._library.input_event_touch_up(handle, _int32(display, "display", _TOUCH_UP))
        if result:
            raise self._library.failure(result, _TOUCH_UP)

    def finger_down(self, finger: int, x: int, y: int, *, display: int = 0) -> None:
        """Presses finger `finger` (1 to 10) at (x, y), or moves it there."""
        handle = self._live(_FINGER_DOWN)
        result = self._library.input_event_finger_touch_down(
            handle,
            _int32(display, "display", _FINGER_DOWN),
            _finger(finger, _FINGER_DOWN),
            _int32(x, "x", _FINGER_DOWN),
            _int32(y, "y", _FINGER_DOWN),
        )
        if result:
            raise _finger_down_error(self._library, result)

    def finger_up(self, finger: int, *, display: int = 0) -> None:
        handle = self._live(_FINGER_UP)
        result = self._library.input_event_finger_touch_up(
            handle, _int32(display, "display", _FINGER_UP), _finger(finger, _FINGER_UP)
        )
        if result:
            raise self._library.failure(result, _FINGER_UP)

    def key_down(self, key_code: Key, *, display: int = 0) -> None:
        """A key down: an Android key code, or its name in KEYS ("enter", "KEYCODE_ENTER")."""
        handle = self._live(_KEY_DOWN)
        result = self._library.input_event_key_down(
            handle, _int32(display, "display", _KEY_DOWN), _key(key_code, _KEY_DOWN)
        )
        if result:
            raise self._library.failure(result, _KEY_DOWN)

    def key_up(self, key_code: Key, *, display: int = 0) -> None:
        handle = self._live(_KEY_UP)
        result = self._library.input_event_key_up(
            handle, _int32(display, "display", _KEY_UP), _key(key_code, _KEY_UP)
        )
        if result:
            raise self._library.failure(result, _KEY_UP)

    def text(self, text: str) -> None:
        """Sends `text` as its UTF-8 bytes."""
        handle = self._live(_TEXT)
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        data = text.encode("utf-8")
        if len(data) > _INT32_MAX:
            raise InvalidArgument(3, _TEXT, "the text is longer than one call can send")
        result = self._library.input_text(handle, len(data), data)
        if result:
            raise self._library.failure(result, _TEXT)

    # --- Gestures -------------------------------------------------------------
    # The DLL plays each gesture (vexa_play_gesture) on the system's
    # high-resolution clock, keeping its time from its start: step i of a
    # gesture of n points comes at duration * i / (n - 1), so a call that
    # overruns its step delays that step only. It runs on a thread of the
    # package's while the calling thread waits, so that the calling thread
    # can look at `stop` and take KeyboardInterrupt every 2 ms. A gesture
    # that fails or is interrupted (KeyboardInterrupt included), or whose
    # `stop` event is set (it raises Stopped then), releases what it pressed,
    # each release tried, and nothing that another gesture or thread of the
    # connection holds, before the exception leaves it. A press that timed
    # out may still arrive, so it is released; one the DLL refused did not
    # happen, and is not. A gesture lasts at most 24 hours.

    def release_all(self) -> None:
        """Releases everything this connection pressed and has not released:
        the touch, fingers and keys, on every display, in the order pressed,
        each release tried; raises the first failure. The DLL keeps the
        record, for this connection alone."""
        handle = self._live(_RELEASE_ALL)
        if self._library.release_all is None:
            raise InvalidArgument(3, _RELEASE_ALL, f"{self._library.path} has no vexa_release_all")
        result = self._library.release_all(handle)
        if result:
            raise self._library.failure(result, _RELEASE_ALL)

    def key_press(self, key_code: Key, *, display: int = 0) -> None:
        """A key down and its key up."""
        handle = self._live(_KEY_DOWN)
        display = _int32(display, "display", _KEY_DOWN)
        key_code = _key(key_code, _KEY_DOWN)
        pressed = released = False
        try:
            pressed = True
            result = self._library.input_event_key_down(handle, display, key_code)
            if result:
                pressed = _may_have_happened(result)
                raise self._library.failure(result, _KEY_DOWN)
            # A release that fails or is interrupted is not sent again.
            released = True
            result = self._library.input_event_key_up(handle, display, key_code)
        except BaseException:
            # The failure that led here is what the caller gets.
            if pressed and not released:
                self._library.input_event_key_up(handle, display, key_code)
            raise
        if result:
            raise self._library.failure(result, _KEY_UP)

    def tap(self, x: int, y: int, *, display: int = 0) -> None:
        """A press and a release at once."""
        at = _point((x, y), "the point", _TOUCH_DOWN)
        self._touch_path(1, lambda i: at, 0, display, None)  # the press and release at 0

    def long_press(
        self, x: int, y: int, duration: Duration, *, display: int = 0, stop: Optional[threading.Event] = None
    ) -> None:
        """A press held for `duration`, then released."""
        at = _point((x, y), "the point", _TOUCH_DOWN)
        self._touch_path(1, lambda i: at, _nanoseconds(duration, "duration", _TOUCH_DOWN), display, stop)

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
        (x0, y0), (x1, y1) = _point(start, "start", _TOUCH_DOWN), _point(end, "end", _TOUCH_DOWN)
        nanoseconds = _nanoseconds(duration, "duration", _TOUCH_DOWN)
        steps = _step_count(nanoseconds, 1)
        self._touch_path(
            steps + 1, lambda i: (_along(x0, x1, i, steps), _along(y0, y1, i, steps)), nanoseconds, display, stop
        )

    def drag(
        self, points: Sequence[Point], duration: Duration, *, display: int = 0, stop: Optional[threading.Event] = None
    ) -> None:
        """A press at the first point, then each further point in turn, evenly
        timed so that the last is reached at `duration`, and the release
        there. One point is held for `duration`."""
        path = [_point(point, "a point", _TOUCH_DOWN) for point in points]
        if not path:
            raise InvalidArgument(3, _TOUCH_DOWN, "an empty path")
        self._touch_path(
            len(path), path.__getitem__, _nanoseconds(duration, "duration", _TOUCH_DOWN), display, stop
        )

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
        fingers = [_finger(finger, _FINGER_DOWN) for finger in paths]
        points = [[_point(p, "a point", _FINGER_DOWN) for p in path] for path in paths.values()]
        if not fingers or not points[0]:
            raise InvalidArgument(3, _FINGER_DOWN, "no finger, or an empty path")
        if any(len(path) != len(points[0]) for path in points):
            raise InvalidArgument(3, _FINGER_DOWN, "paths of different lengths")
        self._finger_paths(
            fingers,
            len(points[0]),
            lambda f, i: points[f][i],
            _nanoseconds(duration, "duration", _FINGER_DOWN),
            display,
            stop,
        )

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
        cx, cy = _point(centre, "centre", _FINGER_DOWN)
        r0 = _int32(from_radius, "from_radius", _FINGER_DOWN)
        r1 = _int32(to_radius, "to_radius", _FINGER_DOWN)
        for radius in (r0, r1):  # the fingers' farthest points
            _int32(cx - radius, "centre x - radius", _FINGER_DOWN)
            _int32(cx + radius, "centre x + radius", _FINGER_DOWN)
        left, right = (_finger(finger, _FINGER_DOWN) for finger in fingers)
        if left == right:
            raise InvalidArgument(3, _FINGER_DOWN, f"one finger ({left}) for both sides")
        nanoseconds = _nanoseconds(duration, "duration", _FINGER_DOWN)
        steps = _step_count(nanoseconds, 2)

        def point_at(f: int, i: int) -> Point:
            radius = _along(r0, r1, i, steps)
            return (cx + radius if f else cx - radius), cy

        self._finger_paths([left, right], steps + 1, point_at, nanoseconds, display, stop)

    def _touch_path(
        self,
        count: int,
        point_at: Callable[[int], Point],
        nanoseconds: int,
        display: int,
        stop: Optional[threading.Event],
    ) -> None:
        """Single touch: a press at point 0, a move to each further point at
        its step, the release at the end."""
        if count + 1 > _MOST_STEPS:
            raise InvalidArgument(3, _TOUCH_DOWN, f"more than {_MOST_STEPS} steps")
        steps = [(_at_us(nanoseconds, count, i), _STEP_TOUCH_DOWN, 0, *point_at(i)) for i in range(count)]
        steps.append((nanoseconds // 1000, _STEP_TOUCH_UP, 0, 0, 0))
        self._play(steps, nanoseconds, display, stop, _TOUCH_DOWN)

    def _finger_paths(
        self,
        fingers: List[int],
        count: int,
        point_at: Callable[[int, int], Point],
        nanoseconds: int,
        display: int,
        stop: Optional[threading.Event],
    ) -> None:
        """Multi-touch: every finger pressed at its point 0 (point_at(f, 0)
        for fingers[f]), moved at each step, all released at the end."""
        if (count + 1) * len(fingers) > _MOST_STEPS:
            raise InvalidArgument(3, _FINGER_DOWN, f"more than {_MOST_STEPS} steps")
        steps = [
            (_at_us(nanoseconds, count, i), _STEP_FINGER_DOWN, finger, *point_at(f, i))
            for i in range(count)
            for f, finger in enumerate(fingers)
        ]
        steps += [(nanoseconds // 1000, _STEP_FINGER_UP, finger, 0, 0) for finger in fingers]
        self._play(steps, nanoseconds, display, stop, _FINGER_DOWN)

    def _play(
        self,
        steps: List[Tuple[int, int, int, int, int]],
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
        display = _int32(display, "display", function)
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


def _at_us(nanoseconds: int, count: int, i: int) -> int:
    """The time of step i of `count` over `nanoseconds`, in microseconds."""
    return nanoseconds * i // max(count - 1, 1) // 1000 if count > 1 else 0


_PLAY_GESTURE = "vexa_play_gesture"
_GESTURE_FAILED = 2  # vexa_gesture_info.ended of a step that failed
_STEP_FUNCTIONS = {
    _STEP_TOUCH_DOWN: _TOUCH_DOWN,
    _STEP_TOUCH_UP: _TOUCH_UP,
    _STEP_FINGER_DOWN: _FINGER_DOWN,
    _STEP_FINGER_UP: _FINGER_UP,
}


def _format_of(request: Region) -> str:
    return next(name for name, (number, _) in FORMATS.items() if number == request.format)


def _may_have_happened(result: int) -> bool:
    """Whether a press that answered `result` may have reached the instance:
    one that timed out may still arrive; one refused did not happen."""
    return result == _TIMED_OUT


def _stopped(function: str) -> Stopped:
    return Stopped(STOPPED, function, "the gesture's stop event was set; what it pressed was released")


def _finger_down_error(library: "_library.Library", result: int) -> Error:
    # The package has checked the finger, so RESULT_INVALID_ARGUMENT here is
    # the DLL's answer to a handle it does not know.
    if result == 3:
        return NoConnection(
            2, _FINGER_DOWN, "the DLL does not know the connection (it answers RESULT_INVALID_ARGUMENT for that here)"
        )
    return library.failure(result, _FINGER_DOWN)


def connect(install_dir: _PathLike, index: int = 0, *, timeout: Optional[Duration] = None) -> Connection:
    """Connects to instance `index` of the emulator installed at
    `install_dir`, with the package's DLL (or the one VESPERLINE_DLL names).

    With `timeout` (seconds or a timedelta), every call on the connection has
    that deadline and raises TimedOut past it; this needs a DLL with a call
    deadline. Raises NoConnection when the instance cannot be connected, and
    LoadError when the DLL cannot be loaded."""
    return Connection(install_dir, index, timeout=timeout)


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


def instances(install_dir: _PathLike, *, timeout: Optional[Duration] = None) -> List[Instance]:
    """The instances of the emulator installed at `install_dir`, in rising
    order of index, each with whether its services answer (each given at
    most `timeout`, seconds or a timedelta; None for the DLL's 2 s). Raises
    NoConnection when the folder holds no vms folder to list."""
    library = _library.default()
    path = _path_text(install_dir, _LIST)
    timeout_ms = 0 if timeout is None else _milliseconds(timeout, _LIST)
    if library.list_instances is None:
        raise InvalidArgument(3, _LIST, f"{library.path} has no vexa_list_instances")
    count = c_int32()
    result = library.list_instances(path, timeout_ms, None, 0, byref(count))
    if not result:
        found = (InstanceEntry * count.value)()
        listed = c_int32()
        result = library.list_instances(path, timeout_ms, found, count.value, byref(listed))
    if result:
        raise library.failure(result, _LIST, f"{path} holds no vms folder to list" if result == 2 else "")
    return [
        Instance(
            entry.index,
            entry.folder,
            entry.name.decode("utf-8", "replace"),
            bool(entry.renderer_answers),
            bool(entry.shell_answers),
            (entry.display_width, entry.display_height) if entry.renderer_answers else None,
        )
        for entry in found[: min(listed.value, count.value)]
    ]

