"""The exceptions: one class for each result code of the DLL, under Error."""
from __future__ import annotations

from typing import Dict, Tuple, Type

from ._results import GESTURE_STOPPED, NAMES


class Error(Exception):
    """A call of the DLL failed, or the package refused a request before it.

    ``code`` is the DLL's result code (1 to 5, or another value a DLL gave)
    and ``function`` the DLL function that reported it, such as
    ``"vexa_input_event_touch_down"``. ``str(error)`` says both and what to
    check. ``reason`` is why the DLL failed the call, one of the
    ``VEXA_FAILURE_*`` numbers of vesperline.h (the turn not given, the
    emulator gone, ...), whose sentence is the detail; 0 when the DLL does
    not say or the package refused the call itself.
    """
    code: int
    function: str
    reason: int

    def __init__(self, code: int, function: str, detail: str = "", reason: int = 0) -> None:
        name = RESULT_NAMES.get(code, f"result {code}")
        super().__init__(f"{function}: {name}" + (f" ({detail})" if detail else ""))
        self.code = code
        self.function = function
        self.detail = detail
        self.reason = reason

    def __reduce__(self) -> Tuple[object, ...]:
        return (type(self), (self.code, self.function, self.detail, self.reason))


class RpcFailed(Error):
    """RESULT_RPC_FAILED (1): the remote call failed; the emulator's services
    did not answer (the instance stopped or crashed)."""


class NoConnection(Error):
    """RESULT_NO_CONNECTION (2): no connection: a connect that found no running
    instance, or a call on a connection that is closed."""


class InvalidArgument(Error, ValueError):
    """RESULT_INVALID_ARGUMENT (3): an argument the DLL or the package refuses
    (a finger outside 1 to 10, a number beyond 32 bits, a negative duration).
    Also a ValueError."""


class Rejected(Error):
    """RESULT_REJECTED (4): the instance answered and refused the request."""


class TimedOut(Error, TimeoutError):
    """RESULT_TIMED_OUT (5): the call passed the deadline set with
    ``connect(..., timeout=...)``. Also a TimeoutError."""


class Stopped(Error):
    """Code 100, vexa_play_gesture's VEXA_GESTURE_STOPPED: a gesture whose
    ``stop`` event was set; it released what it had pressed first."""


STOPPED = GESTURE_STOPPED

# The names of the DLL's result codes, as vesperline.h's VEXA_RESULTS gives
# them (and vexa_result_name answers), and of the stopped gesture's.
RESULT_NAMES: Dict[int, str] = {**dict(NAMES), STOPPED: "STOPPED"}

_CLASSES: Dict[int, Type[Error]] = {
    1: RpcFailed,
    2: NoConnection,
    3: InvalidArgument,
    4: Rejected,
    5: TimedOut,
    STOPPED: Stopped,
}

# What to check, by result code, for a failure the DLL reported.
_HINTS: Dict[int, str] = {
    1: "the emulator's services did not answer: is the instance still running?",
    2: "the connection is not open",
    3: "the DLL refused an argument",
    4: "the instance refused the request",
    5: "the call passed its deadline",
    STOPPED: "its stop event was set",
}


def error(code: int, function: str, detail: str = "", reason: int = 0) -> Error:
    """The exception for result `code` of `function`: the subclass of that
    code (Error itself for a code without one), with `detail` or the code's
    own hint."""
    return _CLASSES.get(code, Error)(code, function, detail or _HINTS.get(code, "an unknown result code"), reason)

