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
import sys
import tempfile

from tool_processes import Simulator, vexa_command, wait_for


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-interrupt.")
    install = os.path.join(folder, "emu")
    sim = Simulator(bin_folder, install, ["--hang-on", "capture"])
    watch = None
    failure = None
    try:
        if not sim.serving():
            failure = "the simulator did not start"
            return 1
        watch, terminal = pty.fork()
        if watch == 0:
            command = vexa_command(bin_folder, install, "watch", "--fps", "10", "-o", os.path.join(folder, "frames"))
            os.execvp(command[0], command)

        status = []

        def ended():
            while select.select([terminal], [], [], 0)[0]:
                try:
                    if not os.read(terminal, 4096):
                        break
                except OSError:
                    break
            pid, code = os.waitpid(watch, os.WNOHANG)
            if pid == watch:
                status.append(os.waitstatus_to_exitcode(code))
            return pid == watch

        if not wait_for(lambda: "capture held unanswered" in sim.output(), 30):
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
        if status != [131]:
            failure = f"the second Ctrl-C ended the watch with exit code {status}, not 131"
            return 1
        print("passed: the second Ctrl-C ended the watch, exit code 131")
        return 0
    finally:
        if watch:
            os.kill(watch, signal.SIGKILL)
            os.waitpid(watch, 0)
        sim.stop()
        if failure:
            print("FAILED: " + failure)
            print("--- simulator:\n" + sim.output())
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
