"""vexa against an emulator that does not answer, and stopped by Ctrl-C.

A capture that the renderer never answers ends at --timeout with exit code
5, a line naming the timeout and no file. Ctrl-C, typed on vexa's terminal
as a user types it (Wine sends the console's processes a control event),
during a long-press, a pinch, a capture held by the renderer and a watch:
each run ends with exit code 130 and a line saying what was stopped, and the
simulator's log says that nothing is left down.
Every wait is bounded. Usage: interrupt_test.py BIN_FOLDER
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

from tool_processes import TIMEOUT, Checks, Simulator, still_down, vexa_command, wait_for

checks = Checks("interrupt")
check = checks.check


class OnTerminal:
    """vexa on a terminal of its own, so that Ctrl-C reaches it as typed;
    its output goes to the file `log` (the terminal would add Wine's
    console codes)."""

    def __init__(self, command, log):
        self.log = log
        self.code = None
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(out, 1)
            os.dup2(out, 2)
            os.execvp(command[0], command)

    def read(self):
        while select.select([self.terminal], [], [], 0)[0]:
            try:
                if not os.read(self.terminal, 4096):
                    return
            except OSError:
                return

    def ended(self):
        self.read()
        if self.code is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.code = os.waitstatus_to_exitcode(status)
        return self.code is not None

    def control_c(self):
        os.write(self.terminal, b"\x03")

    def kill(self):
        if not self.ended():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")


def timeout_case(bin_folder, folder):
    install = os.path.join(folder, "hung")
    with Simulator(bin_folder, install, ["--hang-on", "capture"]) as sim:
        if not check("the simulator serves", sim.serving(), sim.output()):
            return
        png = os.path.join(folder, "f.png")
        began = time.monotonic()
        run = subprocess.run(vexa_command(bin_folder, install, "--timeout", "2", "capture", "-o", png),
                             capture_output=True, timeout=TIMEOUT)
        took = time.monotonic() - began
        print(f"interrupt: capture --timeout 2 against a hung renderer ended after {took:.2f} s")
        err = run.stderr.decode(errors="replace")
        check("a timed-out capture exits 5", run.returncode == 5, f"exit {run.returncode}\n{err}")
        check("its line names the timeout", "timed out after 2 s (--timeout 2)" in err, err)
        check("it leaves no file", not [n for n in os.listdir(folder) if n.endswith((".png", ".tmp"))],
              str(os.listdir(folder)))
        check("it ends within a generous bound", took < 30, f"{took:.2f} s")


# Each case: the simulator's options, vexa's words, the simulator's line that
# says the command is under way, what the line vexa ends with names, and
# what vexa says before Ctrl-C (or None).
CASES = [
    ("long-press", [], ["long-press", "100", "100", "--ms", "20000"], "touch down at", "long-press", None),
    ("pinch", [], ["pinch", "270", "480", "50", "200", "--ms", "20000"], "finger 2 move to", "pinch", None),
    ("capture held", ["--hang-on", "capture"], ["--timeout", "0", "capture", "-o", "{folder}/held.png"],
     "capture held unanswered", "capture", "waiting for the renderer of instance 0"),
    ("watch", ["--frame-lines"], ["watch", "--fps", "10", "-o", "{folder}/frames"], "frame 5", "watch", None),
]


def interrupt_case(bin_folder, folder, name, sim_args, words, under_way, stopped, said):
    install = os.path.join(folder, name.replace(" ", "-"))
    with Simulator(bin_folder, install, sim_args) as sim:
        if not check(f"{name}: the simulator serves", sim.serving(), sim.output()):
            return
        words = [w.replace("{folder}", folder) for w in words]
        run = OnTerminal(vexa_command(bin_folder, install, *words), install + ".vexa.log")
        try:
            if not check(f"{name}: is under way", wait_for(lambda: under_way in sim.output(), TIMEOUT),
                         sim.output()):
                return
            if said:
                check(f"{name}: says it waits", wait_for(lambda: said in run.text(), 10), run.text())
            run.control_c()
            ended = wait_for(run.ended, 30)
            check(f"{name}: Ctrl-C ends it", ended, run.text())
            if not ended:
                return
            check(f"{name}: exit code 130", run.code == 130, f"exit {run.code}\n{run.text()}")
            check(f"{name}: says what was stopped", f"stopped by Ctrl-C: {stopped}" in run.text(), run.text())
            # The simulator logs what arrived; give a release in flight a moment.
            time.sleep(0.5)
            left = still_down(sim.output())
            check(f"{name}: the simulator says nothing is left down", not left,
                  f"left down: {left}\n{sim.output()[-2000:]}")
            frames = os.path.join(folder, "frames")
            if os.path.isdir(frames):
                check(f"{name}: no partial file", not [n for n in os.listdir(frames) if n.endswith(".tmp")],
                      str(os.listdir(frames)))
            check(f"{name}: no file of a capture never answered", not os.path.exists(os.path.join(folder, "held.png")))
        finally:
            run.kill()


def shell_interrupt_case(bin_folder, folder):
    """From a Linux shell, as docs/tools.md says: the SIGINT sent to the Linux process named vexa.exe is
    its Ctrl-C ($! of `wine vexa.exe ... &` is Wine's loader, which need not pass a signal on)."""
    install = os.path.join(folder, "shell")
    with Simulator(bin_folder, install) as sim:
        if not check("shell: the simulator serves", sim.serving(), sim.output()):
            return
        log = os.path.join(folder, "shell.log")
        script = (f'wine "{bin_folder}/vexa.exe" --install "{install}" long-press 100 100 --ms 30000 >"{log}" 2>&1 &\n'
                  'loader=$!\n'
                  f'until grep -q "touch down at" "{sim.log_path}"; do sleep 0.1; done\n'
                  f'program=$(pgrep -n -f "vexa.exe --install {install} long-press")\n'
                  'echo "loader $loader, program $program"\n'
                  'kill -INT $program\n'
                  'wait $loader; echo "exit $?"\n')
        done = subprocess.run(["sh", "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
        said = done.stdout
        print("interrupt: shell: " + said.splitlines()[0] if said else "interrupt: shell: no output")
        check("shell: SIGINT to the process named vexa.exe is its Ctrl-C", "exit 130" in said, said + done.stderr)
        with open(log, errors="replace") as f:
            stopped = f.read()
        check("shell: it says what it stopped", "stopped by Ctrl-C: long-press" in stopped, stopped)
        time.sleep(0.5)
        check("shell: the simulator says it released its touch", not still_down(sim.output()),
              sim.output()[-2000:])


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-interrupt.")
    try:
        timeout_case(bin_folder, folder)
        shell_interrupt_case(bin_folder, folder)
        for case in CASES:
            interrupt_case(bin_folder, folder, *case)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
