"""Frames: the bytes of one capture, reused from capture to capture, with
their pixels, a NumPy view, an RGB copy and a PNG file."""
from __future__ import annotations

import operator
import os
import struct
import uuid
import zlib
from ctypes import Array, byref, c_char, c_int32
from typing import Any, Callable, NamedTuple, Optional, Tuple, Union

from ._errors import InvalidArgument, Rejected, error

_INT32_MAX = 2**31 - 1
_CAPTURE = "vexa_capture_display"
# A frame that grows at every try is given up after this many.
_CAPTURE_ATTEMPTS = 3
_PathLike = Union[str, "os.PathLike[str]"]


class Pixel(NamedTuple):
    """One pixel of a frame, 0 to 255 each."""

    red: int
    green: int
    blue: int
    alpha: int


class Frame(bytearray):
    """A captured frame: ``width`` x ``height`` pixels of 4 bytes, blue, green,
    red, alpha, top row first (the renderer's order).

    A Frame is a ``bytearray`` of exactly ``width * height * 4`` bytes, so the
    bytes are at hand as for any bytes-like object: ``memoryview(frame)``,
    ``bytes(frame)``, ``file.write(frame)``. Captured into again
    (``capture(into=frame)``), it keeps its memory: a frame of one size again
    and again allocates nothing after the first. A frame that changes size
    needs the memory to itself: while a memoryview or NumPy array of it is
    alive, such a capture raises BufferError (and leaves the frame's size,
    but not its bytes, as they were).
    """

    __slots__ = ("_width", "_height", "_pixels", "_width_out", "_height_out")

    def __init__(self) -> None:
        super().__init__()
        self._width = 0
        self._height = 0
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

    def __repr__(self) -> str:
        return f"<vesperline.Frame {self._width}x{self._height}>"

    __str__ = __repr__

    def __reduce_ex__(self, protocol: Any) -> Tuple[Any, ...]:
        return (_rebuild, (bytes(self), self._width, self._height))

    def copy(self) -> Frame:
        """A new frame with the same size and bytes."""
        return _rebuild(bytes(self), self._width, self._height)

    def pixel(self, x: int, y: int) -> Pixel:
        """The pixel at column `x`, row `y` (0, 0 at the top left); IndexError
        outside the frame."""
        x, y = operator.index(x), operator.index(y)
        if not (0 <= x < self._width and 0 <= y < self._height):
            raise IndexError(f"pixel ({x}, {y}) is outside the {self._width}x{self._height} frame")
        at = (y * self._width + x) * 4
        blue, green, red, alpha = self[at : at + 4]
        return Pixel(red, green, blue, alpha)

    def to_numpy(self) -> Any:
        """The frame as a NumPy array of shape (height, width, 4) and dtype
        uint8, channels blue, green, red, alpha: a view of the frame's own
        memory (no copy), which the next capture into the frame overwrites.
        Needs NumPy; nothing else in the package does."""
        try:
            import numpy
        except ImportError as missing:
            raise ImportError(
                "Frame.to_numpy needs NumPy, which this Python does not have: pip install numpy"
                " (the rest of vesperline works without it: bytes(frame), frame.pixel, frame.rgb, frame.save_png)"
            ) from missing
        if not self:
            return numpy.zeros((0, 0, 4), dtype=numpy.uint8)
        return numpy.frombuffer(self, dtype=numpy.uint8).reshape(self._height, self._width, 4)

    def rgb(self) -> bytes:
        """A copy of the pixels as 3 bytes each, red, green, blue, top row
        first: width * height * 3 bytes (the alpha byte is dropped)."""
        out = bytearray(len(self) // 4 * 3)
        out[0::3] = self[2::4]
        out[1::3] = self[1::4]
        out[2::3] = self[0::4]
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
        resized = False
        try:
            for _ in range(_CAPTURE_ATTEMPTS):
                offered = len(self)
                if self._pixels is None and offered:
                    self._pixels = (c_char * offered).from_buffer(self)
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
                if needed != offered:
                    self._resize(needed, width, height)
                    resized = True
                if needed <= offered:
                    self._width, self._height = width, height
                    return
            raise Rejected(4, _CAPTURE, f"the frame grew at each of {_CAPTURE_ATTEMPTS} captures")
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
        self._width = self._height = 0

    def _empty(self) -> None:
        self._pixels = None
        self._width = self._height = 0
        del self[:]


def _rebuild(data: bytes, width: int, height: int) -> Frame:
    frame = Frame()
    frame.extend(data)
    frame._width, frame._height = width, height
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
