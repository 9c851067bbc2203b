"""Finding and loading the DLL, with the C signatures of its functions.

The package carries the DLL of its wheel's bitness in its own folder and loads
it by full path. VESPERLINE_DLL, when set, names another DLL (or, on a machine
that is not Windows, a library with the same functions) to load instead.
"""
from __future__ import annotations

import atexit
import ctypes
import logging
import os
import platform
import struct
import sys
import threading
from ctypes import POINTER, Structure, c_char_p, c_float, c_int32, c_int64, c_void_p, c_wchar_p
from typing import Any, Callable, List, Mapping, Optional, Tuple

from ._errors import Error, error
from ._version import __version__

ENVIRONMENT_VARIABLE = "VESPERLINE_DLL"
PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))
# The wheel's platform tag, by pointer size.
WHEEL_TAGS = {32: "win32", 64: "win_amd64"}

_I = c_int32


class Region(Structure):
    """vexa_region: a rectangle of a frame and how to copy it."""

    _fields_ = [
        (name, _I) for name in ("x", "y", "width", "height", "format", "scale", "stride", "report_changes")
    ]


class RegionInfo(Structure):
    """vexa_region_info: what a region capture did."""

    _fields_ = [
        (name, _I)
        for name in (
            "frame_width",
            "frame_height",
            "width",
            "height",
            "bytes",
            "changed",
            "change_x",
            "change_y",
            "change_width",
            "change_height",
        )
    ]


class Step(Structure):
    """vexa_step: one step of a gesture, its time from the start in microseconds."""

    _fields_ = [("at_us", c_int64), ("kind", _I), ("id", _I), ("x", _I), ("y", _I)]


class GestureInfo(Structure):
    """vexa_gesture_info: what a gesture did."""

    _fields_ = [
        (name, _I)
        for name in (
            "size",
            "release_ms",
            "ended",
            "steps_sent",
            "failed_step",
            "releases",
            "release_result",
            "latest_step",
        )
    ] + [("elapsed_us", c_int64), ("latest_us", c_int64)]


class Wait(Structure):
    """vexa_wait: what a wait waits for, and how it ended."""

    _fields_ = [
        (name, _I) for name in ("until", "settle_ms", "interval_ms", "timeout_ms", "outcome", "elapsed_ms", "captures")
    ]


class Image(Structure):
    """vexa_image: the template that vexa_find_image looks for."""

    _fields_ = [
        ("width", _I),
        ("height", _I),
        ("format", _I),
        ("stride", _I),
        ("pixels", c_void_p),
        ("mask", c_void_p),
        ("mask_stride", _I),
        ("alpha_mask", _I),
    ]


class Match(Structure):
    """vexa_match: a place where the template matches."""

    _fields_ = [("x", _I), ("y", _I), ("width", _I), ("height", _I), ("score", ctypes.c_double)]


class Search(Structure):
    """vexa_search: what vexa_find_image looks for, where, and what it copies."""

    _fields_ = [
        ("size", _I),
        ("region", Region),
        ("image", Image),
        ("threshold", ctypes.c_double),
        ("matches", POINTER(Match)),
        ("capacity", _I),
        ("pixels", c_void_p),
        ("buffer_size", _I),
    ]


class Found(Structure):
    """vexa_found: what vexa_find_image found."""

    _fields_ = [("best", Match), ("found", _I), ("count", _I), ("info", RegionInfo)]


PATH_CHARS, NAME_CHARS = 4096, 256
# Room for any sentence of vexa_connect_failure_text.
CONNECT_TEXT_BYTES = 32768


class InstanceEntry(Structure):
    """vexa_instance: one instance folder of an install directory."""

    _fields_ = [
        ("index", _I),
        ("renderer_answers", _I),
        ("shell_answers", _I),
        ("display_width", _I),
        ("display_height", _I),
        ("folder", ctypes.c_wchar * PATH_CHARS),
        ("name", ctypes.c_char * NAME_CHARS),
    ]


class ConnectCheck(Structure):
    """vexa_connect_check: the step at which a connect fails."""

    _fields_ = [
        ("step", _I),
        ("reason", _I),
        ("path", ctypes.c_wchar * PATH_CHARS),
        ("name", ctypes.c_char * NAME_CHARS),
        ("display_width", _I),
        ("display_height", _I),
        ("section_bytes", ctypes.c_uint32),
        ("needed_bytes", ctypes.c_uint32),
    ]


# vexa_line_callback: (context, stream, line).
LINE_CALLBACK = ctypes.CFUNCTYPE(None, c_void_p, _I, c_char_p)
LINES_STANDARD, LINES_CALLBACK = 0, 2
STREAM_ERROR = 2
LOGGER = logging.getLogger("vesperline")


def _log_line(_context: Any, stream: int, line: bytes) -> None:
    try:
        LOGGER.log(logging.WARNING if stream == STREAM_ERROR else logging.INFO, "%s", line.decode("utf-8", "replace"))
    except Exception:  # a line is never worth an exception inside the DLL's call
        pass


# One callback for every DLL loaded, kept for the life of the process.
_LINES_TO_LOGGING = LINE_CALLBACK(_log_line)


# The DLL's functions without their "vexa_" prefix: argument and result types.
SIGNATURES: Mapping[str, Tuple[List[Any], Any]] = {
    "capture_display": ([_I, _I, _I, POINTER(_I), POINTER(_I), c_void_p], _I),
    "connect": ([c_wchar_p, _I], _I),
    "disconnect": ([_I], None),
    "get_display_id": ([_I, c_char_p, _I], _I),
    "input_event_finger_touch_down": ([_I, _I, _I, _I, _I], _I),
    "input_event_finger_touch_up": ([_I, _I, _I], _I),
    "input_event_key_down": ([_I, _I, _I], _I),
    "input_event_key_up": ([_I, _I, _I], _I),
    "input_event_touch_down": ([_I, _I, _I, _I], _I),
    "input_event_touch_up": ([_I, _I], _I),
    "input_text": ([_I, _I, c_char_p], _I),
    # Every connection is a handle of its own.
    "open": ([c_wchar_p, _I], _I),
}
# Functions that a DLL may lack: the call deadline, the region captures and
# the display lookup with a result came after the eleven.
OPTIONAL_SIGNATURES: Mapping[str, Tuple[List[Any], Any]] = {
    "set_call_timeout": ([_I, _I], _I),
    "capture_region": ([_I, _I, POINTER(Region), _I, c_void_p, POINTER(RegionInfo)], _I),
    "wait_region": ([_I, _I, POINTER(Region), POINTER(Wait), _I, c_void_p, POINTER(RegionInfo)], _I),
    "find_display": ([_I, c_char_p, _I, POINTER(_I)], _I),
    "result_name": ([_I], c_char_p),
    "region_refusal": ([c_char_p, _I], _I),
    "release_all": ([_I], _I),
    "list_instances": ([c_wchar_p, _I, POINTER(InstanceEntry), _I, POINTER(_I)], _I),
    "explain_connect": ([c_wchar_p, _I, _I, POINTER(ConnectCheck)], _I),
    "connect_failure_text": ([c_wchar_p, _I, POINTER(ConnectCheck), c_char_p, _I], _I),
    "find_image": ([_I, _I, POINTER(Search), POINTER(Found)], _I),
    # The callback goes as its address, so that None can restore the streams.
    "route_lines": ([_I, c_void_p, c_void_p], _I),
    "last_failure": ([c_char_p, _I], _I),
    "play_gesture": ([_I, _I, POINTER(Step), _I, POINTER(_I), POINTER(GestureInfo)], _I),
    "display_geometry": ([_I, _I, POINTER(_I), POINTER(_I), POINTER(c_float)], _I),
}


class LoadError(OSError):
    """The DLL could not be loaded. The message says why and what to do."""


def pointer_bits() -> int:
    """32 or 64: the bitness of this Python, which the DLL must share."""
    return struct.calcsize("P") * 8


def dll_name(bits: int) -> str:
    return f"vesperline_{bits}.dll"


def find(
    environ: Mapping[str, str] = os.environ,
    system: str = sys.platform,
    bits: Optional[int] = None,
    folder: str = PACKAGE_FOLDER,
) -> str:
    """The full path of the DLL to load: the one VESPERLINE_DLL names, or the
    package's own. Raises LoadError when there is none."""
    bits = bits or pointer_bits()
    name = dll_name(bits)
    named = environ.get(ENVIRONMENT_VARIABLE, "")
    if named:
        path = os.path.abspath(named)
        if not os.path.isfile(path):
            raise LoadError(
                f"{ENVIRONMENT_VARIABLE} names {path}, which is no file: set it to the full path of a {name},"
                " or unset it to use the package's own DLL"
            )
        return path
    if system != "win32":
        raise LoadError(
            f"vesperline drives emulator instances on Windows; this is {platform.system() or system}."
            f" To load a library with the same functions here (a stand-in for tests),"
            f" set {ENVIRONMENT_VARIABLE} to its full path"
        )
    path = os.path.join(folder, name)
    if os.path.isfile(path):
        return path
    other_bits = 96 - bits
    wheel = f"vesperline-{__version__}-py3-none-{WHEEL_TAGS.get(bits, '?')}.whl"
    if os.path.isfile(os.path.join(folder, dll_name(other_bits))):
        raise LoadError(
            f"this vesperline package holds {dll_name(other_bits)}, for a {other_bits}-bit Python, and this Python"
            f" is {bits}-bit (looked for {name} in {folder}): install the package from {wheel},"
            f" or set {ENVIRONMENT_VARIABLE} to the full path of a {name}"
        )
    raise LoadError(
        f"this vesperline package has no {name} (looked in {folder}): reinstall it from {wheel}"
        f" for this {bits}-bit Python, or set {ENVIRONMENT_VARIABLE} to the full path of a {name}"
    )


def explain(error: OSError, path: str, bits: int) -> str:
    """What a failure of the loader to load `path` means for the caller."""
    remedy = f"set {ENVIRONMENT_VARIABLE} to a {dll_name(bits)}, or unset it to use the package's own DLL"
    if getattr(error, "winerror", None) == 193:
        return (
            f"cannot load {path}: it is no DLL for this {bits}-bit Python (WinError 193,"
            f' "not a valid Win32 application": a DLL of the other bitness, or no DLL at all);'
            f" a {bits}-bit Python loads {dll_name(bits)} only: {remedy}"
        )
    return f"cannot load {path}: {error}; {remedy}"


def missing(path: str, short: str, bits: int) -> str:
    """What a DLL that lacks the function vexa_`short` is, and what to do."""
    if short == "open":
        return (
            f"{path} has no function vexa_open: it is a vesperline DLL older than this package, which connects"
            f" through vexa_open alone (a handle of its own for every connection); use the {dll_name(bits)}"
            f" that came with the package (unset {ENVIRONMENT_VARIABLE}) or a newer one"
        )
    return f"{path} has no function vexa_{short}: it is no vesperline DLL; use a {dll_name(bits)}"


class Library:
    """The DLL's functions, by their names without "vexa_", with their C
    signatures set; an optional one is None for a DLL that lacks it."""

    path: str
    capture_display: Callable[..., int]
    connect: Callable[..., int]
    disconnect: Callable[..., None]
    get_display_id: Callable[..., int]
    input_event_finger_touch_down: Callable[..., int]
    input_event_finger_touch_up: Callable[..., int]
    input_event_key_down: Callable[..., int]
    input_event_key_up: Callable[..., int]
    input_event_touch_down: Callable[..., int]
    input_event_touch_up: Callable[..., int]
    input_text: Callable[..., int]
    set_call_timeout: Optional[Callable[..., int]]
    capture_region: Optional[Callable[..., int]]
    wait_region: Optional[Callable[..., int]]
    find_display: Optional[Callable[..., int]]
    result_name: Optional[Callable[..., bytes]]
    region_refusal: Optional[Callable[..., int]]
    route_lines: Optional[Callable[..., int]]
    release_all: Optional[Callable[..., int]]
    play_gesture: Optional[Callable[..., int]]
    list_instances: Optional[Callable[..., int]]
    explain_connect: Optional[Callable[..., int]]
    connect_failure_text: Optional[Callable[..., int]]
    open: Callable[..., int]
    last_failure: Optional[Callable[..., int]]
    display_geometry: Optional[Callable[..., int]]
    find_image: Optional[Callable[..., int]]

    def told(self) -> Tuple[int, str]:
        """The DLL's reason and sentence for the last call made on this
        thread, (0, "") when the DLL does not tell them."""
        if self.last_failure is None:
            return 0, ""
        text = ctypes.create_string_buffer(512)
        reason = self.last_failure(text, len(text))
        return reason, text.value.decode("utf-8", "replace")

    def failure(
        self, code: int, function: str, detail: str = "", told: Optional[Tuple[int, str]] = None
    ) -> Error:
        """The exception for result `code` that `function` just returned on
        this thread, with the DLL's reason and sentence for it (or `told`, as
        read on the thread that made the call), the sentence's own
        "function: " left out; `detail` when the caller has a better one."""
        reason, sentence = self.told() if told is None else told
        for prefix in (function + ": ", function + " "):
            if sentence.startswith(prefix):
                sentence = sentence[len(prefix):]
                break
        return error(code, function, detail or sentence, reason)

    def region_refusal_text(self) -> str:
        """The DLL's sentence on why this thread's last region call was
        refused; empty when the DLL has none."""
        if self.region_refusal is None:
            return ""
        text = ctypes.create_string_buffer(256)
        self.region_refusal(text, len(text))
        return text.value.decode("utf-8", "replace")

    def __init__(self, path: str, bits: Optional[int] = None) -> None:
        bits = bits or pointer_bits()
        try:
            dll = ctypes.CDLL(path)
        except OSError as error:
            raise LoadError(explain(error, path, bits)) from error
        self.path = path
        for short, (argtypes, restype) in {**SIGNATURES, **OPTIONAL_SIGNATURES}.items():
            try:
                function = getattr(dll, "vexa_" + short)
            except AttributeError:
                if short in OPTIONAL_SIGNATURES:
                    setattr(self, short, None)
                    continue
                raise LoadError(missing(path, short, bits)) from None
            function.argtypes, function.restype = argtypes, restype
            setattr(self, short, function)
        self._route_lines_to_logging()

    def _route_lines_to_logging(self) -> None:
        """Sends the DLL's own lines to the logger "vesperline" (those meant
        for standard error as warnings, the others as info) until the
        interpreter exits, when they go back to the standard streams, before
        the callback can no longer run."""
        route_lines = self.route_lines
        if route_lines is None:
            return
        route_lines(LINES_CALLBACK, ctypes.cast(_LINES_TO_LOGGING, c_void_p), None)
        atexit.register(route_lines, LINES_STANDARD, None, None)


_default: Optional[Library] = None
_default_lock = threading.Lock()


def default() -> Library:
    """The DLL that connect uses, loaded at the first call; a failed load is
    tried again at the next."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Library(find())
        return _default
