#!/usr/bin/env python3
"""Lays out the Python package for a build, and builds its wheels and sdist.

  build_dist.py stage DIR --version V [--dll PATH]... [--readme PATH]
      DIR becomes a buildable project: pyproject.toml, the readme as
      README.md, and vesperline/ with its version and the DLLs given. The
      tests import the package from such a folder.
  build_dist.py dist OUT --version V --dll32 PATH --dll64 PATH --readme PATH
      Builds into OUT vesperline-V-py3-none-win32.whl (with vesperline_32.dll
      alone), vesperline-V-py3-none-win_amd64.whl (vesperline_64.dll) and the
      sdist vesperline-V.tar.gz (both DLLs, so that a wheel built from it
      serves either bitness).

The version is the project's, which the caller passes (the Makefile reads it
from CMakeLists.txt); it is written into vesperline/_version.py of the
folder laid out, never into the sources; so is vesperline/_keys.py, the key
names of the C++ header's vesperline::key::names, read from the part of
the header that holds the one key table, include/vesperline/keys.hpp. Builds
run with this Python and its installed setuptools, without fetching
anything."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_TIMEOUT = 300
HEADER = os.path.join(HERE, os.pardir, "include", "vesperline", "keys.hpp")
# The wheel's platform tag, by the DLL it carries.
PLATFORMS = {"vesperline_32.dll": "win32", "vesperline_64.dll": "win_amd64"}


def key_names(header_text):
    """The (name, code) rows of vesperline::key::names, in the header's order,
    each constant resolved to its number."""
    body = re.search(r"\nnamespace key \{\n(.*?)\n\}  // namespace key", header_text, re.S)
    if not body:
        sys.exit("build_dist: the C++ header has no namespace key")
    constants = {name: int(value) for name, value in
                 re.findall(r"inline constexpr int32_t (\w+) = (-?\d+);", body.group(1))}
    table = re.search(r"inline constexpr Name names\[\] = \{(.*?)\n\};", body.group(1), re.S)
    if not table:
        sys.exit("build_dist: the C++ header has no key table")
    rows = re.findall(r'\{"([^"]+)", (\w+)\}', table.group(1))
    missing = [constant for _, constant in rows if constant not in constants]
    if not rows or missing:
        sys.exit(f"build_dist: the key table names constants the header does not define: {missing}")
    return [(name, constants[constant]) for name, constant in rows]


def write_key_names(path):
    with open(HEADER, encoding="utf-8") as f:
        rows = key_names(f.read())
    with open(path, "w") as f:
        f.write('"""The key names of the C++ header\'s vesperline::key::names, in its order;\n'
                'written by build_dist.py from include/vesperline/keys.hpp."""\n'
                "NAMES = (\n" + "".join(f"    ({name!r}, {code}),\n" for name, code in rows) + ")\n")


def stage(folder, version, dlls=(), readme=None):
    if not re.fullmatch(r"\d+(\.\d+)*", version):
        sys.exit(f"build_dist: {version!r} is no version")
    if os.path.exists(folder):
        shutil.rmtree(folder)
    package = os.path.join(folder, "vesperline")
    shutil.copytree(os.path.join(HERE, "vesperline"), package,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "_version.py", "_keys.py", "*.dll"))
    shutil.copy(os.path.join(HERE, "pyproject.toml"), folder)
    with open(os.path.join(package, "_version.py"), "w") as f:
        f.write(f'__version__ = "{version}"\n')
    write_key_names(os.path.join(package, "_keys.py"))
    for dll in dlls:
        shutil.copy(dll, package)
    if readme:
        shutil.copy(readme, os.path.join(folder, "README.md"))


def build(folder, out, *options):
    done = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", out, *options, folder],
                          capture_output=True, text=True, timeout=BUILD_TIMEOUT)
    if done.returncode != 0:
        sys.exit(f"build_dist: the build in {folder} failed:\n{done.stdout}{done.stderr}")


def dist(out, version, dll32, dll64, readme):
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vesperline-python.", dir=out)
    try:
        for dll in (dll32, dll64):
            folder = os.path.join(work, PLATFORMS[os.path.basename(dll)])
            stage(folder, version, [dll], readme)
            build(folder, out, "--wheel", f"-C--build-option=--plat-name={PLATFORMS[os.path.basename(dll)]}")
        folder = os.path.join(work, "sdist")
        stage(folder, version, [dll32, dll64], readme)
        build(folder, out, "--sdist")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name in sorted(os.listdir(out)):
        if name.endswith((".whl", ".tar.gz")) and name.startswith("vesperline-"):
            print(f"dist: {os.path.join(out, name)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    staging = commands.add_parser("stage")
    staging.add_argument("folder")
    staging.add_argument("--version", required=True)
    staging.add_argument("--dll", action="append", default=[])
    staging.add_argument("--readme")
    making = commands.add_parser("dist")
    making.add_argument("out")
    making.add_argument("--version", required=True)
    making.add_argument("--dll32", required=True)
    making.add_argument("--dll64", required=True)
    making.add_argument("--readme", required=True)
    args = parser.parse_args()
    for dll in args.dll if args.command == "stage" else (args.dll32, args.dll64):
        if os.path.basename(dll) not in PLATFORMS:
            sys.exit(f"build_dist: {dll} is neither of {', '.join(PLATFORMS)}")
    if args.command == "stage":
        stage(args.folder, args.version, args.dll, args.readme)
    else:
        dist(args.out, args.version, args.dll32, args.dll64, args.readme)


if __name__ == "__main__":
    main()
