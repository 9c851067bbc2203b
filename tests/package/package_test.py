#!/usr/bin/env python3
"""The package as a user gets it, for each bitness named: its layout and its
zip (the user's pages, and no other), the links of those pages, the exports of
its .def and its MSVC import library, a client linked by lld-link against that
.lib, and every example of its README and of docs/tools.md run as written: the
CMake project configured and built with the README's cross-build lines, the C
and C++ examples built with its compiler lines and run with its run block
against the packaged vexa-sim, the tools' session, the cookbook's
commands and the C++ snippets of the pages; and the Python
package's wheels and sdist beside it (its README example runs in its own
tests).

Usage: package_test.py PACKAGE_DIR ARCH... (ARCH: x86, x64); run it inside
tools/with-wine-prefix.sh. Every child process has a time limit, and every
file it makes is under one temporary folder that it removes."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The pages of docs/ that stay out of the package (cmake/package.cmake).
DEVELOPER_PAGES = {"develop.md"}
ARCHES = {
    "x86": {"bits": 32, "clang": "i686-pc-windows-msvc", "machine": "x86", "dlltool": "i386",
            "toolchain": "mingw-i686.cmake", "decoration": "_", "exit_process": "ExitProcess@4"},
    "x64": {"bits": 64, "clang": "x86_64-pc-windows-msvc", "machine": "x64", "dlltool": "i386:x86-64",
            "toolchain": "mingw-x86_64.cmake", "decoration": "", "exit_process": "ExitProcess"},
}
# A run block starts several Wine programs one after another, which on a
# machine busy with a parallel build takes minutes; still bounded.
TIMEOUT = 300
failures = []


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, errors="replace", timeout=TIMEOUT, **kwargs)


def check(what, ok, detail=""):
    print(f"package: {what}: {'ok' if ok else 'FAILED'}")
    if not ok:
        failures.append(what)
        if detail:
            print("  " + detail.strip().replace("\n", "\n  "))
    return ok


def def_exports(path):
    text = open(path).read()
    library = re.search(r"^LIBRARY\s+(\S+)", text, re.M)
    names = re.findall(r"^\s+(\w+)\s+@\d+", text.split("EXPORTS", 1)[1], re.M)
    return (library.group(1) if library else None), names


EXPORTS = def_exports(os.path.join(ROOT, "src", "vesperline.def"))[1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def readme_blocks(package, language, page="README.md"):
    with open(os.path.join(package, page)) as f:
        return re.findall(r"^```" + language + r"\n(.*?)^```", f.read(), re.M | re.S)


def readme_block(package, language, page="README.md"):
    blocks = readme_blocks(package, language, page)
    return blocks[0] if blocks else ""


def sh_block(package, containing, page="README.md"):
    return next((block for block in readme_blocks(package, "sh", page) if containing in block), "")


def check_layout(package, arches):
    expected = {"README.md", "lib/cmake/vesperline/vesperlineConfig.cmake",
                "lib/cmake/vesperline/vesperlineConfigVersion.cmake", "licenses/libjpeg-turbo.md",
                "licenses/zstd.txt"}
    # The headers, the C++ header's parts in include/vesperline/ among them.
    for folder, _, files in os.walk(os.path.join(ROOT, "include")):
        expected |= {os.path.relpath(os.path.join(folder, f), ROOT).replace(os.sep, "/") for f in files}
    expected |= {"docs/" + name for name in os.listdir(os.path.join(ROOT, "docs")) if name not in DEVELOPER_PAGES}
    version = os.path.basename(package).split("-", 1)[1]
    expected |= {"python/README.md", f"python/vesperline-{version}.tar.gz"}
    expected |= {f"python/vesperline-{version}-py3-none-{WHEEL_TAGS[arch]}.whl" for arch in arches}
    for arch in arches:
        n = ARCHES[arch]["bits"]
        expected |= {f"{arch}/bin/vesperline_{n}.dll", f"{arch}/bin/vexa.exe", f"{arch}/bin/vexa-sim.exe",
                     f"{arch}/lib/libvesperline_{n}.dll.a", f"{arch}/lib/vesperline_{n}.lib",
                     f"{arch}/lib/vesperline_{n}.def"}
    found = set()
    for folder, _, files in os.walk(package):
        found |= {os.path.relpath(os.path.join(folder, f), package).replace(os.sep, "/") for f in files}
    check("layout", found == expected,
          f"missing: {sorted(expected - found)}\nunexpected: {sorted(found - expected)}")

    top = os.path.basename(package)
    archive = os.path.join(os.path.dirname(package), top + "-windows.zip")
    with zipfile.ZipFile(archive) as z:
        entries = {i.filename[len(top) + 1:]: i for i in z.infolist()
                   if not i.is_dir() and i.filename.startswith(top + "/")}
        same = set(entries) == found and all(
            z.read(entries[name]) == open(os.path.join(package, name), "rb").read() for name in found)
        check("zip holds the tree", same and len(entries) == len(z.infolist()) - sum(i.is_dir() for i in z.infolist()),
              f"zip: {sorted(entries)}")


def check_links(package):
    """Every relative link of the package's pages leads to a file in it, but
    for the repository's developer pages, which the pages say are not."""
    pages = ["README.md"] + ["docs/" + name for name in os.listdir(os.path.join(package, "docs")) if name.endswith(".md")]
    broken = []
    for page in pages:
        with open(os.path.join(package, page)) as f:
            text = f.read()
        for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), target)).replace(os.sep, "/")
            if os.path.basename(resolved) in DEVELOPER_PAGES:
                continue
            if not os.path.exists(os.path.join(package, resolved)):
                broken.append(f"{page}: {target}")
    check("the pages' links lead to files of the package", not broken, "\n".join(broken))


def check_import_libraries(package, arch):
    a = ARCHES[arch]
    lib = os.path.join(package, arch, "lib")
    library, names = def_exports(os.path.join(lib, f"vesperline_{a['bits']}.def"))
    check(f"{arch} .def", library == f"vesperline_{a['bits']}.dll" and names == EXPORTS, f"{library} {names}")
    symbols = run(["llvm-nm", os.path.join(lib, f"vesperline_{a['bits']}.lib")]).stdout
    defined = set(re.findall(r"^\s*[0-9a-fA-F]*\s+T\s+(\S+)$", symbols, re.M))
    wanted = {a["decoration"] + n for n in EXPORTS} | {"__imp_" + a["decoration"] + n for n in EXPORTS}
    check(f"{arch} .lib symbols", defined == wanted, f"found {sorted(defined)}")


def check_lld_link_client(package, arch, work):
    a = ARCHES[arch]
    folder = os.path.join(work, "lld-link-" + arch)
    os.makedirs(folder)
    with open(os.path.join(folder, "kernel32.def"), "w") as f:
        f.write(f"LIBRARY kernel32.dll\nEXPORTS\n    {a['exit_process']}\n")
    steps = [
        ["llvm-dlltool", "-m", a["dlltool"], "-k", "-d", "kernel32.def", "-l", "kernel32.lib"],
        ["clang", "--target=" + a["clang"], "-ffreestanding", "-fno-stack-protector", "-O1", "-c",
         os.path.join(HERE, "msvc_client.c"), "-o", "client.obj"],
        ["lld-link", "/nologo", "/entry:client_entry", "/subsystem:console", "/nodefaultlib", "/machine:" + a["machine"],
         "/out:client.exe", "client.obj", "kernel32.lib",
         os.path.join(package, arch, "lib", f"vesperline_{a['bits']}.lib")],
    ]
    for step in steps:
        done = run(step, cwd=folder)
        if not check(f"{arch} lld-link client: {os.path.basename(step[0])}", done.returncode == 0,
                     done.stdout + done.stderr):
            return
    shutil.copy(os.path.join(package, arch, "bin", f"vesperline_{a['bits']}.dll"), folder)
    done = run(["wine", "client.exe"], cwd=folder)
    check(f"{arch} lld-link client runs", done.returncode == 0,
          f"exit code {done.returncode} (one bit per wrong answer)\n{done.stdout}{done.stderr}")


def check_version_file(package, work):
    script = os.path.join(work, "compatible.cmake")
    with open(script, "w") as f:
        f.write('cmake_minimum_required(VERSION 3.20)\n'
                f'include("{package}/lib/cmake/vesperline/vesperlineConfigVersion.cmake")\n'
                'message("${PACKAGE_VERSION_COMPATIBLE}")\n')
    # 0.x is major version 0: an older 0.y is served, a newer or a 1.0 is not;
    # both pointer sizes use the one package.
    for asked, compatible in [("0.1", True), ("0.2", True), ("0.2.0", True), ("0.3", False), ("1.0", False)]:
        parts = (asked.split(".") + ["0", "0"])[:3]
        for pointer in ("4", "8"):
            done = run(["cmake", f"-DPACKAGE_FIND_VERSION={asked}", f"-DPACKAGE_FIND_VERSION_MAJOR={parts[0]}",
                        f"-DPACKAGE_FIND_VERSION_MINOR={parts[1]}", f"-DPACKAGE_FIND_VERSION_PATCH={parts[2]}",
                        f"-DCMAKE_SIZEOF_VOID_P={pointer}", "-P", script])
            got = done.stderr.strip() == "TRUE"
            if got != compatible:
                check(f"version {asked} asked with {pointer}-byte pointers", False, done.stderr)
                return
    check("version file: 0.1 and 0.2 served, 0.3 and 1.0 not, for both bitnesses", True)


class Simulator:
    """vexa-sim from the package, serving until stopped (one instance, unless
    its options say more)."""

    def __init__(self, exe, install, log, options=()):
        self.exe, self.install = exe, install
        self.log = open(log, "w+")
        self.process = subprocess.Popen(["wine", exe, "--install", install, *options], stdout=self.log,
                                        stderr=subprocess.STDOUT)

    def serving(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.process.poll() is None:
            if "vexa-sim: serving" in self.output():
                return True
            time.sleep(0.1)
        return False

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        run(["wine", self.exe, "--stop", "--install", self.install])
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run_block(block, folder):
    """A block of shell lines as a reader types them, stopping at the first
    that fails; a simulator the block started and did not stop is stopped."""
    try:
        return run(["sh", "-e", "-c", block], cwd=folder)
    finally:
        for install in re.findall(r"vexa-sim\.exe --install (\S+)", block):
            run(["wine", os.path.join(folder, "x64", "bin", "vexa-sim.exe"), "--stop", "--install", install], cwd=folder)


def arch_of(line):
    return "x64" if "x86_64-w64-mingw32" in line else "x86" if "i686-w64-mingw32" in line else None


def check_cmake_project(package, arches, work):
    """The README's CMakeLists.txt beside its app.c and the unpacked package,
    configured and built with its cross-build lines, and the programs run."""
    folder = os.path.join(work, "cmake")
    shutil.copytree(package, os.path.join(folder, os.path.basename(package)))
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
        f.write(readme_block(package, "cmake"))
    with open(os.path.join(folder, "app.c"), "w") as f:
        f.write(readme_block(package, "c"))
    block = sh_block(package, "cmake -S")
    builds = {arch_of(line): re.search(r" -B (\S+)", line).group(1)
              for line in block.splitlines() if line.startswith("cmake -S")}
    if not check(f"the README's cross-build lines cover {' and '.join(arches)}", set(arches) <= set(builds), block):
        return
    done = run_block(block, folder)
    if not check("the README's CMake project configures and builds", done.returncode == 0, done.stdout + done.stderr):
        return
    for arch in arches:
        exe = os.path.join(folder, builds[arch], "app.exe")
        missing = run(["wine", exe, windows_path(os.path.join(folder, "no-such-install"))])
        check(f"{arch} CMake build: a failed connect says so",
              missing.returncode == 1 and "cannot connect" in missing.stderr,
              f"exit code {missing.returncode}\n{missing.stdout}{missing.stderr}")
        install = windows_path(os.path.join(folder, "emu-" + arch))
        simulator = Simulator(os.path.join(package, arch, "bin", "vexa-sim.exe"), install,
                              os.path.join(folder, f"sim-{arch}.log"))
        try:
            if not check(f"{arch} CMake build: vexa-sim serves", simulator.serving(), simulator.output()):
                continue
            done = run(["wine", exe, install])
        finally:
            simulator.stop()
        log = simulator.output()
        check(f"{arch} CMake build: the C example runs against vexa-sim",
              done.returncode == 0 and TAPPED_PIXEL in done.stdout and "display of com.example.app: 0" in done.stdout
              and "touch down at 100,200 on display 0" in log and 'text "hello"' in log,
              f"exit code {done.returncode}\n{done.stdout}{done.stderr}\nsimulator:\n{log}")


def check_cmake_run_block(package, arches, work):
    """The README's run block for the CMake build, as written, in the folder of that build."""
    folder = os.path.join(work, "cmake")
    runs = sh_block(package, "wine build64/app.exe")
    if not check("the README's run block for the CMake build", runs != "" and all(
            f"wine build{ARCHES[a]['bits']}/app.exe" in runs for a in arches), runs):
        return
    done = run_block(runs, folder)
    check("the CMake build runs with the README's run block for it",
          done.returncode == 0 and done.stdout.count(TAPPED_PIXEL) == len(arches)
          and "err:" not in done.stderr and "rpc error" not in done.stderr,
          f"exit code {done.returncode}\n{done.stdout}{done.stderr}")


def check_readme_is_the_packages(package):
    """The package's README speaks of the package only: not of the repository's make.sh or make."""
    with open(os.path.join(package, "README.md")) as f:
        text = f.read()
    check("the package's README names no make.sh or make target", "make.sh" not in text and "make demo" not in text
          and "<!--" not in text and "## A start in C" in text, text[:400])




# What each example prints where it tapped: vexa-sim's green disc.
TAPPED_PIXEL = "frame 540 x 960; the pixel at 100,200: red 0, green 255, blue 0"


def check_readme_commands(package, arches, work):
    """The README's C and C++ examples built with its mingw-w64 lines, as
    written, in a copy of the package, and run with its run block, as
    written; the C++ one also with the compilers of the other thread model."""
    folder = os.path.join(work, "readme")
    shutil.copytree(package, folder)
    lines = [line for block in readme_blocks(package, "sh") for line in block.splitlines()]
    runs = sh_block(package, "wine app64.exe")
    if not check("the README's run block", runs != "" and all(f"wine app{ARCHES[a]['bits']}.exe" in runs for a in arches),
                 runs):
        return
    sources = {"app.c": ("-mingw32-gcc ", "display of com.example.app: 0"),
               "app.cpp": ("-mingw32-g++ ", "the app is on display 0")}
    for source, (compiler, said) in sources.items():
        with open(os.path.join(folder, source), "w") as f:
            f.write(readme_block(package, source.split(".")[1]))
        builds = {arch_of(line): line for line in lines if compiler in line and f" {source} " in line}
        if not check(f"the README builds {source} for {' and '.join(arches)}", set(arches) <= set(builds),
                     f"build lines found for: {sorted(a for a in builds if a)}"):
            continue
        variants = {"as written": {}}
        if source == "app.cpp":
            variants["with the -posix compilers"] = {"-mingw32-g++ ": "-mingw32-g++-posix "}
        for variant, changes in variants.items():
            built = {}
            for arch in arches:
                line = builds[arch]
                for before, after in changes.items():
                    line = line.replace(before, after)
                exe = os.path.join(folder, re.search(r" -o (\S+)", line).group(1))
                if os.path.exists(exe):
                    os.remove(exe)
                done = run(["sh", "-c", line], cwd=folder)
                built[arch] = check(f"{arch} README {source} build line {variant}",
                                    done.returncode == 0 and os.path.exists(exe), line + "\n" + done.stdout + done.stderr)
            if not all(built.values()):
                continue
            done = run_block(runs, folder)
            check(f"README {source} built {variant} runs with the README's run block",
                  done.returncode == 0 and done.stdout.count(TAPPED_PIXEL) == len(arches)
                  and done.stdout.count(said) == len(arches) and "rpc error" not in done.stderr
                  and "a call failed" not in done.stderr,
                  f"exit code {done.returncode}\n{done.stdout}{done.stderr}")


def starts_as_png(path):
    if not os.path.exists(path):
        return False
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n"


# A C++ snippet of the pages, as the body of a program that takes the
# install folder as its argument in place of the pages' own.
SNIPPET_PROGRAM = """#include <cstdio>

#include "vesperline.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    try {
%s
    } catch (const vesperline::Error& error) {
        std::fprintf(stderr, "%%s\\n", error.what());
        return 1;
    }
    return 0;
}
"""
PAGES_INSTALL = 'L"C:\\\\Program Files\\\\Emulator"'


def check_cpp_snippets(package, work):
    """The C++ snippets of docs/cpp-api.md and docs/cookbook.md, each built as
    a program's body with the README's 64-bit compiler line and run against a
    packaged vexa-sim whose picture stands still: the template they cut from
    the screen is found where it was cut, and its centre tapped."""
    folder = os.path.join(work, "snippets")
    shutil.copytree(package, folder)
    shutil.copy(os.path.join(folder, "x64", "bin", "vesperline_64.dll"), folder)
    for page in ("docs/cpp-api.md", "docs/cookbook.md"):
        blocks = readme_blocks(package, "cpp", page)
        name = os.path.splitext(os.path.basename(page))[0]
        if not check(f"{page} has one C++ snippet naming the install folder",
                     len(blocks) == 1 and PAGES_INSTALL in blocks[0], f"{len(blocks)} blocks"):
            continue
        with open(os.path.join(folder, name + ".cpp"), "w") as f:
            f.write(SNIPPET_PROGRAM % blocks[0].replace(PAGES_INSTALL, "argv[1]"))
        done = run(["x86_64-w64-mingw32-g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-municode", name + ".cpp",
                    "-Iinclude", "-Lx64/lib", "-lvesperline_64", "-static", "-o", name + ".exe"], cwd=folder)
        if not check(f"{page}'s C++ snippet builds", done.returncode == 0, done.stdout + done.stderr):
            continue
        install = windows_path(os.path.join(folder, "emu-" + name))
        simulator = Simulator(os.path.join(folder, "x64", "bin", "vexa-sim.exe"), install,
                              os.path.join(folder, f"sim-{name}.log"), ["--settle-after-input", "300"])
        try:
            if not check(f"{page}'s C++ snippet: vexa-sim serves", simulator.serving(), simulator.output()):
                continue
            done = run(["wine", os.path.join(folder, name + ".exe"), install], cwd=folder)
        finally:
            simulator.stop()
        log = simulator.output()
        check(f"{page}'s C++ snippet runs and taps the template it found",
              done.returncode == 0 and "touch down at 232,424 on display 0" in log,
              f"exit code {done.returncode}\n{done.stdout}{done.stderr}\nsimulator:\n{log}")


def check_tools_session(package, work):
    """docs/tools.md's session with vexa and vexa-sim, as written."""
    folder = os.path.join(work, "tools")
    shutil.copytree(package, folder)
    block = sh_block(package, "vexa.exe", "docs/tools.md")
    done = run_block(block, folder)
    check("docs/tools.md's session runs as written",
          done.returncode == 0 and starts_as_png(os.path.join(folder, "frame.png")) and "touch down at 100,300 on display 0" in done.stdout,
          f"exit code {done.returncode}\n{done.stdout}{done.stderr}")


def cookbook_sections(package):
    """(heading, commands, scripts) of each section of docs/cookbook.md: its
    `vexa` lines as a Windows shell runs them (but the server, the window and
    a recording of the window's), their notes cut off, and the scripts it
    writes out (a block whose first line names its .vexa file)."""
    with open(os.path.join(package, "docs", "cookbook.md")) as f:
        text = f.read()
    for section in re.split(r"^## ", text, flags=re.M)[1:]:
        commands, scripts = [], {}
        for block in re.findall(r"^```text\n(.*?)^```", section, re.M | re.S):
            named = re.match(r"# (\S+\.vexa):", block)
            if named:
                scripts[named.group(1)] = block
                continue
            for line in block.splitlines():
                words = shlex.split(re.sub(r"\s+#.*$", "", line))
                if words[:1] == ["vexa"] and not {"serve", "view"} & set(words) and "recording-" not in line:
                    commands.append(words[1:])
        yield section.splitlines()[0], commands, scripts


def check_cookbook_commands(package, work):
    """docs/cookbook.md's vexa commands, as written, each section's in turn
    against a new packaged vexa-sim of four instances whose picture stands
    still but after input, then the scripts it writes, each with vexa play;
    every one must end with exit code 0."""
    folder = os.path.join(work, "cookbook")
    shutil.copytree(package, folder)
    bin_folder = os.path.join(folder, "x64", "bin")
    environment = dict(os.environ, VEXA_INSTALL=windows_path(os.path.join(folder, "emu")))
    ran = 0
    for heading, commands, scripts in cookbook_sections(package):
        for name, script in scripts.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(script)
        runs = commands + [["play", name] for name in scripts]
        if not runs:
            continue
        simulator = Simulator(os.path.join(bin_folder, "vexa-sim.exe"), environment["VEXA_INSTALL"],
                              os.path.join(folder, "sim.log"), ["--instances", "4", "--settle-after-input", "300"])
        try:
            if not check(f"cookbook: {heading}: vexa-sim serves", simulator.serving(), simulator.output()):
                continue
            for words in runs:
                done = run(["wine", os.path.join(bin_folder, "vexa.exe"), "--quiet", *words], cwd=folder,
                           env=environment)
                if not check(f"cookbook: {heading}: vexa {' '.join(words)}", done.returncode == 0,
                             f"exit code {done.returncode}\n{done.stdout}{done.stderr}"):
                    break
                ran += 1
        finally:
            simulator.stop()
    check("cookbook: its commands ran", ran >= 15, f"{ran} commands")


PYTHON_FILES = {"__init__.py", "_connection.py", "_errors.py", "_frame.py", "_http.py", "_keys.py", "_library.py", "_template.py", "remote.py", "_version.py", "py.typed"}
WHEEL_TAGS = {"x86": "win32", "x64": "win_amd64"}


def python(*args, **kwargs):
    """This Python (the machine's own, with Debian's pip and twine)."""
    return run([sys.executable, *args], **kwargs)


def check_python_package(package, arches, work):
    """The wheels and the sdist beside the package: their files, the DLL each
    carries, their metadata (twine check), pip install --target of each wheel
    for its platform (and its refusal of the other), the installed package's
    import and its word on a machine that is not Windows, and a wheel built
    from the sdist."""
    dist = os.path.dirname(package)
    version = os.path.basename(package).split("-", 1)[1]
    wheels = {arch: os.path.join(dist, f"vesperline-{version}-py3-none-{WHEEL_TAGS[arch]}.whl") for arch in arches}
    sdist = os.path.join(dist, f"vesperline-{version}.tar.gz")
    found = sorted(name for name in os.listdir(dist) if name.endswith((".whl", ".tar.gz")))
    check("python: the wheels and the sdist", found == sorted([os.path.basename(w) for w in wheels.values()]
                                                               + [os.path.basename(sdist)]), f"found {found}")
    info = f"vesperline-{version}.dist-info/"
    for arch, wheel in wheels.items():
        if not os.path.exists(wheel):
            continue
        dll = f"vesperline_{ARCHES[arch]['bits']}.dll"
        with zipfile.ZipFile(wheel) as z:
            names = set(z.namelist())
            expected = {"vesperline/" + name for name in PYTHON_FILES | {dll}}
            check(f"python {arch} wheel: its files", {n for n in names if not n.startswith(info)} == expected,
                  f"{sorted(names)}")
            check(f"python {arch} wheel: its DLL is the package's",
                  z.read("vesperline/" + dll) == open(os.path.join(package, arch, "bin", dll), "rb").read())
            tag = f"py3-none-{WHEEL_TAGS[arch]}"
            check(f"python {arch} wheel: tag {tag}, version {version}",
                  f"Tag: {tag}\n" in z.read(info + "WHEEL").decode()
                  and f"\nVersion: {version}\n" in z.read(info + "METADATA").decode()
                  and z.read("vesperline/_version.py").decode() == f'__version__ = "{version}"\n')
        target = os.path.join(work, "site-" + arch)
        done = python("-m", "pip", "install", "--no-deps", "--no-index", "--platform", WHEEL_TAGS[arch],
                      "--only-binary=:all:", "--target", target, wheel)
        installed = {os.path.relpath(os.path.join(folder, f), target).replace(os.sep, "/")
                     for folder, _, files in os.walk(target) for f in files if "__pycache__" not in folder}
        check(f"python {arch} wheel: pip install --target for {WHEEL_TAGS[arch]}",
              done.returncode == 0 and {n for n in installed if not n.startswith(info)} == expected,
              done.stdout + done.stderr + f"\ninstalled: {sorted(installed)}")
        other = WHEEL_TAGS["x64" if arch == "x86" else "x86"]
        refused = python("-m", "pip", "install", "--no-deps", "--no-index", "--platform", other,
                         "--only-binary=:all:", "--target", os.path.join(work, "refused-" + arch), wheel)
        check(f"python {arch} wheel: refused for {other}", refused.returncode != 0, refused.stdout)
        probe = ("import vesperline\nprint(vesperline.__version__)\ntry:\n    vesperline.connect('C:/emu')\n"
                 "except vesperline.LoadError as error:\n    print(error)\n")
        environment = {k: v for k, v in os.environ.items() if k != "VESPERLINE_DLL"}
        environment["PYTHONPATH"] = target
        done = python("-c", probe, env=environment)
        check(f"python {arch} wheel: the installed package imports and says it needs Windows",
              done.returncode == 0 and done.stdout.startswith(version + "\n")
              and "vesperline drives emulator instances on Windows" in done.stdout,
              done.stdout + done.stderr)
    done = python("-m", "twine", "check", "--strict", *wheels.values(), sdist)
    check("python: twine check of the wheels and the sdist", done.returncode == 0, done.stdout + done.stderr)
    built = os.path.join(work, "from-sdist")
    done = python("-m", "pip", "wheel", "--no-deps", "--no-index", "--no-build-isolation", "-w", built, sdist)
    wheel = os.path.join(built, f"vesperline-{version}-py3-none-any.whl")
    ok = done.returncode == 0 and os.path.exists(wheel)
    if ok:
        with zipfile.ZipFile(wheel) as z:
            ok = {"vesperline/vesperline_32.dll", "vesperline/vesperline_64.dll"} <= set(z.namelist())
    check("python: the sdist builds a wheel with both DLLs", ok, done.stdout + done.stderr)


def main(package, arches):
    package = os.path.abspath(package)
    check_layout(package, arches)
    check_links(package)
    check_readme_is_the_packages(package)
    work = tempfile.mkdtemp(prefix="vesperline-package.")
    try:
        check_version_file(package, work)
        check_python_package(package, arches, work)
        check_readme_commands(package, arches, work)
        check_cmake_project(package, arches, work)
        check_cmake_run_block(package, arches, work)
        check_tools_session(package, work)
        check_cookbook_commands(package, work)
        check_cpp_snippets(package, work)
        for arch in arches:
            check_import_libraries(package, arch)
            check_lld_link_client(package, arch, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"package: {len(failures)} check(s) failed: {', '.join(failures)}")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3 or any(arch not in ARCHES for arch in sys.argv[2:]):
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
