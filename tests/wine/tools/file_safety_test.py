"""The files vexa writes are whole or absent: a capture whose write fails
(the file-size limit of its process stands for a full disk) leaves the file
it was to replace as it was and names the real error; two watches into one
folder never both succeed; a watch killed (SIGKILL) leaves only whole frames
once the next writer into its folder has swept what a dead writer left.
And a configuration file that is a FIFO whose writer never writes is not
read: vexa list returns, naming no instance for it. Every wait is bounded. Usage: file_safety_test.py BIN_FOLDER
"""
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from tool_processes import TIMEOUT, Checks, Simulator, vexa_command, wait_for

WIDTH, HEIGHT = 540, 960
checks = Checks("file safety")
check = checks.check


def whole_png(path):
    """True for a PNG of the simulator's frame size whose every chunk is
    there with its checksum, ending in IEND, whose pixels all decompress."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return False
    at, pixels, size = 8, b"", None
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body, crc = data[at + 8:at + 8 + length], data[at + 8 + length:at + 12 + length]
        if len(body) != length or len(crc) != 4 or zlib.crc32(kind + body) != struct.unpack(">I", crc)[0]:
            return False
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            pixels += body
        at += 12 + length
        if kind == b"IEND":
            try:
                rows = zlib.decompress(pixels)
            except zlib.error:
                return False
            return at == len(data) and size == (WIDTH, HEIGHT) and len(rows) == HEIGHT * (1 + WIDTH * 3)
    return False


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=TIMEOUT, **kwargs)


def limited_file_size():
    """In the child: files may not grow past 4 KB, and going past fails the
    write instead of ending the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


def check_failed_write_keeps_the_old_file(bin_folder, install, work):
    out = os.path.join(work, "capture")
    os.makedirs(out)
    target = os.path.join(out, "f.png")
    first = run(vexa_command(bin_folder, install, "capture", "-o", target))
    if not check("a capture writes the file", first.returncode == 0 and whole_png(target), first.stderr):
        return
    with open(target, "rb") as f:
        old = f.read()
    for name in ("f.png", "new.png"):
        path = os.path.join(out, name)
        done = run(vexa_command(bin_folder, install, "capture", "-o", path), preexec_fn=limited_file_size)
        check(f"a capture that cannot write {name} fails with the write's own error",
              done.returncode == 4 and done.stderr.startswith(f"vexa: cannot write {path}: ")
              and "(system error 183)" not in done.stderr,
              f"exit code {done.returncode}\n{done.stderr}")
    with open(target, "rb") as f:
        check("the file it was to replace is as it was", f.read() == old)
    # The temporary files go with their handles.
    check("nothing else is left in the folder", wait_for(lambda: os.listdir(out) == ["f.png"], 5),
          f"found {sorted(os.listdir(out))}")


def frames_are_whole(folder):
    names = sorted(os.listdir(folder))
    broken = [n for n in names if not (n.startswith("frame-") and n.endswith(".png") and whole_png(os.path.join(folder, n)))]
    return not broken, f"{len(names)} files; not whole frames: {broken}"


def check_two_watches_never_both_succeed(bin_folder, install, work):
    for round in range(3):
        folder = os.path.join(work, f"shared-{round}")
        command = vexa_command(bin_folder, install, "watch", "--fps", "30", "--count", "40", "-o", folder)
        watches = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
                   for _ in range(2)]
        results = []
        for watch in watches:
            try:
                out, err = watch.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                watch.kill()
                out, err = watch.communicate()
            results.append((watch.returncode, out, err))
        said = "\n".join(f"exit code {code}\n{out}{err}" for code, out, err in results)
        check(f"two watches into one folder (round {round + 1}): not both succeed",
              [code for code, _, _ in results].count(0) < 2, said)
        check(f"two watches into one folder (round {round + 1}): the one stopped says why",
              all(code == 0 or (code == 4 and ("another program is writing frames into" in err
                                               or "already holds frames" in err)) for code, _, err in results), said)
        whole, detail = frames_are_whole(folder)
        check(f"two watches into one folder (round {round + 1}): only whole frames", whole, detail)


def check_killed_watch_leaves_whole_frames(bin_folder, install, work):
    left = 0
    for round in range(12):
        folder = os.path.join(work, f"killed-{round}")
        watch = subprocess.Popen(vexa_command(bin_folder, install, "watch", "--fps", "30", "-o", folder),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wanted = 3 + round % 4 * 4
        started = wait_for(lambda: os.path.isdir(folder) and len(os.listdir(folder)) >= wanted, TIMEOUT)
        time.sleep(0.01 * (round % 4))
        os.kill(watch.pid, signal.SIGKILL)
        watch.wait(timeout=TIMEOUT)
        if not check(f"a killed watch (round {round + 1}) had written frames", started):
            continue
        # The system removes a killed process's temporary files as it closes
        # their handles; one killed at the instant of its rename may leave one.
        wait_for(lambda: frames_are_whole(folder)[0], 2)
        left += len([n for n in os.listdir(folder) if n.endswith(".tmp")])
        # The next write into the folder sweeps what the dead watch left.
        done = run(vexa_command(bin_folder, install, "capture", "-o", os.path.join(folder, "after.png")))
        check(f"a capture after a killed watch (round {round + 1}) writes its file", done.returncode == 0,
              done.stderr)
        os.remove(os.path.join(folder, "after.png"))
        whole, detail = frames_are_whole(folder)
        check(f"a killed watch (round {round + 1}) leaves only whole frames once the next writer has been",
              whole, detail)
    print(f"file safety: 12 killed watches left {left} temporary files, all swept by the next write")


def check_only_dead_writers_files_are_swept(bin_folder, install, work):
    folder = os.path.join(work, "swept")
    os.makedirs(folder)
    dead = "~f.png.4000000-3.tmp"  # no process has that id
    others = ["~notes.tmp", "~f.png.12x-3.tmp", "f.png.4000000-3.tmp"]
    for name in [dead] + others:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x")
    done = run(vexa_command(bin_folder, install, "capture", "-o", os.path.join(folder, "f.png")))
    check("a capture into a folder with leftovers writes its file", done.returncode == 0, done.stderr)
    check("it sweeps a dead writer's temporary file and nothing else",
          sorted(os.listdir(folder)) == sorted(others + ["f.png"]), str(sorted(os.listdir(folder))))


def check_configuration_that_is_a_fifo(bin_folder, work):
    install = os.path.join(work, "fifo-install")
    folder = os.path.join(install, "vms", "box-0")
    os.makedirs(folder)
    os.makedirs(os.path.join(install, "shell", "sdk"))
    fifo = os.path.join(folder, "box-0.vexa")
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR)  # a writer that stays silent
    try:
        done = run(vexa_command(bin_folder, install, "list"))
        check("vexa list returns when a configuration is a FIFO that never answers",
              done.returncode == 0 and "(none)" in done.stdout,
              f"exit code {done.returncode}\n{done.stdout}{done.stderr}")
    except subprocess.TimeoutExpired:
        check("vexa list returns when a configuration is a FIFO that never answers", False,
              f"still running after {TIMEOUT} s")
    finally:
        os.close(writer)


def main(bin_folder):
    work = tempfile.mkdtemp(prefix="vexa-files.")
    try:
        with Simulator(bin_folder, os.path.join(work, "emu")) as sim:
            if not check("vexa-sim serves", sim.serving(), sim.output()):
                return 1
            install = os.path.join(work, "emu")
            check_failed_write_keeps_the_old_file(bin_folder, install, work)
            check_two_watches_never_both_succeed(bin_folder, install, work)
            check_killed_watch_leaves_whole_frames(bin_folder, install, work)
            check_only_dead_writers_files_are_swept(bin_folder, install, work)
        check_configuration_that_is_a_fifo(bin_folder, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
