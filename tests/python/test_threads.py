"""Threads: the DLL's calls run without the GIL, and one connection serves
several threads at once."""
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
