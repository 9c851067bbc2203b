"""Templates of an image search: a Frame, a NumPy array or a PNG file, as
the bytes and vexa_image fields that vexa_find_image takes."""
from __future__ import annotations

import os
import struct
import zlib
from typing import Any, NamedTuple, Union

from ._errors import InvalidArgument
from ._frame import FORMATS, Frame

_FIND = "vexa_find_image"
# The largest template the DLL takes (VEXA_IMAGE_LARGEST_SIDE, _PIXELS).
LARGEST_SIDE, LARGEST_PIXELS = 16384, 1 << 22
_PathLike = Union[str, "os.PathLike[str]"]
Template = Union[Frame, Any, _PathLike]

_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# The PNG colour types read, with their format and bytes a pixel.
_COLOUR_TYPES = {0: ("grey", 1), 2: ("rgb", 3), 6: ("rgba", 4)}


class Pixels(NamedTuple):
    """A template's packed rows: its size, format and bytes; alpha_mask when
    only the pixels whose alpha is above 0 count."""

    width: int
    height: int
    format: str
    data: bytes
    alpha_mask: bool


def _sized(width: int, height: int, what: str) -> None:
    if not (1 <= width <= LARGEST_SIDE and 1 <= height <= LARGEST_SIDE and width * height <= LARGEST_PIXELS):
        raise InvalidArgument(
            3,
            _FIND,
            f"{what} of {width}x{height}: a template is 1 to {LARGEST_SIDE} pixels a side,"
            f" at most {LARGEST_PIXELS} in all",
        )


def pixels(template: Template) -> Pixels:
    """The template's pixels: a Frame as captured (its alpha is no mask), a
    NumPy uint8 array HxW (grey), HxWx3 (BGR) or HxWx4 (BGRA, only pixels
    with alpha above 0 counting), or the path of a PNG file (8-bit grey, RGB
    or RGBA, not interlaced; RGBA's alpha as with BGRA)."""
    if isinstance(template, Frame):
        _sized(template.width, template.height, "a frame")
        return Pixels(template.width, template.height, template.format, bytes(template), False)
    if isinstance(template, (str, bytes, os.PathLike)):
        with open(template, "rb") as file:
            return read_png(file.read(), os.fsdecode(template))
    if hasattr(template, "__array_interface__") and hasattr(template, "shape"):
        return _array(template)
    raise TypeError(
        "template must be a vesperline.Frame, a NumPy array or the path of a PNG file,"
        f" not {type(template).__name__}"
    )


def _array(array: Any) -> Pixels:
    import numpy

    if array.dtype != numpy.uint8:
        raise TypeError(f"a template array must be uint8, not {array.dtype}")
    shape = array.shape
    channels = {(2, None): "grey", (3, 1): "grey", (3, 3): "bgr", (3, 4): "bgra"}
    name = channels.get((len(shape), shape[2] if len(shape) == 3 else None))
    if name is None:
        raise InvalidArgument(
            3, _FIND, f"a template array of shape {shape}: give HxW (grey), HxWx3 (BGR) or HxWx4 (BGRA)"
        )
    height, width = shape[0], shape[1]
    _sized(width, height, "a template array")
    return Pixels(width, height, name, numpy.ascontiguousarray(array).tobytes(), name == "bgra")


def read_png(data: bytes, name: str = "the PNG") -> Pixels:
    """The pixels of an 8-bit grey, RGB or RGBA PNG file that is not
    interlaced; any other, or a damaged one, is refused naming why."""

    def refuse(why: str) -> InvalidArgument:
        return InvalidArgument(3, _FIND, f"{name}: {why}")

    if not data.startswith(_SIGNATURE):
        raise refuse("not a PNG file")
    at, header, compressed = len(_SIGNATURE), None, []
    while True:
        if at + 12 > len(data):
            raise refuse("the file ends before its IEND chunk")
        (length,) = struct.unpack_from(">I", data, at)
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        if len(body) != length or at + 12 + length > len(data):
            raise refuse(f"the {kind!r} chunk runs past the end of the file")
        (crc,) = struct.unpack_from(">I", data, at + 8 + length)
        if zlib.crc32(kind + body) != crc:
            raise refuse(f"the {kind!r} chunk's checksum is wrong")
        at += 12 + length
        if kind == b"IHDR":
            if length != 13:
                raise refuse("an IHDR chunk that is not 13 bytes")
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise refuse("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in _COLOUR_TYPES:
        raise refuse(f"bit depth {depth}, colour type {colour}: only 8-bit grey, RGB and RGBA PNGs are read")
    if interlace:
        raise refuse("an interlaced PNG: save it without interlacing")
    _sized(width, height, "a PNG")
    format, size = _COLOUR_TYPES[colour]
    row = width * size
    expected = (row + 1) * height
    inflater = zlib.decompressobj()
    try:
        raw = inflater.decompress(b"".join(compressed), expected)
    except zlib.error as failure:
        raise refuse(f"its pixels do not decompress ({failure})") from None
    if len(raw) != expected:
        raise refuse(f"its pixels are {len(raw)} bytes, not the {expected} of {width}x{height}")
    return Pixels(width, height, format, _unfiltered(raw, row, size, height, refuse), format == "rgba")


def _unfiltered(raw: bytes, row: int, size: int, height: int, refuse: Any) -> bytes:
    """The rows of a PNG with their filters undone."""
    out = bytearray(row * height)
    previous = bytearray(row)
    for y in range(height):
        kind = raw[y * (row + 1)]
        line = bytearray(raw[y * (row + 1) + 1 : (y + 1) * (row + 1)])
        if kind == 1:
            for i in range(size, row):
                line[i] = (line[i] + line[i - size]) & 0xFF
        elif kind == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, previous))
        elif kind == 3:
            for i in range(row):
                left = line[i - size] if i >= size else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(row):
                a = line[i - size] if i >= size else 0
                b = previous[i]
                c = previous[i - size] if i >= size else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        elif kind != 0:
            raise refuse(f"row {y} has an unknown filter {kind}")
        out[y * row : (y + 1) * row] = line
        previous = line
    return bytes(out)

