"""Loading the DLL: which file, and what each failure to load says to do."""
import ctypes
import ctypes.util
import os
import logging
import re

import pytest

import vesperline
from vesperline import _library
from conftest import ROOT

VARIABLE = "VESPERLINE_DLL"


def folder_with(tmp_path, *names):
    for name in names:
        (tmp_path / name).write_bytes(b"MZ")
    return str(tmp_path)


def test_the_package_loads_the_dll_of_its_bitness_from_its_own_folder(tmp_path):
    for bits in (32, 64):
        folder = folder_with(tmp_path, "vesperline_32.dll", "vesperline_64.dll")
        assert _library.find({}, "win32", bits, folder) == os.path.join(folder, f"vesperline_{bits}.dll")


def test_the_variable_names_another_dll_by_its_full_path(tmp_path, monkeypatch):
    folder_with(tmp_path, "mine.dll")
    monkeypatch.chdir(tmp_path)
    for system in ("win32", "linux"):
        assert _library.find({VARIABLE: "mine.dll"}, system, 64, "/nowhere") == str(tmp_path / "mine.dll")


@pytest.mark.parametrize(
    "environ, system, bits, present, says",
    [
        ({}, "linux", 64, ["vesperline_64.dll"],
         ["vesperline drives emulator instances on Windows; this is", VARIABLE]),
        ({}, "win32", 64, [], ["has no vesperline_64.dll", "py3-none-win_amd64.whl", "64-bit", VARIABLE]),
        ({}, "win32", 32, [], ["has no vesperline_32.dll", "py3-none-win32.whl", "32-bit"]),
        ({}, "win32", 64, ["vesperline_32.dll"],
         ["holds vesperline_32.dll, for a 32-bit Python", "this Python is 64-bit", "py3-none-win_amd64.whl"]),
        ({}, "win32", 32, ["vesperline_64.dll"],
         ["holds vesperline_64.dll, for a 64-bit Python", "this Python is 32-bit", "py3-none-win32.whl"]),
        ({VARIABLE: "/no/such/vesperline_64.dll"}, "win32", 64, ["vesperline_64.dll"],
         [f"{VARIABLE} names /no/such/vesperline_64.dll, which is no file", "unset it"]),
    ],
)
def test_a_dll_that_cannot_be_found_says_what_to_do(tmp_path, environ, system, bits, present, says):
    with pytest.raises(vesperline.LoadError) as raised:
        _library.find(environ, system, bits, folder_with(tmp_path, *present))
    for words in says:
        assert words in str(raised.value)
    assert isinstance(raised.value, OSError)


def test_a_file_that_is_no_library_says_so(tmp_path):
    path = folder_with(tmp_path, "vesperline_64.dll") + "/vesperline_64.dll"
    with pytest.raises(vesperline.LoadError, match=f"cannot load {path}: .*; set {VARIABLE} to a vesperline_64.dll"):
        _library.Library(path, 64)


def test_a_dll_of_the_other_bitness_is_explained(tmp_path, monkeypatch):
    class NotAWin32Application(OSError):
        winerror = 193

    def refuse(path):
        raise NotAWin32Application(8, "%1 is not a valid Win32 application")

    monkeypatch.setattr(_library.ctypes, "CDLL", refuse)
    with pytest.raises(vesperline.LoadError) as raised:
        _library.Library(r"C:\other\vesperline_64.dll", 32)
    message = str(raised.value)
    assert "WinError 193" in message and "the other bitness" in message
    assert "a 32-bit Python loads vesperline_32.dll only" in message
    assert isinstance(raised.value.__cause__, NotAWin32Application)


def test_a_library_without_the_functions_is_no_vesperline_dll():
    libc = ctypes.util.find_library("c")
    with pytest.raises(vesperline.LoadError, match="has no function vexa_capture_display: it is no vesperline DLL"):
        _library.Library(libc, 64)


class Without:
    """A loaded library with one of its functions taken out."""

    def __init__(self, library, name):
        self._library, self._name = library, name

    def __getattr__(self, name):
        if name == self._name:
            raise AttributeError(name)
        return getattr(self._library, name)


def test_a_dll_without_vexa_open_is_refused_at_load_naming_it_and_what_is_missing(fake, monkeypatch):
    real = ctypes.CDLL
    monkeypatch.setattr(_library.ctypes, "CDLL", lambda path: Without(real(path), "vexa_open"))
    with pytest.raises(vesperline.LoadError) as raised:
        _library.Library(fake.path, 64)
    message = str(raised.value)
    assert message.startswith(f"{fake.path} has no function vexa_open:")
    assert "older than this package" in message and "vesperline_64.dll" in message
    monkeypatch.setattr(_library, "_default", None)
    monkeypatch.setattr(_library, "find", lambda: fake.path)
    with pytest.raises(vesperline.LoadError, match="has no function vexa_open"):
        vesperline.connect(r"C:\Emulator")
    assert fake.calls() == [], "nothing was called"


def test_a_dll_without_the_call_deadline_loads_without_it(old_fake, fake):
    assert _library.Library(old_fake.path).set_call_timeout is None
    assert _library.Library(fake.path).set_call_timeout is not None


def test_connect_raises_the_load_error_and_loads_once_the_cause_is_gone(fake, monkeypatch):
    def nowhere():
        raise vesperline.LoadError("no DLL here")

    monkeypatch.setattr(_library, "_default", None)
    monkeypatch.setattr(_library, "find", nowhere)
    with pytest.raises(vesperline.LoadError, match="no DLL here"):
        vesperline.connect(r"C:\Emulator")
    monkeypatch.setattr(_library, "find", lambda: fake.path)
    with vesperline.connect(r"C:\Emulator") as emulator:
        emulator.tap(1, 2)
    assert _library._default.path == fake.path


C_TYPES = {
    "int32_t": ctypes.c_int32,
    "int32_t *": ctypes.POINTER(ctypes.c_int32),
    "float *": ctypes.POINTER(ctypes.c_float),
    "const wchar_t *": ctypes.c_wchar_p,
    "const char *": ctypes.c_char_p,
    # A buffer the DLL writes text into: ctypes passes create_string_buffer() as c_char_p.
    "char *": ctypes.c_char_p,
    "void *": ctypes.c_void_p,
    "void": None,
    "const vexa_region *": ctypes.POINTER(_library.Region),
    "vexa_region_info *": ctypes.POINTER(_library.RegionInfo),
    "vexa_wait *": ctypes.POINTER(_library.Wait),
    "vexa_line_callback": ctypes.c_void_p,
    "vexa_instance *": ctypes.POINTER(_library.InstanceEntry),
    "vexa_connect_check *": ctypes.POINTER(_library.ConnectCheck),
    "const vexa_connect_check *": ctypes.POINTER(_library.ConnectCheck),
    "const vexa_step *": ctypes.POINTER(_library.Step),
    "const volatile int32_t *": ctypes.POINTER(ctypes.c_int32),
    "vexa_gesture_info *": ctypes.POINTER(_library.GestureInfo),
    "const vexa_search *": ctypes.POINTER(_library.Search),
    "vexa_found *": ctypes.POINTER(_library.Found),
}


def test_the_gesture_structs_have_the_headers_layout():
    # An int64_t leads each, so both bitnesses lay them out alike.
    assert ctypes.sizeof(_library.Step) == 24
    assert ctypes.sizeof(_library.GestureInfo) == 48
    assert _library.GestureInfo.elapsed_us.offset == 32


def test_the_signatures_are_those_of_the_public_header():
    header = open(os.path.join(ROOT, "include", "vesperline.h")).read()
    declared = {}
    for result, name, parameters in re.findall(r"^(int32_t|void|const char \*)\s*__cdecl\s+vexa_(\w+)\(([^)]*)\);", header, re.M | re.S):
        types = [re.sub(r"\s*\w+$", "", p.strip()).replace("*", " *").replace("  ", " ") for p in parameters.split(",")]
        declared[name] = ([C_TYPES[t] for t in types], C_TYPES[result])
    assert set(_library.SIGNATURES) <= set(declared), "the eleven are in the header"
    assert set(declared) <= set(_library.SIGNATURES) | set(_library.OPTIONAL_SIGNATURES), "the package knows every export"
    for name, (argtypes, restype) in declared.items():
        expected = {**_library.SIGNATURES, **_library.OPTIONAL_SIGNATURES}[name]
        assert (argtypes, restype) == (list(expected[0]), expected[1]), name


@pytest.mark.parametrize("name, structure", [("vexa_region", _library.Region), ("vexa_region_info", _library.RegionInfo), ("vexa_wait", _library.Wait)])
def test_the_structures_are_those_of_the_public_header(name, structure):
    header = open(os.path.join(ROOT, "include", "vesperline.h")).read()
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), header, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    fields = [field.strip() for declaration in body.split(";") if declaration.strip()
              for field in declaration.replace("int32_t", "", 1).split(",")]
    assert [field for field, _ in structure._fields_] == fields
    assert all(kind is ctypes.c_int32 for _, kind in structure._fields_)



def test_the_dlls_own_lines_go_to_the_vesperline_logger(fake, caplog):
    _library.Library(fake.path)
    caplog.set_level(logging.INFO, logger="vesperline")
    fake.dll.fake_print_line.argtypes = [ctypes.c_int32, ctypes.c_char_p]
    fake.dll.fake_print_line(2, b"vexa_capture_display rpc error: 1726")
    fake.dll.fake_print_line(1, "vexa_connect instance_name: ginstance\u00e9".encode())
    assert [(record.levelname, record.getMessage()) for record in caplog.records if record.name == "vesperline"] == [
        ("WARNING", "vexa_capture_display rpc error: 1726"),
        ("INFO", "vexa_connect instance_name: ginstance\u00e9"),
    ]
