"""vexa watch stuck in a capture that a hung emulator never answers.

The first Ctrl-C cannot end the watch in order (the capture is still held);
the second ends it at once. The watch runs on a terminal of its own and is
sent Ctrl-C as a user types it. Every wait is bounded.
Usage: watch_interrupt_test.py BIN_FOLDER
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-interrupt.")
    log_path = os.path.join(folder, "sim.log")
    log = open(log_path, "wb")
    sim = subprocess.Popen(["wine", os.path.join(bin_folder, "vexa-sim.exe"), "--install", folder,
                            "--hang-on", "capture"], stdout=log, stderr=subprocess.STDOUT)
    watch = None
    failure = None

    def sim_said(text):
        with open(log_path, "rb") as f:
            return text in f.read()

    try:
        if not wait_for(lambda: sim_said(b"vexa-sim: serving"), 30):
            failure = "the simulator did not start"
            return 1
        watch, terminal = pty.fork()
        if watch == 0:
            os.execvp("wine", ["wine", os.path.join(bin_folder, "vexa.exe"), "--quiet", "--install", folder,
                               "watch", "--fps", "10", "-o", os.path.join(folder, "frames")])

        def ended():
            while select.select([terminal], [], [], 0)[0]:
                try:
                    if not os.read(terminal, 4096):
                        break
                except OSError:
                    break
            return os.waitpid(watch, os.WNOHANG)[0] == watch

        if not wait_for(lambda: sim_said(b"capture held unanswered"), 30):
            failure = "the watch's capture did not arrive"
            return 1
        os.write(terminal, b"\x03")
        if wait_for(ended, 1):
            watch = None
            failure = "the first Ctrl-C ended a watch whose capture is still held"
            return 1
        os.write(terminal, b"\x03")
        if not wait_for(ended, 10):
            failure = "the second Ctrl-C did not end the watch within 10 s"
            return 1
        watch = None
        print("passed: the second Ctrl-C ended the watch")
        return 0
    finally:
        if watch:
            os.kill(watch, signal.SIGKILL)
            os.waitpid(watch, 0)
        subprocess.run(["wine", os.path.join(bin_folder, "vexa-sim.exe"), "--stop", "--install", folder],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        try:
            sim.wait(timeout=30)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        log.close()
        if failure:
            print("FAILED: " + failure)
            with open(log_path, "rb") as f:
                print("--- simulator:\n" + f.read().decode(errors="replace"))
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
