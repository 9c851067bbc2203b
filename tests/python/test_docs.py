"""The README's Python example and the ctypes recipe of docs/python.md, run
as written against the test library (named by VESPERLINE_DLL, as a user
would name another DLL), with NumPy and on a Python without it."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import FOLDER, ROOT
from test_frames import read_png

TIMEOUT = 60
LIBRARY = os.path.join(FOLDER, "fake_vesperline.so")


def python_blocks(path, section):
    """The ```python blocks of the section of `path` whose heading is `section`."""
    text = open(os.path.join(ROOT, path), encoding="utf-8").read()
    found = re.search(r"^## " + re.escape(section) + r"\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert found, f"{path} has no section {section!r}"
    return re.findall(r"^```python\n(.*?)^```", found.group(1), re.M | re.S)


def run(script, folder, numpy=True):
    """Runs `script` in `folder` with this Python: with its site packages
    (NumPy among them), or without any (-S), as a Python without NumPy."""
    path = os.path.join(folder, "example.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(script)
    environment = dict(os.environ, VESPERLINE_DLL=LIBRARY)
    flags = [] if numpy else ["-S"]
    return subprocess.run([sys.executable, *flags, path], cwd=folder, env=environment, capture_output=True,
                          text=True, timeout=TIMEOUT)


def numpy_is_there(numpy):
    flags = [] if numpy else ["-S"]
    return subprocess.run([sys.executable, *flags, "-c", "import numpy"], capture_output=True,
                          timeout=TIMEOUT).returncode == 0


README_OUTPUT = ("frame 4 x 3, top left pixel: Pixel(red=2, green=0, blue=0, alpha=255)\n"
                 "display of com.example.app: 0\n")


@pytest.mark.parametrize("numpy", [True, False], ids=["with NumPy", "without NumPy"])
def test_the_readme_python_example_runs_as_written(tmp_path, numpy):
    assert numpy_is_there(numpy) == numpy, "the test's premise: NumPy there, or not"
    example = python_blocks("README.md", "A start in Python")[0]
    done = run(example, tmp_path, numpy)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == README_OUTPUT
    assert read_png(tmp_path / "screen.png")[:2] == (4, 3)


def test_the_readme_python_example_says_why_the_dll_cannot_load(tmp_path):
    example = python_blocks("README.md", "A start in Python")[0]
    path = tmp_path / "example.py"
    path.write_text(example, encoding="utf-8")
    missing = str(tmp_path / "no-such-vesperline.dll")
    done = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=dict(os.environ, VESPERLINE_DLL=missing),
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 1
    assert done.stderr.startswith(f"vesperline: VESPERLINE_DLL names {missing}") and "Traceback" not in done.stderr
    assert done.stdout == ""


def test_the_readmes_numpy_lines_run_after_the_example(tmp_path):
    example, with_numpy = python_blocks("README.md", "A start in Python")[:2]
    done = run(example + with_numpy + "print(pixels.shape, rgb[0, 0].tolist())\n", tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == README_OUTPUT + "(3, 4, 4) [2, 0, 0]\n"


def test_the_ctypes_recipe_runs_as_written_without_numpy(tmp_path):
    (recipe,) = python_blocks("docs/python.md", "Without the package: the DLL over ctypes")
    package = tmp_path / "vesperline-package"
    for arch, bits in (("x86", 32), ("x64", 64)):
        (package / arch / "bin").mkdir(parents=True)
        shutil.copy(LIBRARY, package / arch / "bin" / f"vesperline_{bits}.dll")
    script, replaced = re.subn(r"^PACKAGE = .*$", lambda _: f"PACKAGE = {str(package)!r}", recipe, count=1, flags=re.M)
    assert replaced == 1, "the recipe names its package folder as PACKAGE = ..."
    done = run(script, tmp_path, numpy=False)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("frame 4 x 3, top left pixel (red, green, blue): (2, 0, 0)\n"
                           "display of com.example.app: 0\n")


def test_every_python_block_of_the_docs_compiles():
    text = open(os.path.join(ROOT, "docs", "python.md"), encoding="utf-8").read()
    blocks = re.findall(r"^```python\n(.*?)^```", text, re.M | re.S)
    assert len(blocks) >= 3
    for block in blocks:
        compile(block, "docs/python.md", "exec")
