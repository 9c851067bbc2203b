"""Threads: the DLL's calls run without the GIL, and one connection serves
several threads at once."""
import ctypes
import sys
import threading
import time

import vesperline

WAIT_FOR_ANOTHER_CALL = 4


def test_a_call_in_the_dll_lets_other_threads_run_python(fake, emulator):
    # The test library holds this capture until another call comes, or gives
    # up after 5 s and answers 77: with the GIL held no other thread could
    # make that call.
    fake.script("vexa_capture_display", WAIT_FOR_ANOTHER_CALL)
    result = {}

    def capture():
        try:
            result["frame"] = emulator.capture(into=vesperline.Frame())
        except vesperline.Error as error:
            result["error"] = error

    thread = threading.Thread(target=capture)
    thread.start()
    deadline = time.monotonic() + 10
    while not fake.calls("vexa_capture_display") and time.monotonic() < deadline:
        time.sleep(0.001)
    emulator.tap(1, 2)
    thread.join(10)
    assert "error" not in result, result.get("error")
    assert (result["frame"].width, result["frame"].height) == (4, 3)


def test_one_connection_serves_several_threads_each_with_its_frames(fake, emulator):
    fake.display(64, 48)
    failures = []

    def work(number):
        frame = vesperline.Frame()
        for _ in range(40):
            emulator.capture(into=frame)
            emulator.tap(number, number)
            if (frame.width, frame.height) != (64, 48) or frame.pixel(63, 47) != (110, 47, 63, 255):
                failures.append((number, frame))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(1, 5)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert failures == []
    taps = fake.calls("vexa_input_event_touch_down")
    assert sorted(call.args[2] for call in taps) == sorted(n for n in range(1, 5) for _ in range(40))



def test_a_frame_captured_into_from_several_threads_never_offers_the_dll_more_bytes_than_it_passes(fake, emulator, monkeypatch):
    # Misuse, as a Frame is for one thread at a time: the pixels may be any
    # thread's, but the DLL is told the size of the very memory it is given,
    # so it never writes past it, and nothing but the package's errors comes.
    fake.display(64, 48)
    fake.dll.fake_record(0)
    real = fake.library.capture_region
    overruns, failures = [], []

    def checked(handle, display, request, size, pixels, info):
        held = 0 if pixels is None else ctypes.sizeof(pixels)
        if size > held:
            overruns.append((size, held))
            return 1  # refused here, so nothing is written
        return real(handle, display, request, size, pixels, info)

    monkeypatch.setattr(fake.library, "capture_region", checked)
    frame = vesperline.Frame()
    deadline = time.monotonic() + 3

    def work(region):
        while time.monotonic() < deadline and not overruns and not failures:
            try:
                emulator.capture(into=frame, region=region)
            except vesperline.Error:
                pass
            except Exception as failure:  # noqa: BLE001 - the test's finding
                failures.append(failure)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(r,)) for r in ((0, 0, 64, 48), (1, 1, 2, 3), (0, 0, 5, 5))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    finally:
        sys.setswitchinterval(switch)
    assert overruns == [] and failures == []
