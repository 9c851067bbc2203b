"""Region frames, change reports and waits: each format and scale against a
reference conversion of the test library's frame, sizing from the DLL's
refusal and reuse, what a region Frame gives (pixels, the NumPy view of each
format's shape, RGB, PNG, copies), refusals before any call, the change box,
the waits' outcomes, times and arguments, and a DLL without them."""
import copy
import pickle
import threading
from datetime import timedelta

import pytest

import vesperline

CAPTURE_REGION, WAIT_REGION = "vexa_capture_region", "vexa_wait_region"
FORMATS = ["bgra", "rgba", "bgr", "rgb", "grey"]


def whole(width, height, count):
    """The test library's frame of that size at capture number `count`, as
    (blue, green, red, alpha) by (x, y)."""
    pixels = {(x, y): (x & 255, y & 255, (x + y) & 255, 255) for y in range(height) for x in range(width)}
    blue, green, _, alpha = pixels[0, 0]
    pixels[0, 0] = (blue, green, count & 255, alpha)
    return pixels


def reference(pixels, box, format, scale):
    """The rectangle in `format`, each pixel the rounded mean of its block."""
    x0, y0, width, height = box
    count = scale * scale
    out = bytearray()
    for y in range(height // scale):
        for x in range(width // scale):
            block = [pixels[x0 + x * scale + dx, y0 + y * scale + dy] for dy in range(scale) for dx in range(scale)]
            b, g, r, a = ((sum(p[c] for p in block) + count // 2) // count for c in range(4))
            out += {
                "bgra": bytes([b, g, r, a]),
                "rgba": bytes([r, g, b, a]),
                "bgr": bytes([b, g, r]),
                "rgb": bytes([r, g, b]),
                "grey": bytes([(77 * r + 150 * g + 29 * b + 128) >> 8]),
            }[format]
    return bytes(out)


def buffer_sizes(fake, function=CAPTURE_REGION):
    return [call.args[10] for call in fake.calls(function)]


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("scale", [1, 2, 3, 4])
def test_a_region_is_the_reference_conversion_of_the_frame(fake, emulator, format, scale):
    fake.display(40, 30)
    box = (3, 5, 17, 14)  # a rest of columns and rows at most scales
    frame = emulator.capture(region=box, format=format, scale=scale)
    assert (frame.width, frame.height) == (17 // scale, 14 // scale)
    assert (frame.frame_width, frame.frame_height, frame.format) == (40, 30, format)
    # The refused first capture drew a frame too: this is the second.
    assert bytes(frame) == reference(whole(40, 30, 2), box, format, scale)
    args = fake.calls(CAPTURE_REGION)[-1].args[2:10]
    assert args == (3, 5, 17, 14, FORMATS.index(format), scale, 0, 0)


def test_a_whole_frame_in_another_format_and_the_spelling_gray(fake, emulator):
    frame = emulator.capture(format="GRAY")
    assert frame.format == "grey" and len(frame) == 12
    assert bytes(frame) == reference(whole(4, 3, 2), (0, 0, 4, 3), "grey", 1)
    assert fake.calls(CAPTURE_REGION)[-1].args[2:6] == (0, 0, 0, 0)


def test_a_region_frame_is_sized_from_the_dlls_refusal_then_reused(fake, emulator):
    fake.display(20, 10)
    frame = emulator.capture(region=(0, 0, 8, 4), format="rgb")
    assert buffer_sizes(fake) == [0, 96]
    pointer = fake.calls(CAPTURE_REGION)[-1].args[11]
    for _ in range(3):
        assert emulator.capture(into=frame, region=(0, 0, 8, 4), format="rgb") is frame
    assert buffer_sizes(fake) == [0, 96, 96, 96, 96]
    assert all(call.args[11] == pointer for call in fake.calls(CAPTURE_REGION)[1:]), "the same buffer every time"
    # A smaller shape is cut to its size; a whole BGRA capture into the same
    # frame is a plain one again.
    emulator.capture(into=frame, region=(0, 0, 2, 2), format="grey")
    assert (len(frame), frame.format, buffer_sizes(fake)[-1]) == (4, "grey", 96)
    emulator.capture(into=frame)
    assert (frame.width, frame.height, frame.format, len(frame)) == (20, 10, "bgra", 800)


@pytest.mark.parametrize(
    "sizes, buffers",
    [
        ([(8, 6)], [0, 12, 48]),  # grew once between the sizing call and the capture
        ([(8, 6), (16, 12), (32, 24)], [0, 12, 48]),  # grew at every capture
    ],
)
def test_a_region_frame_that_grows_between_captures_is_captured_again_never_cut(fake, emulator, sizes, buffers):
    fake.display(4, 3)
    grown = iter(sizes)
    real = fake.library.capture_region

    def grow(*args):
        answer = real(*args)
        size = next(grown, None)
        if size:
            fake.display(*size)
        return answer

    fake.library.capture_region = grow
    try:
        if len(sizes) == 1:
            frame = emulator.capture(format="grey")
            assert (frame.width, frame.height, len(frame)) == (8, 6, 48)
        else:
            frame = vesperline.Frame()
            with pytest.raises(vesperline.Rejected, match="grew"):
                emulator.capture(format="grey", into=frame)
            assert (frame.width, frame.height, len(frame)) == (0, 0, 0), "no cut frame is left"
    finally:
        fake.library.capture_region = real
    assert buffer_sizes(fake) == buffers


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"format": "yuv"}, vesperline.InvalidArgument),
        ({"format": 3}, TypeError),
        ({"region": (1, 2, 3)}, TypeError),
        ({"region": (0, 0, 2**31, 1)}, vesperline.InvalidArgument),
        ({"scale": 1.5}, TypeError),
    ],
)
def test_a_region_the_package_cannot_pass_is_refused_before_any_call(fake, emulator, kwargs, error):
    with pytest.raises(error):
        emulator.capture(**kwargs)
    assert fake.calls(CAPTURE_REGION) == []


@pytest.mark.parametrize("kwargs", [{"region": (2, 0, 3, 1)}, {"scale": 5, "format": "rgb"}, {"region": (-1, 0, 1, 1)}])
def test_a_region_the_dll_refuses_raises_invalid_argument_once(fake, emulator, kwargs):
    with pytest.raises(vesperline.InvalidArgument) as raised:
        emulator.capture(**kwargs)
    assert raised.value.function == CAPTURE_REGION
    assert raised.value.detail == "the fake refused the region", "the DLL's own sentence says what it refused"
    assert len(fake.calls(CAPTURE_REGION)) == 1, "a refusal that is no short buffer is not tried again"


def test_a_failed_region_capture_leaves_the_frame_as_it_was_or_empty_after_a_resize(fake, emulator):
    frame = emulator.capture(region=(0, 0, 2, 2), format="rgb")
    before = bytes(frame)
    fake.fail(CAPTURE_REGION, 5)
    with pytest.raises(vesperline.TimedOut):
        emulator.capture(into=frame, region=(0, 0, 2, 2), format="rgb")
    assert (bytes(frame), frame.width, frame.format) == (before, 2, "rgb")
    fake.fail(CAPTURE_REGION, 1, nth=2)  # the try into the larger frame
    with pytest.raises(vesperline.RpcFailed):
        emulator.capture(into=frame, format="rgb")
    assert (frame.width, frame.height, len(frame)) == (0, 0, 0)


@pytest.mark.parametrize("format", FORMATS)
def test_a_pixel_reads_in_any_format(fake, emulator, format):
    frame = emulator.capture(format=format)
    blue, green, red, alpha = whole(4, 3, 2)[2, 1]
    assert frame.pixel(2, 1) == (
        vesperline.Pixel(red, green, blue, alpha)
        if format in ("bgra", "rgba")
        else vesperline.Pixel(red, green, blue, 255)
        if format in ("bgr", "rgb")
        else vesperline.Pixel(*[(77 * red + 150 * green + 29 * blue + 128) >> 8] * 3, 255)
    )
    with pytest.raises(IndexError):
        frame.pixel(4, 0)


@pytest.mark.parametrize("format, shape", [("bgra", (3, 4, 4)), ("rgba", (3, 4, 4)), ("bgr", (3, 4, 3)), ("rgb", (3, 4, 3)), ("grey", (3, 4))])
def test_the_numpy_view_has_the_shape_of_the_format(fake, emulator, format, shape):
    numpy = pytest.importorskip("numpy")
    frame = emulator.capture(format=format)
    pixels = frame.to_numpy()
    assert pixels.shape == shape and pixels.dtype == numpy.uint8
    assert pixels.tobytes() == bytes(frame)
    emulator.capture(into=frame, format=format)
    assert pixels.tobytes() == bytes(frame), "a view of the frame's memory"


@pytest.mark.parametrize("format", FORMATS)
def test_rgb_copies_and_pngs_pickles_and_copies_keep_the_format(fake, emulator, format, tmp_path):
    frame = emulator.capture(format=format)
    bgra = emulator.capture()
    expected = bgra.rgb() if format != "grey" else bytes(b for p in range(12) for b in [frame.data[p]] * 3)
    assert frame.rgb()[3:] == expected[3:]  # pixel (0, 0) counts the captures
    frame.save_png(tmp_path / "f.png")
    for other in (frame.copy(), copy.copy(frame), pickle.loads(pickle.dumps(frame))):
        assert (bytes(other), other.format, other.frame_width, other.width) == (bytes(frame), format, 4, 4)


@pytest.mark.parametrize(
    "changed, box, expected",
    [(1, (2, 1, 3, 2), (True, (2, 1, 3, 2))), (0, (0, 0, 0, 0), (False, None)), (-1, (0, 0, 0, 0), (None, None))],
)
def test_a_change_report_says_what_the_dll_found_and_none_when_it_could_not_compare(fake, emulator, changed, box, expected):
    fake.display(20, 10)
    fake.change(changed, box)
    first = emulator.capture_changes(region=(0, 0, 6, 4))
    assert (first.changed, first.box) == expected
    again = emulator.capture_changes(into=first.frame, region=(5, 5, 6, 4), format="grey", scale=2)
    assert (again.changed, again.box, again.frame) == (*expected, first.frame)
    assert fake.calls(CAPTURE_REGION)[-1].args[2:10] == (5, 5, 6, 4, 4, 2, 0, 1), "asked for the report"


def test_a_wait_for_a_change_ends_at_the_change_with_its_box(fake, emulator):
    fake.change(1, (0, 0, 1, 1))
    fake.wait(1, 7, 2)
    waited = emulator.wait_for_change(5, region=(0, 0, 3, 3), interval=0.001)
    assert (waited.outcome, waited.captures, waited.box, waited.elapsed) == ("changed", 2, (0, 0, 1, 1), 0.007)
    assert waited.frame.width == 3


def test_a_wait_ends_settled_or_at_its_timeout_and_says_how_long_it_took(fake, emulator):
    fake.display(20, 10)
    fake.wait(2, 50, 6)
    settled = emulator.wait_until_settled(0.05, 5, region=(1, 1, 4, 4), interval=0.01)
    assert (settled.outcome, settled.elapsed, settled.captures, settled.box) == ("settled", 0.05, 6, None)
    fake.wait(3, 61, 7)
    none = emulator.wait_for_change(timedelta(milliseconds=60), region=(1, 1, 4, 4), interval=0.01)
    assert (none.outcome, none.elapsed, none.box) == ("timed_out", 0.061, None)
    fake.wait(9)
    with pytest.raises(vesperline.Rejected, match="unknown outcome 9"):
        emulator.wait_for_change(1, region=(1, 1, 4, 4))


def test_a_wait_passes_its_times_in_milliseconds_rounded_up(fake, emulator):
    frame = vesperline.Frame()
    emulator.wait_until_settled(0.0101, timedelta(seconds=2), display=0, region=(1, 1, 2, 2), format="rgb", interval=0, into=frame)
    calls = fake.calls(WAIT_REGION)
    assert [call.args[10] for call in calls] == [0, 12], "refused for its size, then waited"
    assert calls[-1].args[2:10] == (1, 1, 2, 2, 3, 1, 0, 1)
    assert calls[-1].args[12:] == (1, 11, 0, 2000)  # settle, 11 ms; interval; timeout
    emulator.wait_for_change(0.001, into=frame, region=(1, 1, 2, 2))
    assert fake.calls(WAIT_REGION)[-1].args[12:] == (0, 0, 20, 1)


@pytest.mark.parametrize(
    "wait",
    [
        lambda e: e.wait_for_change(-1),
        lambda e: e.wait_for_change(1, interval=float("nan")),
        lambda e: e.wait_until_settled(-0.1, 1),
        lambda e: e.wait_for_change(2**31 / 1000),
        lambda e: e.wait_until_settled(1e300, 1),
        lambda e: e.wait_for_change(1, format="cmyk"),
    ],
)
def test_a_wait_the_package_cannot_pass_is_refused_before_any_call(fake, emulator, wait):
    with pytest.raises(vesperline.InvalidArgument):
        wait(emulator)
    assert fake.calls(WAIT_REGION) == []


def test_a_wait_past_the_connections_deadline_raises_timed_out(fake):
    with vesperline.connect(r"C:\Emulator", timeout=0.05) as emulator:
        fake.script(WAIT_REGION, 2, 2000)  # DELAY: 2 s, past the 50 ms deadline
        with pytest.raises(vesperline.TimedOut) as raised:
            emulator.wait_for_change(10)
        assert raised.value.function == WAIT_REGION


def test_waits_from_two_threads_each_end(fake, emulator):
    results = []

    def wait():
        results.append(emulator.wait_until_settled(0.02, 5, region=(1, 1, 2, 2), interval=0.005).outcome)

    threads = [threading.Thread(target=wait) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert results == ["settled", "settled"]


def test_a_dll_without_region_captures_says_so_and_whole_captures_go_on(old_fake):
    with vesperline.connect(r"C:\Emulator") as emulator:
        with pytest.raises(vesperline.InvalidArgument, match="no region capture"):
            emulator.capture(format="rgb")
        with pytest.raises(vesperline.InvalidArgument, match="no region capture"):
            emulator.wait_for_change(1)
        assert emulator.capture().width == 4
