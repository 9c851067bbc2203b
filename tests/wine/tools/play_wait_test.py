"""vexa play's wait steps against a simulator whose picture stays still
between inputs (--settle-after-input): a script that taps only once the
screen changes, the change made by another vexa after a random delay, then
waits for the picture to settle; and waits that end at their own --timeout or
at vexa play's, named by their line, with exit code 5 and nothing after them
sent. Every wait is bounded.
Usage: play_wait_test.py BIN_FOLDER
"""
import os
import random
import re
import subprocess
import sys
import time

from simulated_run import run_cases
from tool_processes import TIMEOUT, Checks, vexa_command, wait_for

# The simulator's picture moves for this long after each input. The waits
# watch its bands, away from the panel of words at the top left.
MOVES_MS = 300
INPUT = re.compile(r"^instance 0: ((?:touch|key \d+) (?:down|up)(?: at \d+,\d+)?)", re.MULTILINE)
checks = Checks("play and wait")
check = checks.check


def inputs(log):
    return INPUT.findall(log)


def script(folder, text):
    path = os.path.join(folder, "steps.vexa")
    with open(path, "w") as f:
        f.write(text)
    return path


def tap_once_changed(bin_folder, folder, sim):
    """The script's wait sees the change that another vexa makes after a
    random delay, and only then does the script tap."""
    path = script(folder, "# taps the button once the screen shows it\n"
                          "vexa wait change --region 160,120,100,100\n"
                          "vexa tap 50 60\n"
                          "vexa wait settle --for 200\n"
                          "vexa key press back\n")
    log_before = len(sim.output())
    playing = subprocess.Popen(vexa_command(bin_folder, sim.install, "--timeout", "30", "play", path),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        # The wait is under way once its captures come.
        def captures():
            return sim.output()[log_before:].count("capture of display")

        wait_for(lambda: captures() > 2 or playing.poll() is not None, TIMEOUT)
        check("the wait captures", captures() > 2, sim.output()[log_before:])
        delay = random.uniform(0.3, 2.5)
        time.sleep(delay)
        print(f"play and wait: the change comes {delay:.2f} s after the wait began")
        changed = subprocess.run(vexa_command(bin_folder, sim.install, "key", "press", "home"),
                                 capture_output=True, timeout=TIMEOUT)
        check("the change: a key from another vexa", changed.returncode == 0, changed.stdout + changed.stderr)
        out, _ = playing.communicate(timeout=TIMEOUT)
    finally:
        if playing.poll() is None:
            playing.kill()
            playing.wait()
    said = out.decode(errors="replace")
    check("vexa play ran every step", playing.returncode == 0 and "played 4 commands" in said, said)
    check("its wait saw the change, then the picture settled", "vexa: changed: display 0 region 160,120,100,100" in said
          and "vexa: settled: display 0 unchanged for 200 ms" in said, said)
    got = inputs(sim.output()[log_before:])
    check("the tap came only after the change, the key after the tap",
          got == ["key 3 down", "key 3 up", "touch down at 50,60", "touch up at 50,60", "key 4 down", "key 4 up"],
          got)


# (what, the script, vexa play's own options, the line expected, the inputs sent)
FAILING = [
    ("a wait that ends at its own --timeout",
     "vexa tap 10 10\nsleep 0.6\nvexa wait change --region 160,120,50,50 --timeout 1\nvexa tap 20 20\n", [],
     "vexa: play: line 3: wait change: no change within 1000 ms",
     ["touch down at 10,10", "touch up at 10,10"]),
    ("a wait that ends at vexa play's --timeout",
     "# settles only after 5 s\nvexa wait settle --for 5000\nvexa key press back\n", ["--timeout", "1"],
     "vexa: play: line 2: wait settle: not settled within 1000 ms", []),
]


def failing_waits(bin_folder, folder, sim):
    for what, text, options, line, sent in FAILING:
        time.sleep(2 * MOVES_MS / 1000)  # the picture still again
        path = script(folder, text)
        log_before = len(sim.output())
        began = time.monotonic()
        run = subprocess.run(vexa_command(bin_folder, sim.install, *options, "play", path), capture_output=True,
                             timeout=TIMEOUT)
        took = time.monotonic() - began
        said = (run.stdout + run.stderr).decode(errors="replace")
        print(f"play and wait: {what}: ended in {took:.2f} s")
        check(f"{what}: exit code 5, its line named", run.returncode == 5 and line + "\n" in said, said)
        got = inputs(sim.output()[log_before:])
        check(f"{what}: nothing after it sent", got == sent, got)


def main():
    bin_folder = sys.argv[1]

    def cases(run):
        tap_once_changed(bin_folder, run.folder, run.sim)
        failing_waits(bin_folder, run.folder, run.sim)

    return run_cases(checks, "vexa-play.", bin_folder,
                     ["--size", "320x240", "--settle-after-input", str(MOVES_MS), "--frame-lines"], cases)


if __name__ == "__main__":
    sys.exit(main())
