"""Single events, text and display lookup: the arguments that reach the
DLL's functions (with their C types), arguments refused before a call, and
each result code turned into its exception."""
import pytest

import vesperline
from conftest import text as text_of

MIN, MAX = -(2**31), 2**31 - 1
TOUCH_DOWN, TOUCH_UP = "vexa_input_event_touch_down", "vexa_input_event_touch_up"
FINGER_DOWN, FINGER_UP = "vexa_input_event_finger_touch_down", "vexa_input_event_finger_touch_up"
KEY_DOWN, KEY_UP = "vexa_input_event_key_down", "vexa_input_event_key_up"
TEXT, DISPLAY_ID, CAPTURE = "vexa_input_text", "vexa_find_display", "vexa_capture_display"

# method, its arguments, the function called and the arguments after the
# handle that reach it.
EVENTS = [
    ("touch_down", (100, 200), {}, TOUCH_DOWN, (0, 100, 200)),
    ("touch_down", (MIN, MAX), {"display": -3}, TOUCH_DOWN, (-3, MIN, MAX)),
    ("touch_up", (), {"display": MAX}, TOUCH_UP, (MAX,)),
    ("finger_down", (1, -5, 7), {}, FINGER_DOWN, (0, 1, -5, 7)),
    ("finger_down", (10, 5, 7), {"display": 2}, FINGER_DOWN, (2, 10, 5, 7)),
    ("finger_up", (3,), {"display": 1}, FINGER_UP, (1, 3)),
    ("key_down", (66,), {}, KEY_DOWN, (0, 66)),
    ("key_up", (MIN,), {"display": 4}, KEY_UP, (4, MIN)),
    # Keys by name: the C++ header's names, Android's KEYCODE_ spelling too.
    ("key_down", ("enter",), {}, KEY_DOWN, (0, 66)),
    ("key_down", ("KEYCODE_ENTER",), {}, KEY_DOWN, (0, 66)),
    ("key_up", ("a",), {"display": 1}, KEY_UP, (1, 29)),
    ("key_up", ("KEYCODE_0",), {}, KEY_UP, (0, 7)),
]


@pytest.mark.parametrize("method, args, kwargs, function, reaches", EVENTS)
def test_an_event_reaches_its_function_with_its_arguments(fake, emulator, method, args, kwargs, function, reaches):
    getattr(emulator, method)(*args, **kwargs)
    assert [(call.function, call.args) for call in fake.calls(function)] == [(function, (emulator.handle, *reaches))]


@pytest.mark.parametrize(
    "method, args, kwargs, error",
    [
        ("touch_down", (2**31, 0), {}, vesperline.InvalidArgument),  # ctypes would pass it as -2**31
        ("touch_down", (0, MIN - 1), {}, vesperline.InvalidArgument),
        ("touch_down", (0, 0), {"display": 2**32}, vesperline.InvalidArgument),
        ("touch_down", (1.5, 0), {}, TypeError),
        ("touch_down", ("1", 0), {}, TypeError),
        ("finger_down", (0, 1, 1), {}, vesperline.InvalidArgument),
        ("finger_down", (11, 1, 1), {}, vesperline.InvalidArgument),
        ("finger_up", (-1,), {}, vesperline.InvalidArgument),
        ("key_down", (2**40,), {}, vesperline.InvalidArgument),
        ("key_press", (None,), {}, TypeError),
        ("key_press", (66.0,), {}, TypeError),
        ("key_down", ("Enter ",), {}, vesperline.InvalidArgument),
        ("key_press", ("entr",), {}, vesperline.InvalidArgument),
        ("text", (b"bytes",), {}, TypeError),
    ],
)
def test_an_argument_the_dll_would_misread_is_refused_without_a_call(fake, emulator, method, args, kwargs, error):
    before = len(fake.calls())
    with pytest.raises(error):
        getattr(emulator, method)(*args, **kwargs)
    assert len(fake.calls()) == before


def test_key_press_takes_a_name_and_sends_its_code_down_and_up(fake, emulator):
    emulator.key_press("KEYCODE_DPAD_UP", display=2)
    assert [(call.function, call.args[1:]) for call in fake.calls()[-2:]] == [(KEY_DOWN, (2, 19)), (KEY_UP, (2, 19))]


@pytest.mark.parametrize(
    "name, said",
    [
        ("entr", "no key named 'entr'; did you mean 'enter'?"),
        ("keycode_enter", "no key named 'keycode_enter'; did you mean 'KEYCODE_ENTER'?"),
        ("KEYCODE_ENTR", "no key named 'KEYCODE_ENTR'; did you mean 'KEYCODE_ENTER'?"),
        ("xyzzy", "no key named 'xyzzy'; give an Android key code or a name of vesperline.KEYS"),
    ],
)
def test_an_unknown_key_name_says_the_closest(emulator, name, said):
    with pytest.raises(vesperline.InvalidArgument) as caught:
        emulator.key_press(name)
    assert said in str(caught.value)


def test_an_invalid_argument_is_a_value_error_too(emulator):
    with pytest.raises(ValueError, match="fingers are 1 to 10"):
        emulator.finger_down(11, 0, 0)


@pytest.mark.parametrize(
    "text, sent",
    [
        ("hello", b"hello"),
        ("", b""),
        ("é中\U0001F600", "é中\U0001F600".encode("utf-8")),
        ("a\0b", b"a\0b"),  # a zero byte is sent like any other: the count says where the text ends
    ],
)
def test_text_sends_its_utf8_bytes_with_their_count(fake, emulator, text, sent):
    emulator.text(text)
    (call,) = fake.calls(TEXT)
    assert call.args[:2] == (emulator.handle, len(sent))
    assert text_of(call.args[2]) == sent


def test_a_text_that_is_no_utf8_is_refused(fake, emulator):
    with pytest.raises(UnicodeEncodeError):
        emulator.text("\udc80")
    assert fake.calls(TEXT) == []


# --- Display lookup ---------------------------------------------------------


def test_display_id_gives_the_display_or_none_for_an_app_on_none(fake, emulator):
    assert emulator.display_id("com.example.app") == 0
    assert emulator.display_id("com.example.second", 7) == 1
    assert emulator.display_id("com.example.nowhere") is None
    lookups = [(text_of(call.args[1]).decode(), call.args[2]) for call in fake.calls(DISPLAY_ID)]
    assert lookups == [("com.example.app", 0), ("com.example.second", 7), ("com.example.nowhere", 0)]
    # The DLL's result says it all: nothing else is asked.
    assert fake.calls(CAPTURE) == []
    assert fake.calls("vexa_get_display_id") == []


@pytest.mark.parametrize(
    "result, error", [(1, vesperline.RpcFailed), (2, vesperline.NoConnection), (5, vesperline.TimedOut)]
)
def test_display_id_raises_the_lookups_own_failure(fake, emulator, result, error):
    fake.fail(DISPLAY_ID, result)
    with pytest.raises(error) as raised:
        emulator.display_id("com.example.app")
    assert (raised.value.code, raised.value.function) == (result, DISPLAY_ID)
    assert fake.calls(CAPTURE) == []


@pytest.mark.parametrize(
    "package, index, error",
    [
        ("com.example.app", -1, vesperline.InvalidArgument),  # the DLL would answer 0, the main display
        ("com.example\0app", 0, vesperline.InvalidArgument),  # the DLL would read it cut short
        (b"com.example.app", 0, TypeError),
        ("com.example.app", 2**31, vesperline.InvalidArgument),
    ],
)
def test_display_id_refuses_what_the_dll_would_misread(fake, emulator, package, index, error):
    with pytest.raises(error):
        emulator.display_id(package, index)
    assert fake.calls(DISPLAY_ID) == []


# --- Result codes to exceptions -----------------------------------------------

CALLS = [
    (CAPTURE, lambda e: e.capture()),
    (TOUCH_DOWN, lambda e: e.touch_down(1, 2)),
    (TOUCH_UP, lambda e: e.touch_up()),
    (FINGER_UP, lambda e: e.finger_up(1)),
    (KEY_DOWN, lambda e: e.key_down(1)),
    (KEY_UP, lambda e: e.key_up(1)),
    (TEXT, lambda e: e.text("x")),
]
CODES = [
    (1, vesperline.RpcFailed, "RESULT_RPC_FAILED"),
    (2, vesperline.NoConnection, "RESULT_NO_CONNECTION"),
    (3, vesperline.InvalidArgument, "RESULT_INVALID_ARGUMENT"),
    (4, vesperline.Rejected, "RESULT_REJECTED"),
    (5, vesperline.TimedOut, "RESULT_TIMED_OUT"),
    (9, vesperline.Error, "result 9"),
    (-1, vesperline.Error, "result -1"),
]


@pytest.mark.parametrize("function, call", CALLS)
@pytest.mark.parametrize("code, error, name", CODES)
def test_each_result_code_raises_its_exception_with_the_code_and_the_function(fake, emulator, function, call, code, error, name):
    fake.fail(function, code)
    with pytest.raises(error) as raised:
        call(emulator)
    assert type(raised.value) is error
    assert (raised.value.code, raised.value.function) == (code, function)
    assert str(raised.value).startswith(f"{function}: {name}")


@pytest.mark.parametrize("code, error, name", [code for code in CODES if code[0] != 3])
def test_finger_down_raises_each_code_as_the_others(fake, emulator, code, error, name):
    fake.fail(FINGER_DOWN, code)
    with pytest.raises(error) as raised:
        emulator.finger_down(1, 2, 3)
    assert (raised.value.code, raised.value.function) == (code, FINGER_DOWN)


def test_finger_down_raises_no_connection_for_the_dlls_invalid_argument_to_an_unknown_handle(fake, emulator):
    # The DLL answers a handle it does not know with RESULT_INVALID_ARGUMENT
    # here; the package has checked the finger, so it says what happened.
    fake.fail(FINGER_DOWN, 3)
    with pytest.raises(vesperline.NoConnection, match="does not know the connection") as raised:
        emulator.finger_down(1, 2, 3)
    assert raised.value.code == 2


def test_errors_are_exceptions_of_python_kinds_too():
    assert issubclass(vesperline.TimedOut, TimeoutError)
    assert issubclass(vesperline.InvalidArgument, ValueError)
    for error in (vesperline.RpcFailed, vesperline.NoConnection, vesperline.Rejected):
        assert issubclass(error, vesperline.Error) and not issubclass(error, (TimeoutError, ValueError))


@pytest.mark.parametrize(
    "call, function",
    [
        (lambda e: e.key_down(66), "vexa_input_event_key_down"),
        (lambda e: e.tap(1, 2), "vexa_input_event_touch_down"),
        (lambda e: e.capture(), "vexa_capture_display"),
    ],
)
def test_a_failure_carries_the_dlls_reason_and_its_sentence(fake, emulator, call, function):
    fake.fail(function, 4)
    with pytest.raises(vesperline.Rejected) as raised:
        call(emulator)
    assert raised.value.reason == 9  # VEXA_FAILURE_REFUSED, as the test library scripts it
    assert raised.value.detail == "the test library failed it as scripted"
    assert str(raised.value) == f"{function}: RESULT_REJECTED (the test library failed it as scripted)"
