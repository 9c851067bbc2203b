"""vesperline: drive instances of an Android-device emulator on Windows from
Python: frames (whole, or a region in the format needed, scaled down), change
reports and waits for a change or for the picture to settle, display lookup,
touch, multi-touch, key and text input, and gestures, through the vesperline
DLL that the package carries.

    import vesperline

    with vesperline.connect(r"C:\\Program Files\\Emulator") as emulator:
        frame = emulator.capture()
        frame.save_png("screen.png")
        emulator.tap(100, 200)

Failures raise vesperline.Error (with .code and .function), as one of its
subclasses RpcFailed, NoConnection, InvalidArgument, Rejected, TimedOut and
Stopped (a gesture whose stop event was set); a DLL that cannot be loaded
raises LoadError, which says what to do.
VESPERLINE_DLL, when set, names a DLL to load instead of the package's own.
"""
from ._capture import WAIT_INTERVAL
from ._checks import KEYS, Box, Duration, Key, Point
from ._connection import Connection, connect, instances
from ._gestures import STEP_INTERVAL
from ._handle import set_default_timeout
from ._types import Change, Found, Geometry, Instance, Match, Waited
from ._errors import Error, InvalidArgument, NoConnection, Rejected, RpcFailed, Stopped, TimedOut
from ._frame import FORMATS, Frame, Pixel
from ._library import ENVIRONMENT_VARIABLE, LoadError
from ._version import __version__

# Tracebacks and reprs name the classes by the package, where users find them.
for _public in (
    Change,
    Connection,
    Error,
    Found,
    Frame,
    Instance,
    InvalidArgument,
    LoadError,
    Match,
    NoConnection,
    Pixel,
    Rejected,
    RpcFailed,
    Stopped,
    TimedOut,
    Waited,
):
    _public.__module__ = __name__
del _public

__all__ = [
    "ENVIRONMENT_VARIABLE",
    "FORMATS",
    "KEYS",
    "STEP_INTERVAL",
    "WAIT_INTERVAL",
    "Box",
    "Change",
    "Connection",
    "Duration",
    "Error",
    "Found",
    "Frame",
    "Geometry",
    "Instance",
    "InvalidArgument",
    "Key",
    "LoadError",
    "Match",
    "NoConnection",
    "Pixel",
    "Point",
    "Rejected",
    "RpcFailed",
    "Stopped",
    "TimedOut",
    "Waited",
    "__version__",
    "connect",
    "instances",
    "set_default_timeout",
]
