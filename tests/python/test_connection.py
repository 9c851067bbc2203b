"""Connecting and closing: the arguments that reach vexa_open, a failed
connect's message, closing (twice, by the with block, by the garbage
collector), connections to one instance, each with a handle of its own, and
the call deadline."""
import gc
import pathlib
import threading
import time
from datetime import timedelta

import pytest

import vesperline
from vesperline import _library
from conftest import text as text_of

CONNECT, DISCONNECT, SET_TIMEOUT = "vexa_open", "vexa_disconnect", "vexa_set_call_timeout"


def connect_args(fake):
    return [(text_of(call.args[0]).decode(), call.args[1]) for call in fake.calls(CONNECT)]


@pytest.mark.parametrize(
    "install_dir, index, reaches",
    [
        (r"C:\Program Files\Emulator", 0, (r"C:\Program Files\Emulator", 0)),
        (pathlib.PureWindowsPath(r"D:\Émulateur 模拟器"), 3, (r"D:\Émulateur 模拟器", 3)),
        ("C:\\emu\U0001F600", 2**31 - 1, ("C:\\emu\U0001F600", 2**31 - 1)),
    ],
)
def test_connect_passes_the_folder_as_text_and_the_index(fake, install_dir, index, reaches):
    with vesperline.connect(install_dir, index) as emulator:
        assert emulator.install_dir == reaches[0] and emulator.index == index
    assert connect_args(fake) == [reaches]
    assert fake.names() == [CONNECT, DISCONNECT]


@pytest.mark.parametrize(
    "install_dir, index, error",
    [
        ("C:\\emu\0evil", 0, vesperline.InvalidArgument),  # a path the DLL would read cut short
        ("C:\\emu", 2**31, vesperline.InvalidArgument),  # an index that 32 bits would wrap
        ("C:\\emu", 1.0, TypeError),
        (None, 0, TypeError),
    ],
)
def test_connect_refuses_what_the_dll_would_misread(fake, install_dir, index, error):
    with pytest.raises(error):
        vesperline.connect(install_dir, index)
    assert fake.calls() == []


def test_a_failed_connect_says_which_instance_and_what_to_check_when_the_dll_cannot_tell_why(fake):
    fake.fail(CONNECT, 0)
    fake.fail("vexa_explain_connect", 3)
    with pytest.raises(vesperline.NoConnection) as raised:
        vesperline.connect(r"C:\Emulator", 2)
    error = raised.value
    assert (error.code, error.function) == (2, CONNECT)
    message = str(error)
    assert r"instance 2 of C:\Emulator" in message and ".vexa" in message and "running" in message


@pytest.mark.parametrize(
    "install_dir, check, says",
    [
        (r"C:\emu", {"step": 2, "path": r"C:\emu\vms"}, r"step 2, reason 0, of instance 3 of C:\emu (C:\emu\vms, )"),
        (r"C:\emu\vms\\", {"step": 1}, r"step 1, reason 0, of instance 3 of C:\emu\vms\\ (, )"),
        (
            r"C:\emu",
            {"step": 4, "reason": 2, "path": r"C:\emu\vms\box-3\box.vexa", "name": "ginstance-3"},
            r"step 4, reason 2, of instance 3 of C:\emu (C:\emu\vms\box-3\box.vexa, ginstance-3)",
        ),
    ],
)
def test_a_failed_connect_says_what_the_dll_says_of_the_step_it_finds_failing(fake, install_dir, check, says):
    fake.fail(CONNECT, 0)
    fake.explain(**check)
    with pytest.raises(vesperline.NoConnection) as raised:
        vesperline.connect(install_dir, 3, timeout=0.25)
    assert (raised.value.code, raised.value.function) == (2, CONNECT)
    message = str(raised.value)
    assert f"(cannot connect to instance 3 of {install_dir}: the DLL's sentence for " + says in message
    assert [call.args for call in fake.calls("vexa_explain_connect")] == [(3, 250)]
    assert [call.args for call in fake.calls("vexa_connect_failure_text")] == [(3, _library.CONNECT_TEXT_BYTES)]


def test_a_failed_connect_says_what_to_check_when_the_dll_has_no_sentence_for_it(fake):
    fake.fail(CONNECT, 0)
    fake.fail("vexa_connect_failure_text", 3)
    with pytest.raises(vesperline.NoConnection) as raised:
        vesperline.connect(r"C:\emu", 3)
    assert "that it has instance 3 (a folder under vms holding its .vexa file)" in str(raised.value)


def test_close_disconnects_once_and_the_connection_says_so(fake):
    emulator = vesperline.connect(r"C:\Emulator", 1)
    handle = emulator.handle
    assert repr(emulator) == rf"<vesperline.Connection to instance 1 of 'C:\\Emulator', handle {handle}>"
    assert not emulator.closed
    emulator.close()
    emulator.close()
    assert emulator.closed and emulator.handle == 0
    assert repr(emulator) == r"<vesperline.Connection to instance 1 of 'C:\\Emulator', closed>"
    assert [call.args for call in fake.calls(DISCONNECT)] == [(handle,)]


def test_ctrl_c_during_a_connect_leaves_no_handle_open(fake):
    # The call cannot be cut short: the interrupt is raised once it returns,
    # and the handle it gave is disconnected first.
    fake.script(CONNECT, 3)  # the test library raises SIGINT inside the call
    with pytest.raises(KeyboardInterrupt):
        vesperline.connect(r"C:\Emulator")
    opened = [name for name in fake.names() if name in (CONNECT, DISCONNECT)]
    assert opened == [CONNECT, DISCONNECT]
    with vesperline.connect(r"C:\Emulator") as emulator:
        emulator.tap(1, 2)


def test_the_with_block_closes_on_an_exception_too(fake):
    with pytest.raises(RuntimeError):
        with vesperline.connect(r"C:\Emulator") as emulator:
            raise RuntimeError("in the block")
    assert emulator.closed and fake.names() == [CONNECT, DISCONNECT]


def test_a_closed_connection_raises_no_connection_without_a_call(fake):
    with vesperline.connect(r"C:\Emulator") as emulator:
        pass
    calls = len(fake.calls())
    actions = [
        lambda: emulator.capture(),
        lambda: emulator.display_id("com.example.app"),
        lambda: emulator.touch_down(1, 2),
        lambda: emulator.touch_up(),
        lambda: emulator.finger_down(1, 1, 2),
        lambda: emulator.finger_up(1),
        lambda: emulator.key_down(66),
        lambda: emulator.key_up(66),
        lambda: emulator.text("hi"),
        lambda: emulator.tap(1, 2),
        lambda: emulator.key_press(66),
        lambda: emulator.swipe((1, 2), (3, 4), 0),
        lambda: emulator.pinch((50, 50), 10, 20, 0),
    ]
    for action in actions:
        with pytest.raises(vesperline.NoConnection, match="closed"):
            action()
    assert len(fake.calls()) == calls


def test_an_unclosed_connection_is_closed_by_the_garbage_collector_with_a_resource_warning(fake):
    emulator = vesperline.connect(r"C:\Emulator")
    handle = emulator.handle
    with pytest.warns(ResourceWarning, match="unclosed"):
        del emulator
        gc.collect()
    assert [call.args for call in fake.calls(DISCONNECT)] == [(handle,)]


def test_two_connections_to_one_instance_are_independent(fake):
    first = vesperline.connect(r"C:\Emulator", timeout=1)
    second = vesperline.connect(r"C:\Emulator")
    assert first.handle != second.handle, "each has a handle of its own"
    handle = first.handle
    first.close()
    assert [call.args for call in fake.calls(DISCONNECT)] == [(handle,)], "closing one ends that one alone"
    assert [call.args[0] for call in fake.calls(SET_TIMEOUT)] == [handle], "the deadline was the first's alone"
    second.capture()
    second.tap(1, 2)
    assert {call.args[0] for call in fake.calls("vexa_input_event_touch_down", "vexa_capture_display")} == {
        second.handle
    }
    second.close()


def test_connects_and_closes_from_many_threads_leave_each_handle_disconnected_once(fake):
    errors = []

    def work():
        try:
            for _ in range(50):
                with vesperline.connect(r"C:\Emulator") as emulator:
                    emulator.tap(1, 2)
        except Exception as error:  # the test fails below with it
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []
    disconnected = [call.args[0] for call in fake.calls(DISCONNECT)]
    assert len(disconnected) == len(set(disconnected)), "no handle disconnected twice"
    taps = fake.calls("vexa_input_event_touch_down")
    assert len(taps) == 200
    # Every tap went to a handle that was connected then: its disconnect came
    # after it.
    gone = {call.args[0]: call.time_ns for call in fake.calls(DISCONNECT)}
    assert all(tap.time_ns < gone[tap.args[0]] for tap in taps)


# --- The call deadline ----------------------------------------------------------


@pytest.mark.parametrize(
    "timeout, milliseconds",
    [(5, 5000), (0.25, 250), (0.0001, 1), (timedelta(seconds=2, microseconds=1500), 2002)],
)
def test_a_timeout_sets_the_connections_deadline_in_milliseconds_rounded_up(fake, timeout, milliseconds):
    with vesperline.connect(r"C:\Emulator", timeout=timeout) as emulator:
        handle = emulator.handle
    assert fake.names() == [CONNECT, SET_TIMEOUT, DISCONNECT]
    assert fake.calls(SET_TIMEOUT)[0].args == (handle, milliseconds)


def test_a_call_past_its_deadline_raises_timed_out(fake):
    with vesperline.connect(r"C:\Emulator", timeout=0.05) as emulator:
        fake.script("vexa_input_event_touch_down", 2, 2000)  # DELAY: 2 s, past the 50 ms deadline
        with pytest.raises(vesperline.TimedOut) as raised:
            emulator.touch_down(1, 2)
        assert isinstance(raised.value, TimeoutError) and raised.value.code == 5
    assert fake.calls("vexa_input_event_touch_up") == [], "touch_down alone releases nothing"


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), 1e300, timedelta(0), 2**31 / 1000])
def test_a_timeout_that_is_no_deadline_is_refused_before_connecting(fake, timeout):
    with pytest.raises(vesperline.InvalidArgument):
        vesperline.connect(r"C:\Emulator", timeout=timeout)
    assert fake.calls() == []


def test_a_timeout_on_a_dll_without_a_call_deadline_says_so_before_connecting(old_fake):
    with pytest.raises(vesperline.InvalidArgument, match="no call deadline"):
        vesperline.connect(r"C:\Emulator", timeout=1)
    assert old_fake.calls() == []
    with vesperline.connect(r"C:\Emulator") as emulator:  # without one it connects
        emulator.tap(1, 2)
    with pytest.raises(vesperline.InvalidArgument, match="no call deadline"):
        vesperline.set_default_timeout(1)


def test_a_deadline_the_dll_refuses_closes_the_connection(fake):
    fake.fail(SET_TIMEOUT, 3)
    with pytest.raises(vesperline.InvalidArgument) as raised:
        vesperline.connect(r"C:\Emulator", timeout=1)
    assert raised.value.function == SET_TIMEOUT
    assert fake.names() == [CONNECT, SET_TIMEOUT, DISCONNECT]


def test_the_default_deadline_is_set_with_handle_0(fake):
    vesperline.set_default_timeout(1.5)
    vesperline.set_default_timeout(None)
    assert [call.args for call in fake.calls(SET_TIMEOUT)] == [(0, 1500), (0, 0)]


@pytest.mark.parametrize("default", [False, True])
def test_a_lookup_that_answers_after_its_deadline_timed_out(fake, default):
    if default:
        vesperline.set_default_timeout(0.05)
    try:
        with vesperline.connect(r"C:\Emulator", timeout=None if default else 0.05) as emulator:
            fake.script("vexa_find_display", 2, 2000)  # DELAY: 2 s, past the 50 ms deadline
            with pytest.raises(vesperline.TimedOut) as raised:
                emulator.display_id("com.example.app")
            assert raised.value.function == "vexa_find_display"
            assert fake.calls("vexa_capture_display") == [], "no capture was asked"
            assert emulator.display_id("com.example.nowhere") is None
    finally:
        vesperline.set_default_timeout(None)



def test_instances_lists_what_the_dll_finds_with_whether_each_answers(fake):
    found = vesperline.instances(r"C:\Emulator", timeout=0.5)
    assert found == [
        vesperline.Instance(0, r"C:\Emulator\vms\box-0", "ginstance-0", True, True, (540, 960)),
        vesperline.Instance(3, r"C:\Emulator\vms\box-3", "ginstance-3", False, False, None),
    ]
    assert [call.args for call in fake.calls("vexa_list_instances")] == [(500, 0), (500, 2)]
    with pytest.raises(vesperline.NoConnection, match="no vms folder"):
        vesperline.instances(r"C:\Elsewhere")


def test_geometry_is_what_the_dll_answers_for_the_display(fake):
    fake.display(960, 540)
    fake.rotation(90.0)
    with vesperline.connect(r"C:\Emulator") as emulator:
        assert emulator.geometry(1) == vesperline.Geometry(960, 540, 90.0)
        assert [call.args for call in fake.calls("vexa_display_geometry")] == [(emulator.handle, 1)]
        fake.fail("vexa_display_geometry", 1)
        with pytest.raises(vesperline.RpcFailed):
            emulator.geometry()


def test_a_dll_without_the_geometry_export_is_refused(old_fake):
    with vesperline.connect(r"C:\Emulator") as emulator:
        with pytest.raises(vesperline.InvalidArgument, match="vexa_display_geometry"):
            emulator.geometry()
