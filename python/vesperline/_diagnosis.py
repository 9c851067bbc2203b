"""Why a connect failed, in a sentence: the DLL's own, for the step that its
vexa_explain_connect finds failing."""
from __future__ import annotations

from ctypes import byref, create_string_buffer

from ._library import CONNECT_TEXT_BYTES, ConnectCheck, Library


def connect_failure(library: Library, path: str, index: int, timeout_ms: int) -> str:
    """Why a connect to instance `index` of `path` failed, as the DLL tells
    it, or what to check when the DLL cannot tell."""
    check = ConnectCheck()
    text = create_string_buffer(CONNECT_TEXT_BYTES)
    if (
        library.explain_connect is None
        or library.connect_failure_text is None
        or library.explain_connect(path, index, timeout_ms, byref(check)) != 0
        or library.connect_failure_text(path, index, byref(check), text, len(text)) != 0
    ):
        return (
            f"check that this is the emulator's install folder, that it has instance {index} (a folder under vms"
            " holding its .vexa file), and that the emulator is running it"
        )
    return text.value.decode("utf-8", "replace")
