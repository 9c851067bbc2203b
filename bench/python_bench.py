#!/usr/bin/env python3
"""make python-bench: what the Python package costs over a raw ctypes call to
the same function of the same library, for a 1280x720 capture into a reused
frame and for a tap, against the test library (tests/python/fake_vesperline.c,
a Linux stand-in for the DLL that answers at once and copies the frame with
memcpy), so that the package's own work is all that differs.

Package and raw calls alternate one by one; each figure is a median (and a
99th percentile) in microseconds. The last line is the headline:
"python capture/raw 1280x720 median ratio: R".

Usage: python_bench.py TEST_LIBRARY (with the package on the PYTHONPATH)."""
import ctypes
import os
import statistics
import sys
import time
from ctypes import byref, c_char, c_int32

CAPTURES = 2000
TAPS = 20000
BATCH = 100


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def figures(samples):
    return statistics.median(samples) / 1000, percentile(samples, 0.99) / 1000


def main(path):
    os.environ["VESPERLINE_DLL"] = path
    import vesperline
    from vesperline import _library

    fake = ctypes.CDLL(path)
    fake.fake_set_display.argtypes = [c_int32, c_int32]
    fake.fake_record.argtypes = [c_int32]
    fake.fake_reset()
    fake.fake_record(0)
    fake.fake_set_display(1280, 720)
    raw = _library.default()  # the same functions, with their ctypes signatures
    clock = time.perf_counter_ns

    with vesperline.connect(r"C:\Emulator") as emulator:
        handle = emulator.handle
        frame = emulator.capture()
        size = len(frame)
        buffer = (c_char * size)()
        width, height = c_int32(), c_int32()
        package_ns, raw_ns = [], []
        for _ in range(CAPTURES):
            start = clock()
            emulator.capture(into=frame)
            middle = clock()
            if raw.capture_display(handle, 0, size, byref(width), byref(height), buffer) != 0:
                sys.exit("python bench: the raw capture failed")
            end = clock()
            package_ns.append(middle - start)
            raw_ns.append(end - middle)
        capture, raw_capture = figures(package_ns), figures(raw_ns)
        print(f"python capture 1280x720 into a reused frame, package: {capture[0]:.2f} / {capture[1]:.2f} us"
              " (median / p99)")
        print(f"python capture 1280x720 into a reused buffer, raw ctypes: {raw_capture[0]:.2f} / {raw_capture[1]:.2f} us")
        print(f"python capture, the package's own cost: {capture[0] - raw_capture[0]:.2f} us")

        package_ns, raw_ns = [], []
        for _ in range(TAPS // BATCH):
            start = clock()
            for _ in range(BATCH):
                emulator.tap(100, 200)
            middle = clock()
            for _ in range(BATCH):
                raw.input_event_touch_down(handle, 0, 100, 200)
                raw.input_event_touch_up(handle, 0)
            end = clock()
            package_ns.append((middle - start) / BATCH)
            raw_ns.append((end - middle) / BATCH)
        package, raw_tap = figures(package_ns), figures(raw_ns)
        print(f"python tap, package: {package[0]:.2f} us; raw ctypes touch down and up: {raw_tap[0]:.2f} us"
              f" (medians, per tap, from batches of {BATCH})")
        print(f"python tap, the package's own cost: {package[0] - raw_tap[0]:.2f} us")
    print(f"python capture/raw 1280x720 median ratio: {capture[0] / raw_capture[0]:.3f}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
