"""Single input events of a connection: the touch, fingers, keys and text,
each one call of the DLL, and the release of all that the connection holds."""
from __future__ import annotations

from ._checks import INT32_MAX, Key, finger as _finger, int32, key as _key
from ._errors import Error, InvalidArgument, NoConnection
from ._handle import Handle

TOUCH_DOWN = "vexa_input_event_touch_down"
TOUCH_UP = "vexa_input_event_touch_up"
FINGER_DOWN = "vexa_input_event_finger_touch_down"
FINGER_UP = "vexa_input_event_finger_touch_up"
_KEY_DOWN = "vexa_input_event_key_down"
_KEY_UP = "vexa_input_event_key_up"
_TEXT = "vexa_input_text"
_RELEASE_ALL = "vexa_release_all"
# A call that timed out may still reach the instance.
_TIMED_OUT = 5


class Input(Handle):
    """The single events of a connection."""

    def touch_down(self, x: int, y: int, *, display: int = 0) -> None:
        """Presses the one finger of single touch at (x, y), or moves it there
        when it is down."""
        handle = self._live(TOUCH_DOWN)
        result = self._library.input_event_touch_down(
            handle, int32(display, "display", TOUCH_DOWN), int32(x, "x", TOUCH_DOWN), int32(y, "y", TOUCH_DOWN)
        )
        if result:
            raise self._library.failure(result, TOUCH_DOWN)

    def touch_up(self, *, display: int = 0) -> None:
        handle = self._live(TOUCH_UP)
        result = self._library.input_event_touch_up(handle, int32(display, "display", TOUCH_UP))
        if result:
            raise self._library.failure(result, TOUCH_UP)

    def finger_down(self, finger: int, x: int, y: int, *, display: int = 0) -> None:
        """Presses finger `finger` (1 to 10) at (x, y), or moves it there."""
        handle = self._live(FINGER_DOWN)
        result = self._library.input_event_finger_touch_down(
            handle,
            int32(display, "display", FINGER_DOWN),
            _finger(finger, FINGER_DOWN),
            int32(x, "x", FINGER_DOWN),
            int32(y, "y", FINGER_DOWN),
        )
        if result:
            raise self._finger_down_error(result)

    def finger_up(self, finger: int, *, display: int = 0) -> None:
        handle = self._live(FINGER_UP)
        result = self._library.input_event_finger_touch_up(
            handle, int32(display, "display", FINGER_UP), _finger(finger, FINGER_UP)
        )
        if result:
            raise self._library.failure(result, FINGER_UP)

    def key_down(self, key_code: Key, *, display: int = 0) -> None:
        """A key down: an Android key code, or its name in KEYS ("enter", "KEYCODE_ENTER")."""
        handle = self._live(_KEY_DOWN)
        result = self._library.input_event_key_down(
            handle, int32(display, "display", _KEY_DOWN), _key(key_code, _KEY_DOWN)
        )
        if result:
            raise self._library.failure(result, _KEY_DOWN)

    def key_up(self, key_code: Key, *, display: int = 0) -> None:
        handle = self._live(_KEY_UP)
        result = self._library.input_event_key_up(handle, int32(display, "display", _KEY_UP), _key(key_code, _KEY_UP))
        if result:
            raise self._library.failure(result, _KEY_UP)

    def key_press(self, key_code: Key, *, display: int = 0) -> None:
        """A key down and its key up."""
        handle = self._live(_KEY_DOWN)
        display = int32(display, "display", _KEY_DOWN)
        key_code = _key(key_code, _KEY_DOWN)
        pressed = released = False
        try:
            pressed = True
            result = self._library.input_event_key_down(handle, display, key_code)
            if result:
                # One that timed out may still arrive; one refused did not happen.
                pressed = result == _TIMED_OUT
                raise self._library.failure(result, _KEY_DOWN)
            # A release that fails or is interrupted is not sent again.
            released = True
            result = self._library.input_event_key_up(handle, display, key_code)
        except BaseException:
            # The failure that led here is what the caller gets.
            if pressed and not released:
                self._library.input_event_key_up(handle, display, key_code)
            raise
        if result:
            raise self._library.failure(result, _KEY_UP)

    def text(self, text: str) -> None:
        """Sends `text` as its UTF-8 bytes."""
        handle = self._live(_TEXT)
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        data = text.encode("utf-8")
        if len(data) > INT32_MAX:
            raise InvalidArgument(3, _TEXT, "the text is longer than one call can send")
        result = self._library.input_text(handle, len(data), data)
        if result:
            raise self._library.failure(result, _TEXT)

    def release_all(self) -> None:
        """Releases everything this connection pressed and has not released:
        the touch, fingers and keys, on every display, in the order pressed,
        each release tried; raises the first failure. The DLL keeps the
        record, for this connection alone."""
        handle = self._live(_RELEASE_ALL)
        if self._library.release_all is None:
            raise InvalidArgument(3, _RELEASE_ALL, f"{self._library.path} has no vexa_release_all")
        result = self._library.release_all(handle)
        if result:
            raise self._library.failure(result, _RELEASE_ALL)

    def _finger_down_error(self, result: int) -> Error:
        # The package has checked the finger, so RESULT_INVALID_ARGUMENT here is
        # the DLL's answer to a handle it does not know.
        if result == 3:
            return NoConnection(
                2, FINGER_DOWN, "the DLL does not know the connection (it answers RESULT_INVALID_ARGUMENT for that here)"
            )
        return self._library.failure(result, FINGER_DOWN)
