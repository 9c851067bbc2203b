"""Why a connect failed, in a sentence: the step that the DLL's
vexa_explain_connect finds failing, with the path or name it involves."""
from __future__ import annotations

import ntpath
from ctypes import byref

from ._library import ConnectCheck, Library

# The steps of vexa_connect_check.step and the reasons of VEXA_CONNECT_NO_NAME.
_NO_VMS_FOLDER, _NO_FOLDER, _NO_CONFIG, _NO_NAME, _NO_RENDERER, _NO_SHELL, _SECTION_HELD = range(1, 8)
_NAME_UNFINISHED_LINE, _NAME_NOT_GINSTANCE = 2, 3


def connect_failure(library: Library, path: str, index: int, timeout_ms: int) -> str:
    """Why a connect to instance `index` of `path` failed: the step that
    vexa_explain_connect finds failing, or what to check when the DLL cannot
    tell."""
    check = ConnectCheck()
    if library.explain_connect is None or library.explain_connect(path, index, timeout_ms, byref(check)) != 0:
        return (
            f"check that this is the emulator's install folder, that it has instance {index} (a folder under vms"
            " holding its .vexa file), and that the emulator is running it"
        )
    where, name = check.path, check.name.decode("utf-8", "replace")
    if check.step == _NO_VMS_FOLDER:
        if ntpath.basename(path.rstrip("\\/")).lower() == "vms":
            return f"{path} is the vms folder itself; pass the install directory that holds it"
        return f"no vms folder in {path}: it is not an emulator install directory"
    if check.step == _NO_FOLDER:
        return f"no folder for instance {index} under {where} (none of its folders ends in -{index})"
    if check.step == _NO_CONFIG:
        return f"the instance folder has no readable configuration file {where}"
    if check.step == _NO_NAME:
        if check.reason == _NAME_UNFINISHED_LINE:
            return (
                f'{where}: the line with "instance_name" has no line feed at its end, and only complete lines'
                " are read; end the file with a line feed"
            )
        if check.reason == _NAME_NOT_GINSTANCE:
            return (
                f'{where}: the first line with "instance_name" has no value starting "ginstance" (that line'
                " decides; later lines are not read)"
            )
        return f'{where}: no line holds "instance_name", so it names no instance'
    instance = f"instance {index} ({where}, named {name})"
    if check.step == _NO_RENDERER:
        return f"{instance} does not answer: its services are not running; start the emulator and try again"
    if check.step == _NO_SHELL:
        return (
            f"{instance} does not answer in full: its renderer answers, its shell does not;"
            " start the emulator and try again"
        )
    if check.step == _SECTION_HELD:
        return (
            f'another process holds its frame section "{name}" at {check.section_bytes} bytes, made before the'
            f" display grew to {check.display_width}x{check.display_height} ({check.needed_bytes} bytes); end that"
            " process's connection and connect again"
        )
    return f"{instance} answers now, but the connect failed; try again"
