"""Frames: the bytes of one capture (the whole display, or a rectangle of it
in a pixel format, scaled down), reused from capture to capture, with their
pixels, a NumPy view, an RGB copy and a PNG file."""
from __future__ import annotations

import operator
import os
import uuid
from ctypes import Array, byref, c_char, c_int32
from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple, Union

from . import _png
from ._errors import Error, InvalidArgument, Rejected, error
from ._library import RegionInfo

_INT32_MAX = 2**31 - 1
_CAPTURE = "vexa_capture_display"
# A frame that grows at every try is given up after this many.
_CAPTURE_ATTEMPTS = 3
_PathLike = Union[str, "os.PathLike[str]"]

# The pixel formats by name: the DLL's number for each and its bytes a pixel,
# in the order the name spells (grey: one byte, (77 red + 150 green + 29 blue
# + 128) / 256).
FORMATS: Dict[str, Tuple[int, int]] = {"bgra": (0, 4), "rgba": (1, 4), "bgr": (2, 3), "rgb": (3, 3), "grey": (4, 1)}
# Where each of red, green, blue and alpha is in a pixel of the format (None:
# not there; grey holds all three colours in its one byte).
_CHANNELS: Dict[str, Tuple[int, int, int, Optional[int]]] = {
    "bgra": (2, 1, 0, 3),
    "rgba": (0, 1, 2, 3),
    "bgr": (2, 1, 0, None),
    "rgb": (0, 1, 2, None),
    "grey": (0, 0, 0, None),
}
_SPELLINGS = {"gray": "grey"}


def format_name(format: str, function: str) -> str:
    """The format's name as the package spells it ("gray" is "grey"), or
    InvalidArgument naming the formats."""
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, one of {', '.join(FORMATS)}; not {type(format).__name__}")
    name = _SPELLINGS.get(format.lower(), format.lower())
    if name not in FORMATS:
        raise InvalidArgument(3, function, f"no format {format!r}: the formats are {', '.join(FORMATS)}")
    return name


class Pixel(NamedTuple):
    """One pixel of a frame, 0 to 255 each."""

    red: int
    green: int
    blue: int
    alpha: int


class Frame:
    """A captured frame: ``width`` x ``height`` pixels of its ``format``, top
    row first, rows packed: 4 bytes blue, green, red, alpha (the renderer's
    order) for a whole capture, or the format a region capture asked for
    ("bgra", "rgba", "bgr", "rgb", "grey").

    A Frame holds exactly ``width * height * bytes_per_pixel`` bytes:
    ``frame.data`` is a writable memoryview of them (for ``file.write``,
    ``hashlib``, NumPy), ``bytes(frame)`` a copy, ``len(frame)`` their count;
    from Python 3.12 the frame itself also goes where bytes go
    (``memoryview(frame)``, ``file.write(frame)``). Captured into again
    (``capture(into=frame)``), it keeps its memory: a frame of one size again
    and again allocates nothing after the first, and a view of it shows each
    capture. A capture of another size gives the frame new memory, so a view
    never stops a capture: a view taken before keeps its size and no longer
    follows the frame.

    ``==`` compares the pictures: two frames are equal when their width,
    height, format and bytes are; a Frame never equals a bytes object (compare
    ``bytes(frame)`` for that).
    """

    __slots__ = (
        "_data", "_width", "_height", "_format", "_frame_width", "_frame_height", "_dll_view", "_width_out",
        "_height_out"
    )
    __hash__ = None  # type: ignore[assignment]  # a frame changes at each capture

    def __init__(self) -> None:
        self._data = bytearray()
        self._width = 0
        self._height = 0
        self._format = "bgra"
        self._frame_width = 0
        self._frame_height = 0
        # The memory the DLL was last given and the ctypes view of it that it
        # goes as, made at the first capture into it: kept as one pair, so a
        # view is never passed with the size of other memory.
        self._dll_view: Optional[Tuple[bytearray, Array[c_char]]] = None
        self._width_out = c_int32()
        self._height_out = c_int32()

    @property
    def data(self) -> memoryview:
        """The frame's bytes, a writable memoryview of its own memory (no
        copy): later captures of the same size show in it; after a capture of
        another size, which gives the frame new memory, it no longer follows
        the frame."""
        return memoryview(self._data)

    def __buffer__(self, flags: int) -> memoryview:
        """The buffer protocol of Python 3.12 and later: the bytes of
        ``data``."""
        return memoryview(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def __bytes__(self) -> bytes:
        return bytes(self._data)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Frame):
            return NotImplemented
        return (self._width, self._height, self._format, self._data) == (
            other._width, other._height, other._format, other._data
        )

    @property
    def width(self) -> int:
        return self._width

    @property
    def height(self) -> int:
        return self._height

    @property
    def format(self) -> str:
        """The pixels' format: "bgra", "rgba", "bgr", "rgb" or "grey"."""
        return self._format

    @property
    def bytes_per_pixel(self) -> int:
        return FORMATS[self._format][1]

    @property
    def frame_width(self) -> int:
        """The display's whole frame at the capture, before the region and
        the scale."""
        return self._frame_width

    @property
    def frame_height(self) -> int:
        return self._frame_height

    def __repr__(self) -> str:
        shape = f"{self._width}x{self._height}"
        if self._format != "bgra" or (self._frame_width, self._frame_height) != (self._width, self._height):
            shape += f" {self._format} of a {self._frame_width}x{self._frame_height} frame"
        return f"<vesperline.Frame {shape}>"

    __str__ = __repr__

    def _state(self) -> Tuple[Any, ...]:
        return (bytes(self._data), self._width, self._height, self._format, self._frame_width, self._frame_height)

    def __reduce_ex__(self, protocol: Any) -> Tuple[Any, ...]:
        return (_rebuild, self._state())

    def copy(self) -> Frame:
        """A new frame with the same size, format and bytes."""
        return _rebuild(*self._state())

    def pixel(self, x: int, y: int) -> Pixel:
        """The pixel at column `x`, row `y` (0, 0 at the top left), in any
        format (alpha 255 for one without, grey's value as red, green and
        blue); IndexError outside the frame."""
        x, y = operator.index(x), operator.index(y)
        if not (0 <= x < self._width and 0 <= y < self._height):
            raise IndexError(f"pixel ({x}, {y}) is outside the {self._width}x{self._height} frame")
        at = (y * self._width + x) * self.bytes_per_pixel
        red, green, blue, alpha = _CHANNELS[self._format]
        data = self._data
        return Pixel(data[at + red], data[at + green], data[at + blue], 255 if alpha is None else data[at + alpha])

    def to_numpy(self) -> Any:
        """The frame as a NumPy array of dtype uint8 and shape (height,
        width, 4) for "bgra" and "rgba", (height, width, 3) for "bgr" and
        "rgb", (height, width) for "grey", channels in the format's order: a
        view of the frame's own memory (no copy), which the next capture of the
        same size into the frame overwrites. Needs NumPy; nothing else in the package does."""
        try:
            import numpy
        except ImportError as missing:
            raise ImportError(
                "Frame.to_numpy needs NumPy, which this Python does not have: pip install numpy"
                " (the rest of vesperline works without it: bytes(frame), frame.pixel, frame.rgb, frame.save_png)"
            ) from missing
        size = self.bytes_per_pixel
        shape = (self._height, self._width) + (() if size == 1 else (size,))
        if not self._data:
            return numpy.zeros((0, 0) + shape[2:], dtype=numpy.uint8)
        return numpy.frombuffer(self._data, dtype=numpy.uint8).reshape(shape)

    def rgb(self) -> bytes:
        """A copy of the pixels as 3 bytes each, red, green, blue, top row
        first: width * height * 3 bytes (an alpha byte is dropped, grey is
        given as three equal bytes)."""
        size = self.bytes_per_pixel
        if self._format == "rgb":
            return bytes(self._data)
        out = bytearray(len(self._data) // size * 3)
        for to, at in enumerate(_CHANNELS[self._format][:3]):
            out[to::3] = self._data[at::size]
        return bytes(out)

    def save_png(self, path: _PathLike) -> None:
        """Writes the frame as an 8-bit RGB PNG file at `path`, replacing a
        file there. The file is written under another name in the same folder
        and then renamed, so `path` never holds half a picture."""
        if not self._width:
            raise ValueError("an empty frame has no picture: capture into it first")
        png = _png.write(self.rgb(), self._width, self._height, 3)
        target = os.fsdecode(os.fspath(path))
        folder, name = os.path.split(os.path.abspath(target))
        temporary = os.path.join(folder, f".{name}.{uuid.uuid4().hex}.tmp")
        try:
            with open(temporary, "xb") as file:
                file.write(png)
            os.replace(temporary, target)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise

    # --- Capturing: Connection.capture calls this ---------------------------

    def _capture(
        self,
        capture_display: Callable[..., int],
        handle: int,
        display: int,
        failure: Callable[[int, str, str], Error] = error,
    ) -> None:
        """Captures display `display` into the frame: a capture into its
        present size, and again into the size the renderer reported when that
        was larger, so the frame is never cut. A failure leaves the frame as
        it was, or empty when it had been resized for the failed capture."""

        def attempt(offered: int, pixels: Optional[Array[c_char]]) -> Tuple[bool, int, int, int]:
            result = capture_display(
                handle, display, offered, byref(self._width_out), byref(self._height_out), pixels
            )
            if result:
                raise failure(result, _CAPTURE, "")
            width, height = self._width_out.value, self._height_out.value
            if width <= 0 or height <= 0:
                raise Rejected(4, _CAPTURE, f"the renderer gave a frame of {width}x{height}")
            needed = width * height * 4
            if needed > _INT32_MAX:
                raise InvalidArgument(3, _CAPTURE, f"a frame of {width}x{height} is more than one call can copy")
            return needed <= offered, needed, width, height

        width, height = self._grow_and_capture(_CAPTURE, attempt)
        self._width, self._height = width, height
        self._format, self._frame_width, self._frame_height = "bgra", width, height

    def _capture_region(
        self,
        call: Callable[[int, Any, RegionInfo], int],
        function: str,
        format: str,
        refusal: Callable[[], str],
        failure: Callable[[int, str, str], Error] = error,
    ) -> RegionInfo:
        """Captures into the frame with `call(buffer_size, pixels, info)`, a
        region capture or a wait of the DLL in `format`: again into the size
        that the DLL asked for when it refused the buffer as too small (any
        other refusal says what `refusal()`, the DLL's sentence, says), and
        the frame cut to the size of what was copied. A failure leaves the
        frame as it was, or empty when it had been resized for the failed
        capture."""
        size = FORMATS[format][1]
        info = RegionInfo()

        def attempt(offered: int, pixels: Optional[Array[c_char]]) -> Tuple[bool, int, int, int]:
            result = call(offered, pixels, info)
            if result == 3 and info.bytes > offered:
                return False, info.bytes, info.width, info.height
            if result:
                raise failure(result, function, refusal() if result == 3 else "")
            width, height = info.width, info.height
            needed = width * height * size
            if width <= 0 or height <= 0 or needed > offered:
                raise Rejected(
                    4, function, f"the DLL told of {width}x{height} pixels, which {offered} bytes do not hold"
                )
            return True, needed, width, height

        width, height = self._grow_and_capture(function, attempt)
        self._width, self._height, self._format = width, height, format
        self._frame_width, self._frame_height = info.frame_width, info.frame_height
        return info

    def _grow_and_capture(
        self, function: str, attempt: Callable[[int, Optional[Array[c_char]]], Tuple[bool, int, int, int]]
    ) -> Tuple[int, int]:
        """The one step of every capture into the frame: `attempt(offered,
        pixels)` captures into the frame's present bytes (`offered` of them,
        the view `pixels` of them, None for none) and says
        whether the picture is held and the bytes, width and height it takes; the frame
        then takes that size (grown, or cut to what was copied), and a picture
        it did not hold is captured again, at most _CAPTURE_ATTEMPTS times.
        Gives the held picture's width and height. A failure leaves the frame
        as it was, or empty when it had been resized for the failed capture."""
        resized = False
        try:
            for _ in range(_CAPTURE_ATTEMPTS):
                offered, pixels = self._memory_for_the_dll()
                held, needed, width, height = attempt(offered, pixels)
                if needed != offered:
                    self._resize(needed)
                    resized = True
                if held:
                    return width, height
            raise Rejected(4, function, f"the frame grew at each of {_CAPTURE_ATTEMPTS} captures")
        except BaseException:
            if resized:
                self._empty()
            raise

    def _memory_for_the_dll(self) -> Tuple[int, Optional[Array[c_char]]]:
        """The size of the frame's bytes and the view of them to pass. Both
        come from one bytearray, even when another thread captures into the
        frame meanwhile (a misuse: a frame is for one thread at a time): the
        DLL is never told of more bytes than the view it writes holds."""
        data, memory = self._data, self._dll_view
        if not data:
            return 0, None
        if memory is None or memory[0] is not data:
            memory = (data, (c_char * len(data)).from_buffer(data))
            self._dll_view = memory
        return len(data), memory[1]

    def _resize(self, size: int) -> None:
        """Gives the frame new memory of `size` bytes, holding no frame until
        the capture into it is done: cut, it keeps the leading bytes (the
        picture just copied); views of the old memory keep that memory."""
        self._data = self._data[:size] if size < len(self._data) else bytearray(size)
        self._dll_view = None
        self._width = self._height = self._frame_width = self._frame_height = 0

    def _empty(self) -> None:
        self._resize(0)

    def _hold(
        self, data: bytes, width: int, height: int, format: str, frame_width: int, frame_height: int
    ) -> None:
        """Makes the frame a copy of `data`, of that size and format: in its
        own memory when that is as long, else in new memory."""
        if len(data) == len(self._data):
            self._data[:] = data
        else:
            self._data, self._dll_view = bytearray(data), None
        self._width, self._height, self._format = width, height, format
        self._frame_width, self._frame_height = frame_width, frame_height


def _rebuild(
    data: bytes, width: int, height: int, format: str = "bgra", frame_width: int = -1, frame_height: int = -1
) -> Frame:
    frame = Frame()
    frame._hold(
        data, width, height, format, width if frame_width < 0 else frame_width, height if frame_height < 0 else frame_height
    )
    return frame
