"""Templates of an image search: a Frame, a NumPy array, or a PNG file's
bytes or path, as the packed pixels that vexa_find_image takes, or as a PNG
for a server."""
from __future__ import annotations

import os
from typing import Any, NamedTuple, Union

from . import _png
from ._errors import InvalidArgument
from ._frame import Frame

_FIND = "vexa_find_image"
# The largest template the DLL takes (VEXA_IMAGE_LARGEST_SIDE, _PIXELS).
LARGEST_SIDE, LARGEST_PIXELS = 16384, 1 << 22
_PathLike = Union[str, "os.PathLike[str]"]
Template = Union[Frame, Any, bytes, _PathLike]
# A PNG's pixel format by its bytes a pixel.
_PNG_FORMATS = {1: "grey", 3: "rgb", 4: "rgba"}


class Pixels(NamedTuple):
    """A template's packed rows: its size, format and bytes; alpha_mask when
    only the pixels whose alpha is above 0 count."""

    width: int
    height: int
    format: str
    data: bytes
    alpha_mask: bool


def _sized(width: int, height: int, what: str, function: str = _FIND) -> None:
    if not (1 <= width <= LARGEST_SIDE and 1 <= height <= LARGEST_SIDE and width * height <= LARGEST_PIXELS):
        raise InvalidArgument(
            3,
            function,
            f"{what} of {width}x{height}: a template is 1 to {LARGEST_SIDE} pixels a side,"
            f" at most {LARGEST_PIXELS} in all",
        )


def pixels(template: Template, function: str = _FIND) -> Pixels:
    """The template's pixels: a Frame as captured (its alpha is no mask), a
    NumPy uint8 array HxW (grey), HxWx3 (BGR) or HxWx4 (BGRA, only pixels
    with alpha above 0 counting), or a PNG file (8-bit grey, RGB or RGBA,
    not interlaced; RGBA's alpha as with BGRA): its bytes (bytes,
    bytearray or memoryview that begin as a PNG does) or its path. The
    errors name `function`."""
    if isinstance(template, Frame):
        _sized(template.width, template.height, "a frame", function)
        return Pixels(template.width, template.height, template.format, bytes(template), False)
    if isinstance(template, (bytes, bytearray, memoryview)) and bytes(template[:8]) == _png.SIGNATURE:
        return _read_png(bytes(template), "the PNG", function)
    if isinstance(template, (str, bytes, os.PathLike)):
        with open(template, "rb") as file:
            return _read_png(file.read(), os.fsdecode(template), function)
    if hasattr(template, "__array_interface__") and hasattr(template, "shape"):
        return _array(template, function)
    raise TypeError(
        "template must be a vesperline.Frame, a NumPy array, or the bytes or path of a PNG file,"
        f" not {type(template).__name__}"
    )


def _read_png(data: bytes, name: str, function: str) -> Pixels:
    picture = _png.read(data, name, function, lambda width, height, what: _sized(width, height, what, function))
    format = _PNG_FORMATS[picture.channels]
    return Pixels(picture.width, picture.height, format, picture.data, format == "rgba")


def _array(array: Any, function: str) -> Pixels:
    import numpy

    if array.dtype != numpy.uint8:
        raise TypeError(f"a template array must be uint8, not {array.dtype}")
    shape = array.shape
    channels = {(2, None): "grey", (3, 1): "grey", (3, 3): "bgr", (3, 4): "bgra"}
    name = channels.get((len(shape), shape[2] if len(shape) == 3 else None))
    if name is None:
        raise InvalidArgument(
            3, function, f"a template array of shape {shape}: give HxW (grey), HxWx3 (BGR) or HxWx4 (BGRA)"
        )
    height, width = shape[0], shape[1]
    _sized(width, height, "a template array", function)
    return Pixels(width, height, name, numpy.ascontiguousarray(array).tobytes(), name == "bgra")


def png(picture: Pixels) -> bytes:
    """The template as a PNG that reads back as the same search: grey as
    grey; with an alpha mask as RGBA, its alpha kept; else as RGB (a frame's
    alpha is no mask, and is left out)."""
    size = {"grey": 1, "rgb": 3, "bgr": 3, "rgba": 4, "bgra": 4}[picture.format]
    if picture.format == "grey":
        return _png.write(picture.data, picture.width, picture.height, 1)
    red, blue = (2, 0) if picture.format.startswith("bgr") else (0, 2)
    channels = 4 if picture.alpha_mask else 3
    out = bytearray(len(picture.data) // size * channels)
    source = picture.data
    out[0::channels] = source[red::size]
    out[1::channels] = source[1::size]
    out[2::channels] = source[blue::size]
    if channels == 4:
        out[3::4] = source[3::size]
    return _png.write(bytes(out), picture.width, picture.height, channels)
