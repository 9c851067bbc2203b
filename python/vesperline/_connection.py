"""A connection to one emulator instance: its frames, display lookup, input
events, gestures and image search, each part in a module of its own, and the
listing of an install directory's instances."""
from __future__ import annotations

from ctypes import byref, c_float, c_int32
from typing import List, Optional

from . import _library
from ._capture import Captures
from ._checks import Duration, PathLike as _PathLike, int32, milliseconds, path_text
from ._errors import InvalidArgument
from ._input import Input
from ._library import InstanceEntry
from ._search import Searches
from ._types import Geometry, Instance

_DISPLAY_ID = "vexa_find_display"
_GEOMETRY = "vexa_display_geometry"
_LIST = "vexa_list_instances"


class Connection(Captures, Input, Searches):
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

    def __enter__(self) -> Connection:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = f"handle {self._handle}" if self._handle else "closed"
        return f"<vesperline.Connection to instance {self.index} of {self.install_dir!r}, {state}>"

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
        app_index = int32(app_index, "app_index", _DISPLAY_ID)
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
        and a capture of a frame that grew is captured whole. A DLL without
        vexa_display_geometry is refused with InvalidArgument."""
        handle = self._live(_GEOMETRY)
        display = int32(display, "display", _GEOMETRY)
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


def connect(install_dir: _PathLike, index: int = 0, *, timeout: Optional[Duration] = None) -> Connection:
    """Connects to instance `index` of the emulator installed at
    `install_dir`, with the package's DLL (or the one VESPERLINE_DLL names).

    With `timeout` (seconds or a timedelta), every call on the connection has
    that deadline and raises TimedOut past it; this needs a DLL with a call
    deadline. Raises NoConnection when the instance cannot be connected, and
    LoadError when the DLL cannot be loaded."""
    return Connection(install_dir, index, timeout=timeout)


def instances(install_dir: _PathLike, *, timeout: Optional[Duration] = None) -> List[Instance]:
    """The instances of the emulator installed at `install_dir`, in rising
    order of index, each with whether its services answer (each given at
    most `timeout`, seconds or a timedelta; None for the DLL's 2 s). Raises
    NoConnection when the folder holds no vms folder to list."""
    library = _library.default()
    path = path_text(install_dir, _LIST)
    timeout_ms = 0 if timeout is None else milliseconds(timeout, _LIST)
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
