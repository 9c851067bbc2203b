"""Frames: the bytes of one capture (the whole display, or a rectangle of it
in a pixel format, scaled down), reused from capture to capture, with their
pixels, a NumPy view, an RGB copy and a PNG file."""
from __future__ import annotations

import operator
import os
import struct
import uuid
import zlib
from ctypes import Array, byref, c_char, c_int32
from typing import Any, Callable, Dict, NamedTuple, Optional, Tuple, Union

from ._errors import InvalidArgument, Rejected, error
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


class Frame(bytearray):
    """A captured frame: ``width`` x ``height`` pixels of its ``format``, top
    row first, rows packed: 4 bytes blue, green, red, alpha (the renderer's
    order) for a whole capture, or the format a region capture asked for
    ("bgra", "rgba", "bgr", "rgb", "grey").

    A Frame is a ``bytearray`` of exactly ``width * height * bytes_per_pixel``
    bytes, so the bytes are at hand as for any bytes-like object: ``memoryview(frame)``,
    ``bytes(frame)``, ``file.write(frame)``. Captured into again
    (``capture(into=frame)``), it keeps its memory: a frame of one size again
    and again allocates nothing after the first. A frame that changes size
    needs the memory to itself: while a memoryview or NumPy array of it is
    alive, such a capture raises BufferError (and leaves the frame's size,
    but not its bytes, as they were).

    ``==`` compares the bytes alone, as for any bytearray: two frames of the
    same bytes are equal whatever their width, height or format, and a frame
    equals ``bytes`` of the same content; compare ``(frame.width,
    frame.height, frame.format)`` too where the shape matters.
    """

    __slots__ = (
        "_width", "_height", "_format", "_frame_width", "_frame_height", "_pixels", "_width_out", "_height_out"
    )

    def __init__(self) -> None:
        super().__init__()
        self._width = 0
        self._height = 0
        self._format = "bgra"
        self._frame_width = 0
        self._frame_height = 0
        # A ctypes view of the bytes for the DLL, made at the first capture
        # into the frame's size; it pins the memory, so a resize drops it.
        self._pixels: Optional[Array[c_char]] = None
        self._width_out = c_int32()
        self._height_out = c_int32()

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
        return (bytes(self), self._width, self._height, self._format, self._frame_width, self._frame_height)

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
        return Pixel(self[at + red], self[at + green], self[at + blue], 255 if alpha is None else self[at + alpha])

    def to_numpy(self) -> Any:
        """The frame as a NumPy array of dtype uint8 and shape (height,
        width, 4) for "bgra" and "rgba", (height, width, 3) for "bgr" and
        "rgb", (height, width) for "grey", channels in the format's order: a
        view of the frame's own memory (no copy), which the next capture into
        the frame overwrites. Needs NumPy; nothing else in the package does."""
        try:
            import numpy
        except ImportError as missing:
            raise ImportError(
                "Frame.to_numpy needs NumPy, which this Python does not have: pip install numpy"
                " (the rest of vesperline works without it: bytes(frame), frame.pixel, frame.rgb, frame.save_png)"
            ) from missing
        size = self.bytes_per_pixel
        shape = (self._height, self._width) + (() if size == 1 else (size,))
        if not self:
            return numpy.zeros((0, 0) + shape[2:], dtype=numpy.uint8)
        return numpy.frombuffer(self, dtype=numpy.uint8).reshape(shape)

    def rgb(self) -> bytes:
        """A copy of the pixels as 3 bytes each, red, green, blue, top row
        first: width * height * 3 bytes (an alpha byte is dropped, grey is
        given as three equal bytes)."""
        size = self.bytes_per_pixel
        if self._format == "rgb":
            return bytes(self)
        out = bytearray(len(self) // size * 3)
        for to, at in enumerate(_CHANNELS[self._format][:3]):
            out[to::3] = self[at::size]
        return bytes(out)

    def save_png(self, path: _PathLike) -> None:
        """Writes the frame as an 8-bit RGB PNG file at `path`, replacing a
        file there. The file is written under another name in the same folder
        and then renamed, so `path` never holds half a picture."""
        if not self._width:
            raise ValueError("an empty frame has no picture: capture into it first")
        png = _png(self.rgb(), self._width, self._height)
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

    def _capture(self, capture_display: Callable[..., int], handle: int, display: int) -> None:
        """Captures display `display` into the frame: a capture into its
        present size, and again into the size the renderer reported when that
        was larger, so the frame is never cut. A failure leaves the frame as
        it was, or empty when it had been resized for the failed capture."""

        def attempt(offered: int) -> Tuple[bool, int, int, int]:
            result = capture_display(
                handle, display, offered, byref(self._width_out), byref(self._height_out), self._pixels
            )
            if result:
                raise error(result, _CAPTURE)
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
        self, call: Callable[[int, Any, RegionInfo], int], function: str, format: str, refusal: Callable[[], str]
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

        def attempt(offered: int) -> Tuple[bool, int, int, int]:
            result = call(offered, self._pixels, info)
            if result == 3 and info.bytes > offered:
                return False, info.bytes, info.width, info.height
            if result:
                raise error(result, function, refusal() if result == 3 else "")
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
        self, function: str, attempt: Callable[[int], Tuple[bool, int, int, int]]
    ) -> Tuple[int, int]:
        """The one step of every capture into the frame: `attempt(offered)`
        captures into the frame's present bytes (self._pixels, which no
        local holds, so a failure's traceback pins nothing) and says whether the
        picture is held and the bytes, width and height it takes; the frame
        then takes that size (grown, or cut to what was copied), and a picture
        it did not hold is captured again, at most _CAPTURE_ATTEMPTS times.
        Gives the held picture's width and height. A failure leaves the frame
        as it was, or empty when it had been resized for the failed capture."""
        resized = False
        try:
            for _ in range(_CAPTURE_ATTEMPTS):
                offered = len(self)
                if self._pixels is None and offered:
                    self._pixels = (c_char * offered).from_buffer(self)
                held, needed, width, height = attempt(offered)
                if needed != offered:
                    self._resize(needed, width, height)
                    resized = True
                if held:
                    return width, height
            raise Rejected(4, function, f"the frame grew at each of {_CAPTURE_ATTEMPTS} captures")
        except BaseException:
            if resized:
                self._empty()
            raise

    def _resize(self, size: int, width: int, height: int) -> None:
        """Makes the frame `size` bytes long, holding no frame until the
        capture into it is done. While a memoryview or NumPy array of the
        frame is alive it cannot, and keeps its size (its bytes are then
        those of the capture that told the new size, as far as they fit)."""
        self._pixels = None
        try:
            if size > len(self):
                self.extend(bytes(size - len(self)))
            else:
                del self[size:]
        except BufferError:
            raise BufferError(
                f"the frame cannot change to {width}x{height} while a memoryview or NumPy array of it is alive:"
                " release those, or capture into a new Frame"
            ) from None
        self._width = self._height = self._frame_width = self._frame_height = 0

    def _empty(self) -> None:
        self._pixels = None
        self._width = self._height = self._frame_width = self._frame_height = 0
        del self[:]


def _rebuild(
    data: bytes, width: int, height: int, format: str = "bgra", frame_width: int = -1, frame_height: int = -1
) -> Frame:
    frame = Frame()
    frame.extend(data)
    frame._width, frame._height, frame._format = width, height, format
    frame._frame_width = width if frame_width < 0 else frame_width
    frame._frame_height = height if frame_height < 0 else frame_height
    return frame


def _png(rgb: bytes, width: int, height: int) -> bytes:
    """An 8-bit RGB PNG of `rgb`, every row unfiltered."""
    stride = width * 3
    rows = bytearray((stride + 1) * height)
    source = memoryview(rgb)
    for y in range(height):
        at = y * (stride + 1) + 1
        rows[at : at + stride] = source[y * stride : (y + 1) * stride]

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")
