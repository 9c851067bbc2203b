"""vexa and vexa-sim as processes of their own, for the tests that need what
a Windows test program cannot do (a terminal, a signal, a resource limit).
Every wait is bounded."""
import os
import subprocess
import time

TIMEOUT = 60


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


def vexa_command(bin_folder, install, *args):
    return ["wine", os.path.join(bin_folder, "vexa.exe"), "--quiet", "--install", install, *args]
