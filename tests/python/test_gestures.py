"""Gestures: the steps each one hands the DLL in order with their arguments
and their timing (no step before its deadline), the error of a step that
failed, and a stop or an interruption (KeyboardInterrupt included) handed to
the DLL's stop flag."""
import signal
import threading
import time
from datetime import timedelta

import pytest

import vesperline

MS = 1_000_000  # nanoseconds
# How late a step may come on a busy machine before the test says so.
LATENESS = 500 * MS
SHORT = {
    "vexa_input_event_touch_down": "down",
    "vexa_input_event_touch_up": "up",
    "vexa_input_event_finger_touch_down": "finger down",
    "vexa_input_event_finger_touch_up": "finger up",
    "vexa_input_event_key_down": "key down",
    "vexa_input_event_key_up": "key up",
    # The DLL keeps what the connection pressed and releases it.
    "vexa_release_all": "release all",
}
FAIL, INTERRUPT = 1, 3  # the test library's script actions
RELEASE_ALL = ("release all", ())


def events(fake):
    """The input calls since the connect: (what, arguments after the handle)."""
    return [(SHORT[call.function], call.args[1:]) for call in fake.calls(*SHORT)]


def timed(fake, action):
    """Runs `action`; gives the time before it and each input call's time
    from then on."""
    before = time.monotonic_ns()
    action()
    return [call.time_ns - before for call in fake.calls(*SHORT)]


def check_deadlines(times, deadlines):
    """No call before its deadline, none far after it."""
    assert len(times) == len(deadlines)
    for at, deadline in zip(times, deadlines):
        assert at >= deadline, f"a call {(deadline - at) / MS:.3f} ms before its deadline"
        assert at - deadline < LATENESS, f"a call {(at - deadline) / MS:.1f} ms after its deadline"


def test_tap_presses_and_releases_at_once(fake, emulator):
    emulator.tap(10, 20, display=2)
    assert events(fake) == [("down", (2, 10, 20)), ("up", (2,))]


@pytest.mark.parametrize("duration", [0.1, timedelta(milliseconds=100)])
def test_long_press_holds_for_its_duration(fake, emulator, duration):
    times = timed(fake, lambda: emulator.long_press(10, 20, duration))
    assert events(fake) == [("down", (0, 10, 20)), ("up", (0,))]
    check_deadlines(times, [0, 100 * MS])


def test_swipe_moves_every_20_ms_along_the_line_and_releases_at_the_end(fake, emulator):
    times = timed(fake, lambda: emulator.swipe((0, 0), (100, -50), 0.1, display=1))
    presses = [("down", (1, 20 * i, -10 * i)) for i in range(6)]
    assert events(fake) == presses + [("up", (1,))]
    check_deadlines(times, [20 * MS * i for i in range(6)] + [100 * MS])


@pytest.mark.parametrize(
    "start, end, duration, xs",
    [
        ((0, 5), (10, 5), 0, [0, 10]),  # no time: the press and the end at once
        ((0, 5), (10, 5), 0.019, [0, 10]),  # less than a step: one step
        ((10, 5), (0, 5), 0.06, [10, 7, 4, 0]),  # cut towards the start, backwards too
        ((0, 5), (2**31 - 1, 5), 0.04, [0, 2**30 - 1, 2**31 - 1]),  # no overflow at the ends of 32 bits
    ],
)
def test_swipe_steps(fake, emulator, start, end, duration, xs):
    emulator.swipe(start, end, duration)
    assert [args[1] for what, args in events(fake) if what == "down"] == xs


def test_drag_visits_each_point_evenly_timed(fake, emulator):
    times = timed(fake, lambda: emulator.drag([(1, 1), (5, 2), (9, 3)], 0.1))
    assert events(fake) == [("down", (0, 1, 1)), ("down", (0, 5, 2)), ("down", (0, 9, 3)), ("up", (0,))]
    check_deadlines(times, [0, 50 * MS, 100 * MS, 100 * MS])


def test_pinch_moves_two_mirrored_fingers_and_releases_both(fake, emulator):
    times = timed(fake, lambda: emulator.pinch((100, 200), 10, 50, 0.06, fingers=(3, 4)))
    radii = [10, 23, 36, 50]
    presses = [e for r in radii for e in [("finger down", (0, 3, 100 - r, 200)), ("finger down", (0, 4, 100 + r, 200))]]
    assert events(fake) == presses + [("finger up", (0, 3)), ("finger up", (0, 4))]
    check_deadlines(times, [d for i in range(4) for d in (20 * MS * i,) * 2] + [60 * MS] * 2)


def test_move_fingers_moves_each_finger_at_each_step_in_the_order_given(fake, emulator):
    times = timed(fake, lambda: emulator.move_fingers({2: [(0, 0), (10, 10)], 1: [(5, 5), (15, 15)]}, 0.05))
    assert events(fake) == [
        ("finger down", (0, 2, 0, 0)),
        ("finger down", (0, 1, 5, 5)),
        ("finger down", (0, 2, 10, 10)),
        ("finger down", (0, 1, 15, 15)),
        ("finger up", (0, 2)),
        ("finger up", (0, 1)),
    ]
    check_deadlines(times, [0, 0, 50 * MS, 50 * MS, 50 * MS, 50 * MS])


def test_key_press_is_a_key_down_and_up(fake, emulator):
    emulator.key_press(66, display=3)
    assert events(fake) == [("key down", (3, 66)), ("key up", (3, 66))]


@pytest.mark.parametrize(
    "gesture, error",
    [
        (lambda e: e.drag([], 0), vesperline.InvalidArgument),
        (lambda e: e.drag([(1, 2, 3)], 0), TypeError),
        (lambda e: e.drag([(1, 2)], -0.1), vesperline.InvalidArgument),
        (lambda e: e.long_press(1, 2, timedelta(seconds=-1)), vesperline.InvalidArgument),
        (lambda e: e.long_press(1, 2, "1s"), TypeError),
        (lambda e: e.long_press(1, 2, "1"), TypeError),
        (lambda e: e.long_press(1, 2, 1e300), vesperline.InvalidArgument),  # no whole nanoseconds
        (lambda e: e.swipe((0, 0), (1, 1), float("nan")), vesperline.InvalidArgument),
        (lambda e: e.swipe((0, 0), (2**31, 1), 0.1), vesperline.InvalidArgument),
        (lambda e: e.move_fingers({}, 0.1), vesperline.InvalidArgument),
        (lambda e: e.move_fingers({1: []}, 0.1), vesperline.InvalidArgument),
        (lambda e: e.move_fingers({1: [(0, 0)], 2: [(0, 0), (1, 1)]}, 0.1), vesperline.InvalidArgument),
        (lambda e: e.move_fingers({1: [(0, 0)], 11: [(0, 0)]}, 0.1), vesperline.InvalidArgument),
        (lambda e: e.pinch((2**31 - 5, 0), 1, 10, 0.1), vesperline.InvalidArgument),  # a finger beyond 32 bits
        (lambda e: e.pinch((100, 100), 1, 10, 0.1, fingers=(2, 2)), vesperline.InvalidArgument),
    ],
)
def test_a_gesture_refuses_its_arguments_before_pressing_anything(fake, emulator, gesture, error):
    with pytest.raises(error):
        gesture(emulator)
    assert events(fake) == []


# --- Failures, stops and interruptions -----------------------------------------
# The DLL plays each gesture and releases what it pressed when it fails or is
# stopped (tested against its own code); the test library records the steps
# it was given as the calls they stand for, and plays no release. Here: the
# error the package raises, and that a stop or an interruption reaches the
# DLL's stop flag at once.


@pytest.mark.parametrize(
    "gesture, function, nth, sent",
    [
        (lambda e: e.swipe((0, 0), (40, 0), 0.04), "vexa_input_event_touch_down", 3,
         [("down", (0, 0, 0)), ("down", (0, 20, 0)), ("down", (0, 40, 0))]),
        (lambda e: e.tap(1, 2), "vexa_input_event_touch_down", 1, [("down", (0, 1, 2))]),
        (lambda e: e.tap(1, 2), "vexa_input_event_touch_up", 1, [("down", (0, 1, 2)), ("up", (0,))]),
        (lambda e: e.pinch((50, 50), 10, 20, 0.02), "vexa_input_event_finger_touch_down", 2,
         [("finger down", (0, 1, 40, 50)), ("finger down", (0, 2, 60, 50))]),
        (lambda e: e.pinch((50, 50), 10, 20, 0.02), "vexa_input_event_finger_touch_up", 1,
         [("finger down", (0, 1, 40, 50)), ("finger down", (0, 2, 60, 50)), ("finger down", (0, 1, 30, 50)),
          ("finger down", (0, 2, 70, 50)), ("finger up", (0, 1))]),
        # A key press is the package's own: a key down that failed is not released.
        (lambda e: e.key_press(66), "vexa_input_event_key_down", 1, [("key down", (0, 66))]),
    ],
)
def test_a_failed_step_raises_its_result_named_by_its_function(fake, emulator, gesture, function, nth, sent):
    for result, raised_type in ((1, vesperline.RpcFailed), (5, vesperline.TimedOut)):
        fake.reset()
        with vesperline.connect(r"C:\Emulator") as again:
            fake.fail(function, result, nth)
            with pytest.raises(raised_type) as raised:
                gesture(again)
        assert raised.value.function == function
        assert events(fake) == sent + ([("key up", (0, 66))] if result == 5 and "key" in function else [])


def test_a_gesture_past_what_the_dll_plays_is_refused_before_anything_is_sent(fake, emulator):
    with pytest.raises(vesperline.InvalidArgument):
        emulator.long_press(1, 2, timedelta(hours=24, microseconds=1))
    with pytest.raises(vesperline.InvalidArgument):
        emulator.drag([(1, 1)] * 1_000_000, 1)
    assert events(fake) == []
    assert fake.calls("vexa_play_gesture") == []


STOPPABLE = [
    (lambda e, stop: e.long_press(1, 2, 30, stop=stop), [("down", (0, 1, 2))]),
    (lambda e, stop: e.swipe((0, 0), (100, 0), 30, stop=stop), [("down", (0, 0, 0))]),
    (lambda e, stop: e.drag([(1, 1), (2, 2)], 30, stop=stop), [("down", (0, 1, 1))]),
    (lambda e, stop: e.pinch((50, 50), 10, 20, 30, stop=stop),
     [("finger down", (0, 1, 40, 50)), ("finger down", (0, 2, 60, 50))]),
    (lambda e, stop: e.move_fingers({3: [(1, 1), (2, 2)]}, 30, stop=stop), [("finger down", (0, 3, 1, 1))]),
]


@pytest.mark.parametrize("gesture, first", STOPPABLE)
def test_a_gesture_whose_stop_is_set_is_stopped_by_the_dll_and_raises_stopped(fake, emulator, gesture, first):
    stop = threading.Event()
    timer = threading.Timer(0.1, stop.set)
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(vesperline.Stopped) as raised:
            gesture(emulator, stop)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 10, "the 30 s gesture was not woken"
    assert raised.value.code == 100 and "STOPPED" in str(raised.value)
    assert events(fake)[: len(first)] == first


@pytest.mark.parametrize("gesture, first", STOPPABLE)
def test_a_gesture_whose_stop_was_set_before_it_began_presses_nothing(fake, emulator, gesture, first):
    stop = threading.Event()
    stop.set()
    with pytest.raises(vesperline.Stopped):
        gesture(emulator, stop)
    assert events(fake) == []


@pytest.mark.parametrize(
    "gesture, function, nth, sent",
    [
        # Ctrl-C arrives while the second press of a swipe is under way: the
        # DLL is told to stop, and nothing after it is sent.
        (lambda e: e.drag([(0, 0), (1, 1), (2, 2)], 2), "vexa_input_event_touch_down", 2,
         [("down", (0, 0, 0)), ("down", (0, 1, 1))]),
        (lambda e: e.move_fingers({4: [(0, 0), (1, 1)]}, 1), "vexa_input_event_finger_touch_down", 1,
         [("finger down", (0, 4, 0, 0))]),
        # A key press is the package's own: its key down is released.
        (lambda e: e.key_press(66), "vexa_input_event_key_down", 1, [("key down", (0, 66)), ("key up", (0, 66))]),
    ],
)
def test_a_gesture_interrupted_during_a_call_stops_and_reraises(fake, emulator, gesture, function, nth, sent):
    fake.script(function, INTERRUPT, nth=nth)
    with pytest.raises(KeyboardInterrupt):
        gesture(emulator)
    assert events(fake) == sent


def test_a_gesture_interrupted_while_it_waits_stops_at_once(fake, emulator):
    main = threading.get_ident()
    timer = threading.Timer(0.1, lambda: signal.pthread_kill(main, signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            emulator.long_press(1, 2, 30)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 10, "the 30 s press was not stopped"
    assert events(fake) == [("down", (0, 1, 2))]


def test_release_all_asks_the_dll_and_raises_its_failure(fake, emulator):
    emulator.release_all()
    assert events(fake) == [RELEASE_ALL]
    fake.fail("vexa_release_all", 1)
    with pytest.raises(vesperline.RpcFailed) as raised:
        emulator.release_all()
    assert raised.value.function == "vexa_release_all"
