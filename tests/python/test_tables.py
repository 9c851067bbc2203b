"""What the package shares with the DLL's header and the build: the pixel
formats and the result codes of vesperline.h's tables, and the C++ header's
version, which is the package's."""
import os
import re

import pytest

import vesperline
from conftest import ROOT


def header(name):
    return open(os.path.join(ROOT, "include", name), encoding="utf-8").read()


def test_the_formats_are_those_of_the_c_headers_table():
    table = {
        name.lower(): (int(code), int(size))
        for name, code, size in re.findall(r"^#define VEXA_FORMAT_(\w+) (\d+)\s*/\* (\d) byte", header("vesperline.h"), re.M)
    }
    assert table == vesperline.FORMATS


def test_the_result_names_are_those_of_the_c_headers_table():
    text = header("vesperline.h")
    codes = dict(re.findall(r"^#define (RESULT_\w+) (\d+)$", text, re.M))
    listed = re.search(r"^#define VEXA_RESULTS\(X\)((?:.*\\\n)*.*)$", text, re.M).group(1)
    names = re.findall(r"X\((\w+)\)", listed)
    assert names == sorted(codes, key=lambda name: int(codes[name])), "every code, in order"
    of_the_dll = {code: name for code, name in vesperline._errors.RESULT_NAMES.items() if name != "STOPPED"}
    assert {int(codes[name]): name for name in names} == of_the_dll


def test_the_key_names_are_the_cpp_headers_table_in_its_order():
    text = header(os.path.join("vesperline", "keys.hpp"))
    constants = dict(re.findall(r"^inline constexpr int32_t (\w+) = (\d+);", text, re.M))
    table = re.search(r"^inline constexpr Name names\[\] = \{$(.*?)^\};$", text, re.M | re.S).group(1)
    rows = [(name, int(constants[constant])) for name, constant in re.findall(r'\{"(\w+)", (\w+)\}', table)]
    assert list(vesperline.KEYS.items()) == rows
    assert (vesperline.KEYS["enter"], vesperline.KEYS["KEYCODE_ENTER"], vesperline.KEYS["z"]) == (66, 66, 54)
    with pytest.raises(TypeError):
        vesperline.KEYS["enter"] = 1  # the table is read-only


def test_the_cpp_headers_version_is_the_projects():
    project = re.search(r"^project\(vesperline VERSION ([0-9.]+)", open(os.path.join(ROOT, "CMakeLists.txt")).read(), re.M)
    text = header(os.path.join("vesperline", "version.hpp"))
    major, minor, patch = project.group(1).split(".")
    assert re.search(r'^#define VESPERLINE_HEADER_VERSION "%s"$' % re.escape(project.group(1)), text, re.M)
    for part, value in (("MAJOR", major), ("MINOR", minor), ("PATCH", patch)):
        assert re.search(r"^#define VESPERLINE_HEADER_VERSION_%s %s$" % (part, value), text, re.M), part
    # Every part of the header, and its forward declarations, opens that version's namespace alone.
    parts = ["vesperline_fwd.hpp"] + [os.path.join("vesperline", name)
                                      for name in os.listdir(os.path.join(ROOT, "include", "vesperline"))]
    for part in parts:
        opened = set(re.findall(r"^inline namespace (\w+) \{$", header(part), re.M))
        assert opened == (set() if part.endswith("version.hpp") else {"v%s_%s" % (major, minor)}), part


@pytest.mark.parametrize("call", [
    lambda e: e.tap(True, 2),
    lambda e: e.key_press(False),
    lambda e: e.capture(region=(0, 0, True, 1)),
    lambda e: e.long_press(1, 2, True),
])
def test_a_bool_is_no_number(fake, emulator, call):
    with pytest.raises(TypeError, match="bool"):
        call(emulator)
