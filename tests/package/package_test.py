#!/usr/bin/env python3
"""The package as a user gets it, for each bitness named: its layout and its
zip, the exports of its .def and its MSVC import library, a client linked by
lld-link against that .lib, the README's C example built by a separate
CMake project through find_package and run against the packaged vexa-sim,
the README's C and C++ examples built and run with its own command lines, and
the Python package's wheels and sdist beside it.

Usage: package_test.py PACKAGE_DIR ARCH... (ARCH: x86, x64); run it inside
tools/with-wine-prefix.sh. Every child process has a time limit."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ARCHES = {
    "x86": {"bits": 32, "clang": "i686-pc-windows-msvc", "machine": "x86", "dlltool": "i386",
            "toolchain": "mingw-i686.cmake", "decoration": "_", "exit_process": "ExitProcess@4"},
    "x64": {"bits": 64, "clang": "x86_64-pc-windows-msvc", "machine": "x64", "dlltool": "i386:x86-64",
            "toolchain": "mingw-x86_64.cmake", "decoration": "", "exit_process": "ExitProcess"},
}
TIMEOUT = 120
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


def readme_block(package, language):
    text = open(os.path.join(package, "README.md")).read()
    found = re.search(r"^```" + language + r"\n(.*?)^```", text, re.M | re.S)
    return found.group(1) if found else ""


def check_layout(package, arches):
    expected = {"README.md", "lib/cmake/vesperline/vesperlineConfig.cmake",
                "lib/cmake/vesperline/vesperlineConfigVersion.cmake"}
    expected |= {"include/" + name for name in os.listdir(os.path.join(ROOT, "include"))}
    version = os.path.basename(package).split("-", 1)[1]
    expected |= {"python/README.md"} | {f"python/vesperline-{version}-py3-none-{WHEEL_TAGS[arch]}.whl"
                                        for arch in arches}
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


def check_version_file(package):
    script = os.path.join(tempfile.mkdtemp(), "compatible.cmake")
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
    """vexa-sim from the package, serving one instance until stopped."""

    def __init__(self, exe, install, log):
        self.exe, self.install = exe, install
        self.log = open(log, "w+")
        self.process = subprocess.Popen(["wine", exe, "--install", install], stdout=self.log, stderr=subprocess.STDOUT)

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


def check_consumer(package, arch, work):
    a = ARCHES[arch]
    folder = os.path.join(work, "consumer-" + arch)
    os.makedirs(folder)
    app = os.path.join(folder, "app.c")
    with open(app, "w") as f:
        f.write(readme_block(package, "c"))
    build = os.path.join(folder, "build")
    configure = run(["cmake", "-S", os.path.join(HERE, "consumer"), "-B", build, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", a["toolchain"]),
                     "-DCMAKE_PREFIX_PATH=" + package, "-DAPP_SOURCE=" + app])
    if not check(f"{arch} consumer: find_package", configure.returncode == 0, configure.stdout + configure.stderr):
        return
    built = run(["cmake", "--build", build])
    if not check(f"{arch} consumer: the README's C example builds", built.returncode == 0, built.stdout + built.stderr):
        return

    exe = os.path.join(build, "app.exe")
    missing = run(["wine", exe, windows_path(os.path.join(folder, "no-such-install"))])
    check(f"{arch} consumer: a failed connect says so", missing.returncode == 1 and "cannot connect" in missing.stderr,
          f"exit code {missing.returncode}\n{missing.stdout}{missing.stderr}")

    install = windows_path(os.path.join(folder, "emu"))
    simulator = Simulator(os.path.join(package, arch, "bin", "vexa-sim.exe"), install, os.path.join(folder, "sim.log"))
    try:
        if not check(f"{arch} consumer: vexa-sim serves", simulator.serving(), simulator.output()):
            return
        done = run(["wine", exe, install])
    finally:
        simulator.stop()
    log = simulator.output()
    check(f"{arch} consumer: the README's C example runs against vexa-sim",
          done.returncode == 0 and "frame 540 x 960" in done.stdout and "display of com.example.app: 0" in done.stdout
          and "touch down at 100,200 on display 0" in log and 'text "hello"' in log,
          f"exit code {done.returncode}\n{done.stdout}{done.stderr}\nsimulator:\n{log}")


def readme_blocks(package, language):
    text = open(os.path.join(package, "README.md")).read()
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.M | re.S)


def check_readme_commands(package, arches, work):
    """Builds the README's C and C++ examples with its mingw-w64 command lines,
    in a copy of the package, and runs each program with the README's run
    block as written (its install folder replaced by one of the test's; the
    C++ example's own is C:\\Program Files\\Emulator)."""
    folder = os.path.join(work, "readme")
    shutil.copytree(package, folder)
    lines = [line for block in readme_blocks(package, "sh") for line in block.splitlines()]
    run_block = next((block for block in readme_blocks(package, "sh") if "wine app.exe" in block), "")
    if not check("the README's run block", run_block != "", "no block runs wine app.exe"):
        return
    sources = {"app.c": readme_block(package, "c"), "app.cpp": readme_block(package, "cpp")}
    for source, example in sources.items():
        with open(os.path.join(folder, source), "w") as f:
            f.write(example)
        install = windows_path(os.path.join(folder, "emu")) if source == "app.c" else r"C:\Program Files\Emulator"
        builds = {a: line for line in lines if "-mingw32-" in line and f" {source} " in line
                  for a in arches if f"-L{a}/lib" in line}
        check(f"the README builds {source} from the package for {' and '.join(arches)}", set(builds) == set(arches),
              f"build lines found for: {sorted(builds)}")
        for arch, line in builds.items():
            what = f"{arch} README {source} build line"
            if os.path.exists(os.path.join(folder, "app.exe")):
                os.remove(os.path.join(folder, "app.exe"))
            built = run(["sh", "-c", line], cwd=folder)
            if not check(what, built.returncode == 0 and os.path.exists(os.path.join(folder, "app.exe")),
                         line + "\n" + built.stdout + built.stderr):
                continue
            shutil.copy(os.path.join(folder, arch, "bin", f"vesperline_{ARCHES[arch]['bits']}.dll"), folder)
            done = run(["sh", "-c", run_block.replace(r"Z:\tmp\emu", install)], cwd=folder)
            check(f"{arch} README {source} runs with the README's run block",
                  done.returncode == 0 and "frame 540 x 960" in done.stdout and "vexa_" not in done.stderr
                  and "a call failed" not in done.stderr,
                  f"exit code {done.returncode}\n{done.stdout}{done.stderr}")


PYTHON_FILES = {"__init__.py", "_connection.py", "_errors.py", "_frame.py", "_library.py", "_version.py", "py.typed"}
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
    check_version_file(package)
    work = tempfile.mkdtemp(prefix="vesperline-package.")
    try:
        check_python_package(package, arches, work)
        check_readme_commands(package, arches, work)
        for arch in arches:
            check_import_libraries(package, arch)
            check_lld_link_client(package, arch, work)
            check_consumer(package, arch, work)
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
