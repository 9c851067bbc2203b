"""Image search: the search each template kind makes (a Frame, a PNG file of
each colour type and row filter, a PNG's bytes, a NumPy array), the PNGs refused, the
answer as Found, and wait_for_image and tap_image over it."""
import struct
import zlib

import pytest

import vesperline
from conftest import text

FIND, TOUCH_DOWN = "vexa_find_image", "vexa_input_event_touch_down"


def png(width, height, colour, rows, depth=8, interlace=0):
    """A PNG file of the raw `rows` (each with its filter byte first)."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows)))
            + chunk(b"IEND", b""))


def search(fake):
    """The last search's fields: region (x, y, w, h, scale), template
    (width, height, format, stride), threshold x 1000, capacity, template
    bytes, mask bytes, alpha_mask."""
    args = fake.calls(FIND)[-1].args
    return args[3:8], args[8:12], args[12], args[13], text(args[14]), text(args[15]), args[17]


# Two RGB pixels a row, two rows: (1, 2, 3) (11, 12, 13) / (21, 22, 23) (31, 32, 33),
# each row written with one filter.
RGB = bytes([1, 2, 3, 11, 12, 13, 21, 22, 23, 31, 32, 33])
FILTERED = {
    "none": [b"\0" + RGB[:6], b"\0" + RGB[6:]],
    "sub": [b"\1" + bytes([1, 2, 3, 10, 10, 10]), b"\1" + bytes([21, 22, 23, 10, 10, 10])],
    "up": [b"\2" + RGB[:6], b"\2" + bytes([20] * 6)],
    # average: left and up halved, rounded down: (0+0)/2, then (1+0)/2 = 0 ...
    "average": [b"\3" + bytes([1, 2, 3, 11, 11, 12]), b"\3" + bytes([21, 21, 22, 15, 15, 15])],
    # paeth: the first row predicts from the left; the second from above.
    "paeth": [b"\4" + bytes([1, 2, 3, 10, 10, 10]), b"\4" + bytes([20, 20, 20, 10, 10, 10])],
}


@pytest.mark.parametrize("filter", FILTERED)
def test_a_png_template_is_its_pixels_with_each_row_filter_undone(fake, emulator, tmp_path, filter):
    path = tmp_path / "button.png"
    path.write_bytes(png(2, 2, 2, FILTERED[filter]))
    emulator.find(path)
    _, image, _, _, pixels, mask, alpha = search(fake)
    assert image == (2, 2, 3, 0)  # RGB, rows packed
    assert pixels == RGB and mask == b"" and alpha == 0


def test_grey_and_rgba_pngs_and_a_frame_keep_their_formats_rgba_with_its_alpha_as_mask(fake, emulator, tmp_path):
    grey = tmp_path / "grey.png"
    grey.write_bytes(png(3, 1, 0, [b"\0\x05\x06\x07"]))
    emulator.find(grey)
    assert search(fake)[1] == (3, 1, 4, 0) and search(fake)[4] == b"\x05\x06\x07" and search(fake)[6] == 0
    rgba = tmp_path / "rgba.png"
    rgba.write_bytes(png(1, 1, 6, [b"\0\x01\x02\x03\x00"]))
    emulator.find(str(rgba))
    assert search(fake)[1] == (1, 1, 1, 0) and search(fake)[4] == b"\x01\x02\x03\x00" and search(fake)[6] == 1
    frame = emulator.capture(region=(1, 1, 2, 1), format="bgr")
    emulator.find(frame)
    assert search(fake)[1] == (2, 1, 2, 0) and search(fake)[4] == bytes(frame) and search(fake)[6] == 0


def test_a_pngs_bytes_are_the_same_template_as_its_file_and_other_bytes_a_path(fake, emulator, tmp_path):
    data = png(2, 2, 2, FILTERED["sub"])
    for given in (data, bytearray(data), memoryview(data)):
        emulator.find(given)
        assert search(fake)[1] == (2, 2, 3, 0) and search(fake)[4] == RGB
    path = tmp_path / "button.png"
    path.write_bytes(data)
    emulator.find(bytes(path))  # a path as bytes is still a path
    assert search(fake)[4] == RGB
    with pytest.raises(vesperline.InvalidArgument, match="the PNG: the file ends before its IEND"):
        emulator.find(data[:-12])
    assert len(fake.calls(FIND)) == 4


def test_a_numpy_template_of_each_shape(fake, emulator):
    numpy = pytest.importorskip("numpy")
    for array, format, alpha in (
        (numpy.arange(6, dtype=numpy.uint8).reshape(2, 3), 4, 0),
        (numpy.arange(18, dtype=numpy.uint8).reshape(2, 3, 3), 2, 0),
        (numpy.arange(24, dtype=numpy.uint8).reshape(2, 3, 4)[:, ::-1], 0, 1),  # not contiguous
    ):
        emulator.find(array)
        assert search(fake)[1] == (3, 2, format, 0) and search(fake)[6] == alpha
        assert search(fake)[4] == numpy.ascontiguousarray(array).tobytes()


@pytest.mark.parametrize(
    "data, says",
    [
        (b"GIF89a", "not a PNG file"),
        (png(2, 2, 2, FILTERED["none"], depth=16), "bit depth 16"),
        (png(2, 2, 3, FILTERED["none"]), "colour type 3"),
        (png(2, 2, 2, FILTERED["none"], interlace=1), "interlaced"),
        (png(2, 2, 2, FILTERED["none"])[:-12], "ends before its IEND"),
        (png(2, 2, 2, [b"\0" + RGB[:6]]), "not the 14 of 2x2"),
        (png(2, 2, 2, [b"\5" + RGB[:6], b"\0" + RGB[6:]]), "unknown filter 5"),
        (png(0, 2, 2, []), "a PNG of 0x2"),
        (png(20000, 1, 0, []), "a PNG of 20000x1"),
        (png(2, 2, 2, FILTERED["none"]).replace(b"IHDR", b"IHDR", 1)[:30] + b"\0" + png(2, 2, 2, FILTERED["none"])[31:],
         "checksum is wrong"),
    ],
)
def test_pngs_the_package_does_not_read_are_refused_before_any_search(fake, emulator, tmp_path, data, says):
    path = tmp_path / "template.png"
    path.write_bytes(data)
    with pytest.raises(vesperline.InvalidArgument, match=says):
        emulator.find(path)
    assert not fake.calls(FIND)


def test_the_search_passes_region_threshold_and_room_and_returns_what_the_dll_found(fake, emulator):
    fake.find(1, 3, (10, 20, 4, 2), 0.97)
    found = emulator.find(emulator.capture(), threshold=0.8, max_matches=2, region=(1, 2, 30, 40), scale=2)
    region, _, threshold, capacity, _, _, _ = search(fake)
    assert region == (1, 2, 30, 40, 2) and threshold == 800 and capacity == 2
    assert found.found and (found.x, found.y, found.width, found.height, found.score) == (10, 20, 4, 2, 0.97)
    assert found.matches == [vesperline.Match(10, 20, 4, 2, 0.97), vesperline.Match(14, 20, 4, 2, 0.97)]
    assert found.best.centre == (12, 21)
    fake.find(0, 0, (1, 1, 4, 2), 0.3)
    missed = emulator.find(emulator.capture())
    assert not missed.found and missed.score == 0.3 and missed.matches == []
    assert search(fake)[2:4] == (900, 0)


@pytest.mark.parametrize("arguments", [{"threshold": 1.5}, {"threshold": -2}, {"max_matches": -1}, {"max_matches": 2**20 + 1}])
def test_arguments_out_of_range_are_refused_before_any_search(fake, emulator, arguments):
    with pytest.raises(vesperline.InvalidArgument):
        emulator.find(emulator.capture(), **arguments)
    assert not fake.calls(FIND)


def test_a_failed_search_raises_the_dlls_error(fake, emulator):
    fake.fail(FIND, 5)
    with pytest.raises(vesperline.TimedOut):
        emulator.find(emulator.capture())


def test_wait_for_image_searches_until_found_and_times_out_when_never(fake, emulator):
    template = emulator.capture()
    fake.find(0, 0, (1, 1, 2, 2), 0.5)
    with pytest.raises(vesperline.TimedOut, match="not found within 0.1 s"):
        emulator.wait_for_image(template, 0.1, interval=0.02)
    assert 2 <= len(fake.calls(FIND)) <= 7
    before = len(fake.calls(FIND))
    fake.find(1, 0, (1, 1, 2, 2), 0.95)
    assert emulator.wait_for_image(template, 5).found
    assert len(fake.calls(FIND)) == before + 1


def test_tap_image_taps_the_centre_of_the_match_and_nothing_when_not_found(fake, emulator):
    template = emulator.capture()
    fake.find(1, 0, (10, 20, 5, 4), 0.99)
    emulator.tap_image(template)
    assert [call.args[1:4] for call in fake.calls(TOUCH_DOWN)] == [(0, 12, 22)]
    fake.find(0, 0, (10, 20, 5, 4), 0.2)
    with pytest.raises(vesperline.Rejected, match="not found"):
        emulator.tap_image(template)
    assert fake.names().count(FIND) == 2 and fake.names().count("vexa_play_gesture") == 1
