"""Fixtures of the Python package's tests: the test library, a Linux stand-in
for the DLL (fake_vesperline.c) that records every call with its time,
loaded as the package's DLL.

`make python-test` builds the test library, lays the package out and runs
these tests; VESPERLINE_TEST_LIBRARIES names the folder that holds
fake_vesperline.so and fake_vesperline_no_timeout.so (built without
vexa_set_call_timeout)."""
import ctypes
import os
from typing import List, NamedTuple, Tuple, Union

import pytest

from vesperline import _library

FOLDER = os.environ.get("VESPERLINE_TEST_LIBRARIES", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The actions of fake_script.
FAIL, DELAY, INTERRUPT, WAIT_FOR_ANOTHER_CALL = 1, 2, 3, 4


class Call(NamedTuple):
    time_ns: int
    function: str
    args: Tuple[Union[int, str], ...]


def _value(text: str) -> Union[int, str]:
    try:
        return int(text)
    except ValueError:
        return text


def text(field: str) -> bytes:
    """The bytes of a text argument as the test library records it: "x" and
    hexadecimal digits."""
    assert field.startswith("x"), field
    return bytes.fromhex(field[1:])


class Fake:
    """The test library: its steering functions and its record of calls."""

    def __init__(self, name: str) -> None:
        self.path = os.path.join(FOLDER, name)
        if not os.path.isfile(self.path):
            pytest.exit(f"no test library at {self.path}: run the tests with make python-test", returncode=2)
        self.dll = ctypes.CDLL(self.path)
        self.dll.fake_script.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]
        self.dll.fake_set_display.argtypes = [ctypes.c_int32, ctypes.c_int32]
        self.dll.fake_set_rotation.argtypes = [ctypes.c_float]
        self.dll.fake_log.argtypes = [ctypes.c_char_p, ctypes.c_int32]
        self.dll.fake_record.argtypes = [ctypes.c_int32]
        self.dll.fake_change.argtypes = [ctypes.c_int32] * 5
        self.dll.fake_wait.argtypes = [ctypes.c_int32] * 3
        self.dll.fake_connected.restype = ctypes.c_int32

    def reset(self) -> None:
        self.dll.fake_reset()

    def display(self, width: int, height: int) -> None:
        """The display's size from the next capture on."""
        self.dll.fake_set_display(width, height)

    def rotation(self, degrees: float) -> None:
        """The display's rotation from now on."""
        self.dll.fake_set_rotation(degrees)

    def change(self, changed: int, box: tuple = (0, 0, 0, 0)) -> None:
        """What change reports say from now on (info.changed and its box)."""
        self.dll.fake_change(changed, *box)

    def wait(self, outcome: int = 0, elapsed_ms: int = 0, captures: int = 0) -> None:
        """How waits end from now on (0: as their `until` asks; 1 capture)."""
        self.dll.fake_wait(outcome, elapsed_ms, captures)

    def explain(
        self, step: int, reason: int = 0, path: str = "", name: str = "", section_bytes: int = 0, needed_bytes: int = 0
    ) -> None:
        """What vexa_explain_connect answers from now on (its check's fields)."""
        self.dll.fake_explain.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_wchar_p, ctypes.c_char_p]
        self.dll.fake_explain.argtypes += [ctypes.c_uint32, ctypes.c_uint32]
        self.dll.fake_explain(step, reason, path, name.encode(), section_bytes, needed_bytes)

    def find(self, found: int, count: int = 0, best: tuple = (0, 0, 0, 0), score: float = 0.0) -> None:
        """What image searches answer from now on: found, the matches' count
        and the best place (x, y, width, height) with its score."""
        self.dll.fake_find.argtypes = [ctypes.c_int32] * 6 + [ctypes.c_double]
        self.dll.fake_find(found, count, *best, score)

    def script(self, function: str, action: int, value: int = 0, nth: int = 1) -> None:
        self.dll.fake_script(function.encode(), nth, action, value)

    def fail(self, function: str, result: int, nth: int = 1) -> None:
        """Call `nth` from now (1: the next) of `function` answers `result`."""
        self.script(function, FAIL, result, nth)

    def calls(self, *functions: str) -> List[Call]:
        """The calls recorded since the reset, of `functions` alone when named."""
        size = self.dll.fake_log(None, 0)
        text = ctypes.create_string_buffer(size + 1)
        self.dll.fake_log(text, size + 1)
        calls = []
        for line in text.value.decode().splitlines():
            time_ns, function, *args = line.split(" ")
            if not functions or function in functions:
                calls.append(Call(int(time_ns), function, tuple(_value(a) for a in args)))
        return calls

    def names(self) -> List[str]:
        return [call.function for call in self.calls()]


FAKES = {}


def _fake(name: str) -> Fake:
    if name not in FAKES:
        FAKES[name] = Fake(name)
    return FAKES[name]


def _use(fake: Fake, monkeypatch: pytest.MonkeyPatch) -> Fake:
    fake.reset()
    library = _library.Library(fake.path)
    monkeypatch.setattr(_library, "_default", library)
    monkeypatch.delenv(_library.ENVIRONMENT_VARIABLE, raising=False)
    fake.library = library
    return fake


def _check_closed(fake: Fake) -> None:
    left = fake.dll.fake_connected()
    assert not left, f"{left} connection(s) left open"


@pytest.fixture
def fake(monkeypatch: pytest.MonkeyPatch) -> Fake:
    """The test library as the package's DLL, its record empty; every
    connection made must be closed by the end of the test."""
    used = _use(_fake("fake_vesperline.so"), monkeypatch)
    yield used
    _check_closed(used)


@pytest.fixture
def old_fake(monkeypatch: pytest.MonkeyPatch) -> Fake:
    """The test library without vexa_set_call_timeout and what came after it
    (region captures, image search, the geometry), as a DLL of before them."""
    used = _use(_fake("fake_vesperline_no_timeout.so"), monkeypatch)
    yield used
    _check_closed(used)


@pytest.fixture
def emulator(fake: Fake):
    """A connection to instance 0 of C:\\Emulator over the test library."""
    import vesperline

    with vesperline.connect(r"C:\Emulator") as connection:
        yield connection
