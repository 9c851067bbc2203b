"""A connection's handle of its own (vexa_open) and the deadline of its
calls: opening, closing once, and the default deadline of connections made
later."""
from __future__ import annotations

import contextlib
import signal
import threading
import warnings
from typing import Callable, Iterator, List, Optional

from . import _library
from ._checks import Duration, PathLike as _PathLike, int32, milliseconds, path_text
from ._diagnosis import connect_failure
from ._errors import InvalidArgument, NoConnection, error
from ._library import Library

_OPEN = "vexa_open"
_SET_TIMEOUT = "vexa_set_call_timeout"

# The deadline that set_default_timeout gave connections made afterwards.
_default_timeout_ms = 0


def set_default_timeout(timeout: Optional[Duration]) -> None:
    """The deadline of the calls on connections made from now on (seconds or
    a timedelta; None for none, as the DLL starts): past it a call raises
    TimedOut. Needs a DLL with a call deadline."""
    global _default_timeout_ms
    library = _library.default()
    ms = 0 if timeout is None else milliseconds(timeout, _SET_TIMEOUT)
    _set_timeout(_deadline_setter(library), 0, ms)
    _default_timeout_ms = ms


def _deadline_setter(library: Library) -> Callable[..., int]:
    if library.set_call_timeout is None:
        raise InvalidArgument(
            3,
            _SET_TIMEOUT,
            f"{library.path} has no call deadline (it lacks vexa_set_call_timeout):"
            " connect without a timeout, or use a vesperline DLL that has one",
        )
    return library.set_call_timeout


def _set_timeout(set_call_timeout: Callable[..., int], handle: int, ms: int) -> None:
    result = set_call_timeout(handle, ms)
    if result:
        raise error(result, _SET_TIMEOUT)


@contextlib.contextmanager
def _interrupt_after() -> Iterator[None]:
    """Holds Ctrl-C back until the block has ended, on the main thread under
    Python's own SIGINT handler: a KeyboardInterrupt raised as a call returns
    would lose what it returned (a handle to disconnect). A call of the DLL
    cannot be cut short anyway, so the interrupt comes as late as it would."""
    if threading.current_thread() is not threading.main_thread() or (
        signal.getsignal(signal.SIGINT) is not signal.default_int_handler
    ):
        yield
        return
    interrupted: List[int] = []
    signal.signal(signal.SIGINT, lambda number, _frame: interrupted.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if interrupted:
            raise KeyboardInterrupt


class Handle:
    """A handle of the DLL's own for this connection alone (vexa_open), which
    its close ends alone; a context manager. The parts of Connection call the
    DLL through `_library` with the handle `_live` gives."""

    install_dir: str
    index: int
    _library: Library

    def __init__(self, install_dir: _PathLike, index: int = 0, *, timeout: Optional[Duration] = None) -> None:
        self._handle = 0
        self._lock = threading.Lock()
        self.install_dir = path_text(install_dir, _OPEN)
        self.index = int32(index, "index", _OPEN)
        library = _library.default()
        ms = None if timeout is None else milliseconds(timeout, _SET_TIMEOUT)
        set_call_timeout = None if ms is None else _deadline_setter(library)
        self._library = library
        # The deadline of the connection's calls, in ms (0: none).
        self._timeout_ms = _default_timeout_ms if ms is None else ms
        try:
            with _interrupt_after():
                self._handle = handle = library.open(self.install_dir, self.index)
        except BaseException:
            self.close()
            raise
        if not handle:
            raise NoConnection(
                2,
                _OPEN,
                f"cannot connect to instance {self.index} of {self.install_dir}: "
                + connect_failure(library, self.install_dir, self.index, self._timeout_ms),
            )
        if set_call_timeout is not None and ms is not None:
            try:
                _set_timeout(set_call_timeout, handle, ms)
            except BaseException:
                self.close()
                raise

    @property
    def handle(self) -> int:
        """The DLL's connection handle; 0 once closed."""
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._handle

    def close(self) -> None:
        """Disconnects. Harmless on a closed connection."""
        with self._lock:
            handle, self._handle = self._handle, 0
        if handle:
            self._library.disconnect(handle)

    def __del__(self) -> None:
        if getattr(self, "_handle", 0):
            warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
            self.close()

    def _live(self, function: str) -> int:
        handle = self._handle
        if handle:
            return handle
        raise NoConnection(2, function, "the connection is closed")
