"""vexa and vexa-sim as processes of their own, for the tests that need what
a Windows test program cannot do (a terminal, a signal, a resource limit).
Every wait is bounded."""
import os
import re
import subprocess
import time

TIMEOUT = 60


class Checks:
    """The checks of one test script. check(what, ok, detail) prints
    "NAME: WHAT: ok" or "NAME: WHAT: FAILED" and the detail under it (at most
    `shown` characters), and returns ok; finish() prints the failed checks
    ("FAILED: a, b") or "passed" and gives the script's exit code."""

    def __init__(self, name, shown=None):
        self.name, self.shown, self.failures = name, shown, []

    def check(self, what, ok, detail=""):
        print(f"{self.name}: {what}: {'ok' if ok else 'FAILED'}")
        if not ok:
            self.failures.append(what)
            if detail:
                print("  " + str(detail).strip().replace("\n", "\n  ")[:self.shown])
        return ok

    def finish(self):
        if self.failures:
            print("FAILED: " + ", ".join(self.failures))
            return 1
        print("passed")
        return 0


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Simulator:
    """vexa-sim serving `install` with `args`, its output in a log; stopped
    by stop(), which a `with` block calls."""

    def __init__(self, bin_folder, install, args=()):
        self.bin_folder, self.install = bin_folder, install
        self.log_path = install.rstrip("/") + ".log"
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(["wine", os.path.join(bin_folder, "vexa-sim.exe"), "--install", install,
                                         *args], stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def serving(self):
        return wait_for(lambda: "vexa-sim: serving" in self.output() or self.process.poll() is not None,
                        TIMEOUT) and "vexa-sim: serving" in self.output()

    def stop(self):
        subprocess.run(["wine", os.path.join(self.bin_folder, "vexa-sim.exe"), "--stop", "--install", self.install],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


# An input line of vexa-sim's log: what went down, moved or up, and after an
# up what is still down on that display.
INPUT_LINE = re.compile(r"^instance (\d+): (touch|finger \d+|key \d+) (down|move|up)\b.*? on display (\d+)"
                        r"(?:, which was not down)?(?:; still down on display \d+: (.*)|; nothing is down on display "
                        r"\d+ now)?$", re.MULTILINE)


def still_down(log):
    """What vexa-sim's log says is still down, by (instance, display): the
    last input line of each display tells, a press what it pressed and a
    release what its line says is still down. Empty when nothing is."""
    held = {}
    for instance, who, what, display, after in INPUT_LINE.findall(log):
        held[(int(instance), int(display))] = after if what == "up" else who
    return {place: what for place, what in held.items() if what}


def vexa_command(bin_folder, install, *args):
    return ["wine", os.path.join(bin_folder, "vexa.exe"), "--quiet", "--install", install, *args]


def read_png(path):
    """(width, height, channels, pixel bytes) of an 8-bit grey or RGB PNG,
    its rows unfiltered; raises ValueError for anything else."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise ValueError("not a PNG")
    at, packed, header = 8, b"", None
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    channels = {0: 1, 2: 3}.get(colour)
    if depth != 8 or channels is None:
        raise ValueError(f"a PNG of depth {depth}, colour type {colour}")
    raw, stride = zlib.decompress(packed), width * channels
    pixels, previous = bytearray(), bytearray(stride)
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        pixels += row
        previous = row
    return width, height, channels, bytes(pixels)
