"""PNG files: the 8-bit grey, RGB and RGBA ones that the package writes
(frames, templates sent to a server) and reads (templates), with zlib from
the standard library."""
from __future__ import annotations

import struct
import zlib
from typing import Callable, NamedTuple

from ._errors import InvalidArgument

SIGNATURE = b"\x89PNG\r\n\x1a\n"
# The colour types, by the bytes of a pixel, and back.
_COLOUR_TYPES = {1: 0, 3: 2, 4: 6}
_CHANNELS = {colour: channels for channels, colour in _COLOUR_TYPES.items()}


class Picture(NamedTuple):
    """The packed rows of a PNG's pixels: 1 byte a pixel (grey), 3 (RGB) or
    4 (RGBA)."""

    width: int
    height: int
    channels: int
    data: bytes


def write(data: bytes, width: int, height: int, channels: int) -> bytes:
    """An 8-bit PNG of the packed rows `data`: grey, RGB or RGBA by
    `channels`, every row unfiltered."""
    stride = width * channels
    rows = bytearray((stride + 1) * height)
    source = memoryview(data)
    for y in range(height):
        at = y * (stride + 1) + 1
        rows[at : at + stride] = source[y * stride : (y + 1) * stride]

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, _COLOUR_TYPES[channels], 0, 0, 0)
    return SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b"")


def read(data: bytes, name: str, function: str, sized: Callable[[int, int, str], None]) -> Picture:
    """The pixels of an 8-bit grey, RGB or RGBA PNG file that is not
    interlaced, its size checked by sized(width, height, "a PNG") before its
    pixels are inflated; any other, or a damaged one, is refused naming why."""

    def refuse(why: str) -> InvalidArgument:
        return InvalidArgument(3, function, f"{name}: {why}")

    if not data.startswith(SIGNATURE):
        raise refuse("not a PNG file")
    at, header, compressed = len(SIGNATURE), None, []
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
    if depth != 8 or colour not in _CHANNELS:
        raise refuse(f"bit depth {depth}, colour type {colour}: only 8-bit grey, RGB and RGBA PNGs are read")
    if interlace:
        raise refuse("an interlaced PNG: save it without interlacing")
    sized(width, height, "a PNG")
    size = _CHANNELS[colour]
    row = width * size
    expected = (row + 1) * height
    inflater = zlib.decompressobj()
    try:
        raw = inflater.decompress(b"".join(compressed), expected)
    except zlib.error as failure:
        raise refuse(f"its pixels do not decompress ({failure})") from None
    if len(raw) != expected:
        raise refuse(f"its pixels are {len(raw)} bytes, not the {expected} of {width}x{height}")
    return Picture(width, height, size, _unfiltered(raw, row, size, height, refuse))


def _unfiltered(raw: bytes, row: int, size: int, height: int, refuse: Callable[[str], InvalidArgument]) -> bytes:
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

