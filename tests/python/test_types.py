"""The package's type hints: mypy --strict finds nothing, for Python 3.8 (the
oldest the package supports) and for this one, and a typed caller of the
README's kind checks against them through py.typed."""
import os
import subprocess
import sys

import pytest

import vesperline

PACKAGE = os.path.dirname(vesperline.__file__)
CALLER = '''
from typing import Optional

import vesperline

def run(install: str) -> Optional[int]:
    with vesperline.connect(install, index=0, timeout=2.5) as emulator:
        frame: vesperline.Frame = emulator.capture()
        emulator.capture(into=frame)
        red: int = frame.pixel(0, 0).red
        emulator.swipe((0, 0), (10, red), duration=0.3)
        return emulator.display_id("com.example.app")
'''


@pytest.mark.parametrize("version", ["3.8", f"{sys.version_info.major}.{sys.version_info.minor}"])
def test_mypy_strict_finds_nothing(tmp_path, version):
    caller = tmp_path / "caller.py"
    caller.write_text(CALLER)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version", version, "--cache-dir", str(tmp_path / "cache"),
         PACKAGE, str(caller)],
        cwd=os.path.dirname(PACKAGE), capture_output=True, text=True, timeout=110)
    assert done.returncode == 0, done.stdout + done.stderr
