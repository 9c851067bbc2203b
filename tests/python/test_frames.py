"""Frames: sizing from the display, reuse of one buffer, capturing again when
the frame grew (never a cut frame), and what a Frame gives: its bytes as a
view and a copy, equality, pixels, the NumPy view, RGB and PNG."""
import copy
import hashlib
import os
import pickle
import struct
import sys
import zlib

import pytest

import vesperline

CAPTURE = "vexa_capture_display"


def expected_bytes(width, height, count):
    """The test library's frame of that size at capture number `count`."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes([x & 255, y & 255, (x + y) & 255, 255])
    out[2] = count & 255
    return bytes(out)


def capture_calls(fake):
    """(buffer_size, pixels pointer) of each capture the library saw."""
    return [(call.args[2], call.args[3]) for call in fake.calls(CAPTURE)]


def test_a_new_frame_asks_for_the_size_then_captures_into_a_buffer_of_that_size(fake, emulator):
    fake.display(5, 2)
    frame = emulator.capture()
    assert (frame.width, frame.height, len(frame)) == (5, 2, 40)
    sizes = [size for size, _ in capture_calls(fake)]
    assert sizes == [0, 40]
    assert bytes(frame) == expected_bytes(5, 2, 2)


def test_a_frame_captured_into_again_reuses_its_buffer(fake, emulator):
    frame = emulator.capture()
    first = capture_calls(fake)[-1]
    for count in (3, 4, 5):
        assert emulator.capture(into=frame) is frame
        assert bytes(frame) == expected_bytes(4, 3, count)
    calls = capture_calls(fake)
    assert len(calls) == 5, "one call a capture after the first"
    assert all(call == first for call in calls[1:]), "the same buffer every time"


@pytest.mark.parametrize(
    "size, then, calls",
    [
        ((4, 3), (8, 6), [48, 192]),  # grew: captured again into the larger size
        ((8, 6), (4, 3), [192]),  # shrank: one capture, the frame cut to its size
        ((4, 3), (3, 4), [48]),  # the same bytes in another shape
    ],
)
def test_a_frame_follows_the_display_when_its_size_changes(fake, emulator, size, then, calls):
    fake.display(*size)
    frame = emulator.capture()
    fake.display(*then)
    emulator.capture(into=frame)
    assert (frame.width, frame.height) == then
    assert bytes(frame) == expected_bytes(*then, count=2 + len(calls))
    assert [size for size, _ in capture_calls(fake)[2:]] == calls


def test_a_frame_that_grows_at_every_capture_is_refused_not_cut(fake, emulator):
    # The display grows after each of the package's tries.
    fake.display(4, 3)
    frame = emulator.capture()
    grown = iter([(8, 6), (16, 12), (32, 24), (64, 48)])

    def grow(*args):
        fake.display(*next(grown))
        return real(*args)

    real = fake.library.capture_display
    fake.library.capture_display = grow
    try:
        fake.display(*next(grown))
        with pytest.raises(vesperline.Rejected, match="grew"):
            emulator.capture(into=frame)
    finally:
        fake.library.capture_display = real
    assert (frame.width, frame.height, len(frame)) == (0, 0, 0), "no cut frame is left"


@pytest.mark.parametrize("result, error", [(1, vesperline.RpcFailed), (4, vesperline.Rejected), (5, vesperline.TimedOut)])
def test_a_failed_capture_leaves_the_frame_as_it_was(fake, emulator, result, error):
    frame = emulator.capture()
    before = bytes(frame)
    fake.fail(CAPTURE, result)
    with pytest.raises(error) as raised:
        emulator.capture(into=frame)
    assert (raised.value.code, raised.value.function) == (result, CAPTURE)
    assert bytes(frame) == before and (frame.width, frame.height) == (4, 3)


def test_a_capture_that_fails_after_a_resize_leaves_an_empty_frame(fake, emulator):
    frame = emulator.capture()
    fake.display(8, 6)
    fake.fail(CAPTURE, 1, nth=2)  # the second try, into the larger frame
    with pytest.raises(vesperline.RpcFailed):
        emulator.capture(into=frame)
    assert (frame.width, frame.height, len(frame)) == (0, 0, 0)
    emulator.capture(into=frame)
    assert (frame.width, frame.height) == (8, 6)


@pytest.mark.parametrize("width, height", [(0, 3), (4, 0), (-1, 3)])
def test_an_empty_frame_from_the_renderer_is_refused(fake, emulator, width, height):
    fake.display(width, height)
    with pytest.raises(vesperline.Rejected, match=f"{width}x{height}"):
        emulator.capture()


def test_a_frame_larger_than_one_call_can_copy_is_refused(fake, emulator):
    fake.display(32768, 16384)  # 2 GiB
    with pytest.raises(vesperline.InvalidArgument, match="more than one call can copy"):
        emulator.capture()
    assert len(capture_calls(fake)) == 1, "refused after the size query"


def test_capture_checks_its_arguments(fake, emulator):
    with pytest.raises(TypeError):
        emulator.capture(into=bytearray(48))
    with pytest.raises(vesperline.InvalidArgument):
        emulator.capture(display=2**31)
    assert capture_calls(fake) == []


def test_another_display_is_passed_on(fake, emulator):
    with pytest.raises(vesperline.Rejected):
        emulator.capture(display=3)  # the test library has display 0 only
    assert [call.args[1] for call in fake.calls(CAPTURE)] == [3]


# --- What a Frame gives -----------------------------------------------------


def test_a_frame_gives_its_bytes_as_a_view_and_a_copy(emulator):
    frame = emulator.capture()
    view = frame.data
    assert (view.nbytes, view.format, view.readonly, len(frame)) == (48, "B", False, 48)
    assert bytes(frame) == view.tobytes() == expected_bytes(4, 3, 2)
    assert hashlib.sha1(frame.data).digest() == hashlib.sha1(bytes(frame)).digest()
    # The buffer protocol of Python 3.12, called as it calls it.
    assert frame.__buffer__(0) == view
    if sys.version_info >= (3, 12):
        assert memoryview(frame) == view and hashlib.sha1(frame).digest() == hashlib.sha1(view).digest()
    else:
        with pytest.raises(TypeError):
            memoryview(frame)
    assert repr(frame) == str(frame) == "<vesperline.Frame 4x3>"
    assert not vesperline.Frame() and len(vesperline.Frame()) == 0
    for by_hand in ("append", "extend", "clear"):
        assert not hasattr(frame, by_hand), "a frame is sized by its captures only"


def test_a_view_shows_captures_of_its_size_and_never_stops_a_capture_of_another(fake, emulator):
    frame = emulator.capture()
    view = frame.data
    before = bytes(view)
    emulator.capture(into=frame)
    assert view[2] == 3 and bytes(view) != before, "the view shows the new capture"
    fake.display(8, 6)
    emulator.capture(into=frame)  # a view alive never stops a capture
    assert (frame.width, frame.height, len(frame)) == (8, 6, 192)
    assert bytes(frame) == expected_bytes(8, 6, 5)
    frame.data[0] = 77
    assert len(view) == 48 and view[0] == 0, "the old view stays apart from the frame's new memory"
    fake.display(2, 2)
    emulator.capture(into=frame)  # cut: the picture copied stays
    assert (len(frame), bytes(frame)) == (16, expected_bytes(2, 2, 6))


def test_frames_are_equal_when_their_pictures_are(fake, emulator):
    frame = emulator.capture()
    same = frame.copy()
    assert frame == same and not (frame != same)
    grey = emulator.capture(format="grey")
    assert frame != bytes(frame), "a frame is not its bytes"
    assert frame != grey
    same.data[0] ^= 1
    assert frame != same
    wide, tall = vesperline.Frame(), vesperline.Frame()
    wide._hold(bytes(8), 2, 1, "bgra", 2, 1)
    tall._hold(bytes(8), 1, 2, "bgra", 1, 2)
    assert wide != tall, "the same bytes in another shape"
    with pytest.raises(TypeError):
        hash(frame)


def test_pixel_gives_red_green_blue_alpha_and_checks_its_place(fake, emulator):
    fake.display(6, 5)
    frame = emulator.capture()
    assert frame.pixel(3, 4) == vesperline.Pixel(red=7, green=4, blue=3, alpha=255)
    assert frame.pixel(0, 0).red == 2
    for x, y in [(6, 0), (0, 5), (-1, 0), (0, -1)]:
        with pytest.raises(IndexError, match=r"outside the 6x5 frame"):
            frame.pixel(x, y)
    with pytest.raises(TypeError):
        frame.pixel(1.5, 0)


def test_rgb_is_a_copy_in_red_green_blue_order(emulator):
    frame = emulator.capture()
    rgb = frame.rgb()
    assert len(rgb) == 36
    assert rgb[3 * 5 : 3 * 6] == bytes([frame.pixel(1, 1).red, 1, 1])


def test_to_numpy_is_a_view_of_the_frames_own_memory(fake, emulator):
    numpy = pytest.importorskip("numpy")
    fake.display(5, 3)
    frame = emulator.capture()
    pixels = frame.to_numpy()
    assert (pixels.shape, pixels.dtype) == ((3, 5, 4), numpy.uint8)
    assert pixels[2, 4].tolist() == [4, 2, 6, 255]
    pixels[0, 1, 0] = 99
    assert frame.data[4] == 99, "writes reach the frame"
    emulator.capture(into=frame)
    assert pixels[0, 0, 2] == 3, "the next capture shows in the view"
    assert vesperline.Frame().to_numpy().shape == (0, 0, 4)
    del pixels


def test_without_numpy_to_numpy_says_what_to_install_and_the_rest_works(monkeypatch, emulator, tmp_path):
    monkeypatch.setitem(sys.modules, "numpy", None)  # import numpy now fails
    frame = emulator.capture()
    with pytest.raises(ImportError, match="pip install numpy"):
        frame.to_numpy()
    frame.save_png(tmp_path / "frame.png")
    assert frame.rgb() and frame.pixel(0, 0)


def read_png(path):
    """(width, height, RGB bytes) of an 8-bit RGB PNG with unfiltered rows."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length : at + 12 + length])[0] == zlib.crc32(kind + body)
        chunks[kind] = chunks.get(kind, b"") + body
        at += 12 + length
    width, height, depth, colour, _, _, _ = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert (depth, colour) == (8, 2) and b"IEND" in chunks
    raw = zlib.decompress(chunks[b"IDAT"])
    rows = [raw[y * (width * 3 + 1) : (y + 1) * (width * 3 + 1)] for y in range(height)]
    assert all(row[0] == 0 for row in rows)
    return width, height, b"".join(row[1:] for row in rows)


def test_save_png_writes_the_frame_as_rgb(fake, emulator, tmp_path):
    fake.display(7, 3)
    frame = emulator.capture()
    path = tmp_path / "frame.png"
    frame.save_png(path)
    assert read_png(path) == (7, 3, frame.rgb())
    frame.save_png(str(path))  # replaces it, from a str too
    assert os.listdir(tmp_path) == ["frame.png"], "no file of its own is left"


def test_save_png_that_cannot_write_leaves_nothing_behind(emulator, tmp_path):
    frame = emulator.capture()
    (tmp_path / "taken").mkdir()
    with pytest.raises(OSError):
        frame.save_png(tmp_path / "taken")  # a folder is in the way
    with pytest.raises(OSError):
        frame.save_png(tmp_path / "no-such-folder" / "frame.png")
    assert os.listdir(tmp_path) == ["taken"] and os.listdir(tmp_path / "taken") == []
    with pytest.raises(ValueError, match="empty frame"):
        vesperline.Frame().save_png(tmp_path / "empty.png")


def test_a_frame_copies_and_pickles_with_its_size(emulator):
    frame = emulator.capture()
    for made in (frame.copy(), copy.copy(frame), copy.deepcopy(frame), pickle.loads(pickle.dumps(frame))):
        assert isinstance(made, vesperline.Frame) and made is not frame
        assert (made.width, made.height, bytes(made)) == (4, 3, bytes(frame))
