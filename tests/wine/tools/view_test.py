"""vexa view and vexa play against vexa-sim, under an X server of their own.

Xvfb is the screen, xdotool the mouse and keyboard, ImageMagick's import
the camera. The Wine programs run in a Wine prefix made here once Xvfb is up
(a prefix whose desktop started without a display draws no windows). Every
wait is bounded. The whole run skips, with a message, only when Xvfb cannot
start.
Usage: view_test.py BIN_FOLDER [SCREENSHOT.png]
"""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from tool_processes import Simulator, vexa_command, wait_for

SCREEN = (1600, 1200)
LAYOUT = re.compile(r"display \d+ \((\d+)x(\d+)(?:, rotation \d+)?\) drawn (\d+)x(\d+) at screen (-?\d+),(-?\d+), "
                    r"in a window of (\d+)x(\d+)")
INPUT = re.compile(r"instance 0: ((?:touch|finger \d) (?:down at|move to|up at) \d+,\d+|key \d+ (?:down|up)|text .*?)"
                   r"(?: on display \d+)?(?:; (?:still down|nothing is down) on display \d+.*)?$")


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, **kwargs)


def xdotool(*words):
    run(["xdotool", *[str(w) for w in words]])


def inputs(text):
    """The simulator's input lines, in order, without their prefix."""
    return [m.group(1) for m in map(INPUT.match, text.splitlines()) if m]


def rgb_pixels(png, size=None, crop=None, averaged=False):
    """The PNG's pixels as RGB bytes, cropped (w, h, x, y) and then sampled to size (or, averaged, each
    pixel the mean of those it covers)."""
    command = ["convert", png]
    if crop:
        command += ["-crop", "%dx%d+%d+%d" % crop, "+repage"]
    if size:
        command += ["-scale" if averaged else "-sample", "%dx%d!" % size]
    result = subprocess.run(command + ["rgb:-"], stdout=subprocess.PIPE, timeout=60, check=True)
    return result.stdout


class View:
    """vexa view on the simulator, its output in a log; closed by close()."""

    def __init__(self, env, sim, folder, args):
        self.env, self.sim, self.folder = env, sim, folder
        self.log_path = os.path.join(folder, "view-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(vexa_command(env.bin, sim.install, "view", *args), cwd=folder,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        check(wait_for(lambda: LAYOUT.search(self.output()) or self.process.poll() is not None, 60)
              and LAYOUT.search(self.output()), "the view did not open:\n" + self.output())
        # The first frames drawn, and the window mapped on the X server.
        check(wait_for(lambda: self.window_id(), 30), "no X window for the view")
        time.sleep(1.0)

    def window_id(self):
        found = run(["xdotool", "search", "--onlyvisible", "--name", "vexa view"]).stdout.split()
        self.window = found[0].decode() if found else None
        return self.window

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def layout(self):
        fw, fh, dw, dh, x, y, cw, ch = map(int, LAYOUT.findall(self.output())[-1])
        return fw, fh, dw, dh, x, y, cw, ch

    def shown_at(self, screen):
        """The device point that screen pixel `screen` shows."""
        fw, fh, dw, dh, x, y, _, _ = self.layout()
        return ((screen[0] - x) * fw // dw, (screen[1] - y) * fh // dh)

    def screen_point(self, device):
        """The screen pixel whose centre shows device point `device`."""
        fw, fh, dw, dh, x, y, _, _ = self.layout()
        return (x + int((device[0] + 0.5) * dw / fw), y + int((device[1] + 0.5) * dh / fh))

    def move(self, device):
        xdotool("mousemove", *self.screen_point(device))

    def drag(self, start, end, steps=6, pause=0.06):
        self.move(start)
        xdotool("mousedown", 1)
        for i in range(1, steps + 1):
            time.sleep(pause)
            self.move((start[0] + (end[0] - start[0]) * i // steps, start[1] + (end[1] - start[1]) * i // steps))
        time.sleep(0.15)
        xdotool("mouseup", 1)

    def key(self, *keys):
        xdotool("windowfocus", "--sync", self.window)
        xdotool("key", *keys)

    def said(self, pattern, seconds=10):
        found = []

        def look():
            found[:] = re.findall(pattern, self.output())
            return found

        wait_for(look, seconds)
        return found

    def close(self):
        if self.process.poll() is None:
            if self.window_id():
                self.key("alt+F4")
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise Failure("the view did not close at Alt+F4:\n" + self.output())
        self.log.close()


class Environment:
    def __init__(self, bin_folder, folder):
        self.bin, self.folder = bin_folder, folder
        self.sims = 0

    def simulator(self, args=()):
        self.sims += 1
        sim = Simulator(self.bin, os.path.join(self.folder, "emu%d" % self.sims), list(args))
        check(sim.serving(), "the simulator did not start:\n" + sim.output())
        return sim

    def capture(self, sim, path):
        result = run(vexa_command(self.bin, sim.install, "capture", "-o", path))
        check(result.returncode == 0, "vexa capture failed: " + result.stdout.decode(errors="replace"))


def wait_for_inputs(sim, before, count, seconds=15, ups=0):
    """The inputs after the first `before`, once there are `count` of them, `ups` of them releases."""
    def new():
        return inputs(sim.output())[before:]

    wait_for(lambda: len(new()) >= count and sum(" up at " in line for line in new()) >= ups, seconds)
    return new()


def test_taps(env):
    """A click lands as a tap at the device point the window shows there."""
    cases = [
        ("rotation 0, one window pixel a frame pixel", [], ["--zoom", "1"]),
        ("rotation 0, a window half the frame's size", [], ["--zoom", "0.5"]),
        ("rotation 90, a window 0.7 of the frame's size", ["--rotation", "90"], ["--zoom", "0.7"]),
    ]
    for name, sim_args, view_args in cases:
        with env.simulator(sim_args) as sim:
            view = View(env, sim, env.folder, view_args)
            try:
                # (13, 27) at a window smaller than the frame: the pixel that
                # shows it shows its neighbours too, and the first of them counts.
                for device in [(200, 450), (13, 27)]:
                    before = len(inputs(sim.output()))
                    view.move(device)
                    xdotool("click", 1)
                    got = wait_for_inputs(sim, before, 2)
                    shown = view.shown_at(view.screen_point(device))
                    check(device != (200, 450) or shown == device, "(200, 450) is not shown where it is aimed")
                    want = ["touch down at %d,%d" % shown, "touch up at %d,%d" % shown]
                    check(got == want, "%s: a click at device point %s gave %s" % (name, device, got))
            finally:
                view.close()
        print("passed: taps, %s" % name)


def test_resized_and_moved(env):
    """A window resized or moved by the window system still aims at what it shows."""
    with env.simulator() as sim:
        view = View(env, sim, env.folder, ["--zoom", "0.5"])
        try:
            for change in [("windowsize", 500, 420), ("windowmove", 300, 200)]:
                layouts = len(LAYOUT.findall(view.output()))
                xdotool(change[0], view.window, *change[1:])
                check(wait_for(lambda: len(LAYOUT.findall(view.output())) > layouts, 10),
                      "the view did not see the %s:\n%s" % (change[0], view.output()))
                time.sleep(0.3)
                before = len(inputs(sim.output()))
                view.move((200, 450))
                xdotool("click", 1)
                shown = view.shown_at(view.screen_point((200, 450)))
                got = wait_for_inputs(sim, before, 2)
                check(got == ["touch down at %d,%d" % shown, "touch up at %d,%d" % shown] and
                      abs(shown[0] - 200) <= 2 and abs(shown[1] - 450) <= 2,
                      "after a %s a click at 200,450 gave %s" % (change[0], got))
        finally:
            view.close()
    print("passed: resized and moved, a click lands where the window shows it")


def test_gestures(env, screenshot):
    """A drag follows the mouse; Ctrl + drag pinches about where it began; a wheel turn swipes."""
    with env.simulator() as sim:
        view = View(env, sim, env.folder, ["--zoom", "1"])
        try:
            if screenshot:  # the window with a selection and the status under the pointer, for the docs
                xdotool("keydown", "shift")
                view.drag((300, 100), (419, 159), steps=3)
                xdotool("keyup", "shift")
                view.move((212, 456))
                time.sleep(0.6)
                _, _, _, _, x, y, cw, ch = view.layout()
                run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (cw, ch, x, y), "+repage", screenshot])
                print("the window's screenshot: " + screenshot)
            before = len(inputs(sim.output()))
            view.drag((100, 200), (300, 600))
            got = wait_for_inputs(sim, before, 3, ups=1)
            check(got[0] == "touch down at 100,200" and got[-1] == "touch up at 300,600" and
                  got[-2] == "touch move to 300,600" and len(got) >= 4,
                  "a drag from 100,200 to 300,600 gave %s" % got)
            ys = [int(line.split(",")[1]) for line in got[1:-1]]
            check(ys == sorted(ys), "the drag's moves go back and forth: %s" % got)
            print("passed: a drag is a touch that follows the mouse (%d moves)" % (len(got) - 2))

            before = len(inputs(sim.output()))
            xdotool("keydown", "ctrl")
            view.drag((270, 480), (370, 480))
            xdotool("keyup", "ctrl")
            got = wait_for_inputs(sim, before, 6, ups=2)
            want_end = ["finger 1 move to 370,480", "finger 2 move to 170,480", "finger 1 up at 370,480",
                        "finger 2 up at 170,480"]
            check(got[:2] and got[0].startswith("finger 1 down at") and got[1].startswith("finger 2 down at") and
                  got[-4:] == want_end, "a Ctrl + drag from 270,480 to 370,480 gave %s" % got)
            print("passed: Ctrl + drag pinches about where it began")

            before = len(inputs(sim.output()))
            view.move((270, 480))
            xdotool("click", 5)  # a turn towards the user
            got = wait_for_inputs(sim, before, 3, ups=1)
            check(got[0] == "touch down at 270,480" and got[-1] == "touch up at 270,320",
                  "a wheel turn at 270,480 gave %s" % got)
            print("passed: a wheel turn is a short swipe")

            before = len(inputs(sim.output()))
            view.key("a", "b", "Return", "BackSpace", "Escape")
            got = wait_for_inputs(sim, before, 8)
            want = ["text 'a'", "text 'b'", "key 66 down", "key 66 up", "key 67 down", "key 67 up", "key 4 down",
                    "key 4 up"]
            check([g.replace('"', "'") for g in got] == want, "typing a, b, Enter, Backspace, Escape gave %s" % got)
            print("passed: characters go as text, Enter, Backspace and Escape as key codes")
        finally:
            view.close()


def test_picture_status_and_template(env):
    """The window shows the display's picture; the status line names the point and colour under the
    pointer; a selected rectangle saves as the same pixels as a region of a capture."""
    # A picture that stays still without input, so that captures made one after another agree.
    with env.simulator(["--settle-after-input", "1"]) as sim:
        view = View(env, sim, env.folder, ["--zoom", "0.5"])
        try:
            _, _, dw, dh, x, y, _, _ = view.layout()
            shot = os.path.join(env.folder, "screen.png")
            run(["import", "-window", "root", shot])
            capture = os.path.join(env.folder, "capture.png")
            env.capture(sim, capture)
            shown = rgb_pixels(shot, crop=(dw, dh, x, y))
            frame = rgb_pixels(capture, size=(dw, dh), averaged=True)
            check(len(shown) == len(frame) == dw * dh * 3, "the pictures differ in size")
            # Red moves with the frame number; green and blue depend only on the point.
            difference = sum(abs(shown[i] - frame[i]) for i in range(len(frame)) if i % 3) / (len(frame) * 2 / 3)
            check(difference < 3, "the window's picture differs from a capture by %.1f a byte" % difference)
            print("passed: at half size the window shows the capture's pixels averaged (mean difference %.2f a byte)"
                  % difference)
            # The grid line at x 100 stays visible: the window column that shows frame columns 100 and 101 is
            # lighter than the columns beside it, on rows away from the horizontal lines.
            column = 100 * dw // 540
            rows = [r for r in range(dh) if (r * 960 // dh) % 100 > 10]

            def green(c):
                return sum(shown[(r * dw + c) * 3 + 1] for r in rows) / len(rows)
            check(green(column) > green(column - 2) + 30 and green(column) > green(column + 2) + 30,
                  "the grid line at 100 is not seen: green %.0f beside %.0f and %.0f" %
                  (green(column), green(column - 2), green(column + 2)))
            print("passed: a grid line one pixel wide stays visible at half size")

            view.move((212, 456))
            time.sleep(0.3)
            view.key("ctrl+c")
            copied = view.said(r"copied (\d+,\d+) #([0-9A-F]{6}) \(BGRA (\d+),(\d+),(\d+),(\d+)\)")
            check(copied, "Ctrl+C copied nothing:\n" + view.output())
            point, hex_colour, b, g, r, a = copied[-1]
            pixel = rgb_pixels(capture, crop=(1, 1, 212, 456))
            check(point == "212,456" and int(hex_colour[2:4], 16) == pixel[1] == int(g) and
                  int(hex_colour[4:6], 16) == pixel[2] == int(b) and int(hex_colour[0:2], 16) == int(r) and
                  a == "255", "the status at 212,456 said %s, the capture has RGB %s" % (copied[-1], tuple(pixel)))
            print("passed: the status line's point and colour at 212,456 (#%s)" % hex_colour)

            # The note "copied ..." leaves the status line after a few seconds.
            _, _, _, _, _, _, cw, ch = view.layout()

            def status_ink():
                run(["import", "-window", "root", shot])
                strip = rgb_pixels(shot, crop=(cw, ch - dh, x, y + dh))
                return sum(1 for i in range(0, len(strip), 3) if strip[i] < 128)
            with_note = status_ink()
            time.sleep(5)
            without = status_ink()
            check(with_note > without + 50, "the status line kept its note: %d dark pixels, then %d" %
                  (with_note, without))
            print("passed: the status line's note goes after a while (%d dark pixels, then %d)" % (with_note, without))

            xdotool("keydown", "shift")
            view.drag((300, 100), (399, 149), steps=3)
            xdotool("keyup", "shift")
            check(view.said(r"copied 300,100,100,50"), "Shift + drag did not copy 300,100,100,50:\n" + view.output())
            open(os.path.join(env.folder, "template-001.png"), "wb").close()  # a name already taken
            view.key("ctrl+s")
            saved = view.said(r"saved 300,100,100,50 into (.*template-002\.png); the same rectangle: "
                              r"vexa capture --region 300,100,100,50 -o template-002\.png")
            check(saved, "Ctrl+S did not save template-002.png:\n" + view.output())
            template = os.path.join(env.folder, "template-002.png")
            env.capture(sim, capture)
            check(rgb_pixels(template) == rgb_pixels(capture, crop=(100, 50, 300, 100)),
                  "the template's pixels are not those of the rectangle")
            cut = os.path.join(env.folder, "cut.png")
            result = run(vexa_command(env.bin, sim.install, "capture", "--region", "300,100,100,50", "-o", cut))
            check(result.returncode == 0, "vexa capture --region failed: " + result.stdout.decode(errors="replace"))
            with open(template, "rb") as a, open(cut, "rb") as b:
                check(a.read() == b.read(), "the template differs from vexa capture --region's file")
            check(os.path.getsize(os.path.join(env.folder, "template-001.png")) == 0, "a template overwrote a file")
            print("passed: the template is vexa capture --region's file byte for byte, under a free name")
        finally:
            view.close()


def test_recording_replays(env):
    """What the view records, vexa play replays to the same simulator log."""
    for name in os.listdir(env.folder):
        if name.startswith("recording-"):
            os.remove(os.path.join(env.folder, name))
    with env.simulator() as sim:
        view = View(env, sim, env.folder, ["--zoom", "1"])
        try:
            view.key("F5")
            check(view.said(r"recording into .*recording-001\.vexa"), "F5 did not start a recording")
            before = len(inputs(sim.output()))
            view.move((200, 450))
            xdotool("click", 1)
            # A wait for the square about the pointer, right after the tap.
            view.key("ctrl+w")
            check(view.said(r"recorded a wait for a change of 168,418,64,64"), "Ctrl + W recorded no wait")
            view.drag((100, 200), (150, 300), steps=3)
            xdotool("keydown", "ctrl")
            view.drag((270, 480), (300, 500), steps=2)
            xdotool("keyup", "ctrl")
            view.key("h", "i", "Return")
            time.sleep(0.5)
            # Near a corner the square is held to the frame (540x960).
            view.move((530, 5))
            view.key("ctrl+w")
            check(view.said(r"recorded a wait for a change of 476,0,64,64"), "Ctrl + W at a corner recorded no wait")
            view.key("F5")
            check(view.said(r"recorded \d+ commands into"), "F5 did not end the recording:\n" + view.output())
            recorded = inputs(sim.output())[before:]
        finally:
            view.close()
        script = os.path.join(env.folder, "recording-001.vexa")
        with open(script) as f:
            text = f.read()
        check("vexa tap 200 450\nvexa wait change --region 168,418,64,64\nsleep " in text and
              "vexa text hi\n" in text and
              "vexa key press enter\nvexa wait change --region 476,0,64,64\n" in text and re.search(r"\nvexa drag 100,200 \d+:\d+,\d+ ", text) and
              "vexa touch down" not in text and
              "# replay: vexa --install '%s' play recording-001.vexa\n" % windows_path(sim.install) in text,
              "the script lacks its tap, waits, drag, pauses, text or key, or its replay line:\n" + text)
        before = len(inputs(sim.output()))
        result = run(vexa_command(env.bin, sim.install, "play", script, "--speed", "2"), cwd=env.folder)
        check(result.returncode == 0, "vexa play failed: " + result.stdout.decode(errors="replace"))
        # The characters typed one by one are one text in the script.
        recorded = joined_texts(recorded)
        replayed = wait_for_inputs(sim, before, len(recorded))
        check(replayed == recorded, "the replay gave\n%s\nthe recording\n%s" % (replayed, recorded))
        print("passed: a recorded script (%d lines) replays to the same log (%d inputs)" %
              (len(text.splitlines()), len(recorded)))


def joined_texts(lines):
    """The input lines with each run of texts joined into one, as a script types them."""
    joined = []
    for line in lines:
        if line.startswith('text "') and joined and joined[-1].startswith('text "'):
            joined[-1] = joined[-1][:-1] + line[len('text "'):]
        else:
            joined.append(line)
    return joined


def test_close_mid_drag(env):
    """Closing the window while a finger is down lets it go."""
    with env.simulator() as sim:
        view = View(env, sim, env.folder, ["--zoom", "1"])
        try:
            view.move((100, 100))
            xdotool("mousedown", 1)
            view.move((150, 180))
            check(wait_for(lambda: "touch move to 150,180" in sim.output(), 10), "the drag did not move")
            view.key("alt+F4")
            check(wait_for(lambda: view.process.poll() is not None, 30), "the view did not close mid-drag")
        finally:
            xdotool("mouseup", 1)
            view.close()
        got = inputs(sim.output())
        check(got[-1] == "touch up at 150,180", "closing mid-drag left %s last" % got[-1:])
        print("passed: closing the window mid-drag lifts the touch")


def test_hung_and_lost(env):
    """A renderer that never answers shows as waiting and input still goes; a simulator that stops
    shows as a lost connection, and the view goes on once it is back."""
    with env.simulator(["--hang-on", "capture"]) as sim:
        view = View(env, sim, env.folder, ["--zoom", "0.5"])
        try:
            check(view.said(r"view: waiting for the renderer"), "a hung renderer is not shown:\n" + view.output())
            before = len(inputs(sim.output()))
            view.move((200, 450))
            xdotool("click", 1)
            got = wait_for_inputs(sim, before, 2)
            check(got == ["touch down at 200,450", "touch up at 200,450"], "a click while hung gave %s" % got)
        finally:
            view.close()
    print("passed: a hung renderer shows as waiting, and clicks still land")
    sim = env.simulator()
    view = View(env, sim, env.folder, ["--zoom", "0.5"])
    try:
        sim.stop()
        check(view.said(r"view: connection lost: retrying"), "a lost connection is not shown:\n" + view.output())
        sim = Simulator(env.bin, sim.install)
        check(sim.serving(), "the simulator did not start again")
        check(view.said(r"connection lost: retrying\n(?:.*\n)*vexa: view: frames coming", 30),
              "the view did not come back:\n" + view.output())
        view.move((200, 450))
        xdotool("click", 1)
        got = wait_for_inputs(sim, 0, 2)
        check(got == ["touch down at 200,450", "touch up at 200,450"], "a click after the restart gave %s" % got)
    finally:
        view.close()
        sim.stop()
    print("passed: a lost connection is shown, retried and taken up again")


def test_bad_scripts(env):
    """vexa play checks the whole script before it sends anything, and names the line at fault."""
    cases = [
        ("vexa tap 1 2\nvexa tap 1\n", "line 2: tap needs X Y"),
        ("vexa capture -o x.png\n", "line 1: vexa play does not run capture; a step is one of tap, "),
        ("vexa --index 1 tap 1 2\n", "line 1: a script's steps go to the instance vexa play connects to"),
        ("vexa tap 1 2\nvexa --timeout 1 long-press 1 2\n", "line 2: a script's input steps run with the --timeout "
                                                          "of vexa play; drop it here"),
        ("vexa --quiet tap 1 2\n", "line 1: a script's steps run with the --quiet of vexa play"),
        ("# a note\n\nsleep forever\n", "line 3: sleep takes one number of seconds"),
        ("tap 1 2\n", "line 1: a step is \"vexa COMMAND ...\""),
        ("vexa text 'open\n", "line 1: a single quote that is not closed"),
        ("vexa key press enter\nvexa key press entr\n", "line 2: CODE must be a whole number or a key name, not "
                                                       "'entr'; did you mean enter?"),
        (b"vexa text '\xe9t\xe9'\n", "line 1: byte 0xE9 at column 12 is not UTF-8"),
    ]
    for text, message in cases:
        path = os.path.join(env.folder, "bad.vexa")
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        result = run(vexa_command(env.bin, os.path.join(env.folder, "nowhere"), "play", path))
        said = result.stdout.decode(errors="replace")
        check(result.returncode == 2 and message in said, "playing %r gave %d: %s" % (text, result.returncode, said))
    print("passed: %d faulty scripts refused before anything is sent" % len(cases))
    result = run(vexa_command(env.bin, os.path.join(env.folder, "nowhere"), "play", "nosuch.vexa"), cwd=env.folder)
    said = result.stdout.decode(errors="replace")
    check(result.returncode == 4 and "cannot read the script nosuch.vexa: there is no such file" in said,
          "playing a missing script gave %d: %s" % (result.returncode, said))
    print("passed: a missing script is named as missing")


def windows_path(path):
    """The path as a Windows program under Wine names it: on drive Z:, with backslashes."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def test_prefix_without_display(env):
    """A Wine prefix whose first program started without a display: the view says so and what to do."""
    prefix = os.path.join(env.folder, "prefix-without-display")
    bare = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    bare["WINEPREFIX"] = prefix
    subprocess.run(["wineboot", "-i"], env=bare, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
    install = os.path.join(env.folder, "emu-bare")
    sim = subprocess.Popen(["wine", os.path.join(env.bin, "vexa-sim.exe"), "--install", install], env=bare,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        with_display = dict(bare, DISPLAY=os.environ["DISPLAY"])
        time.sleep(3)
        result = subprocess.run(vexa_command(env.bin, install, "--timeout", "20", "view"), env=with_display,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        said = result.stdout.decode(errors="replace")
        check(result.returncode == 4 and "(system error 1400)" in said and "this Wine prefix has no display" in said
              and "wineserver -k" in said and "DISPLAY=:0 wine vexa.exe --install DIR view" in said,
              "a view in a prefix without a display gave %d: %s" % (result.returncode, said))
    finally:
        subprocess.run(["wineserver", "-k"], env=bare, timeout=60)
        subprocess.run(["wineserver", "-w"], env=bare, timeout=60)
        sim.wait(timeout=60)
    print("passed: a prefix whose desktop has no display is named, with the commands that mend it")


def test_play_interrupted(env):
    """Ctrl-C typed at vexa play stops it between steps and lets go of what the script left pressed."""
    with env.simulator() as sim:
        path = os.path.join(env.folder, "held.vexa")
        with open(path, "w") as f:
            f.write("vexa touch down 100 120\nvexa key down 66\nsleep 60\nvexa touch up\n")
        pid, terminal = pty.fork()
        if pid == 0:
            command = vexa_command(env.bin, sim.install, "play", path)
            os.execvp(command[0], command)
        output = []

        def ended():
            while select.select([terminal], [], [], 0)[0]:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output.append(chunk)
            return os.waitpid(pid, os.WNOHANG)[0] == pid

        try:
            check(wait_for(lambda: "key 66 down" in sim.output(), 30), "the script did not start:\n" + sim.output())
            time.sleep(0.5)
            os.write(terminal, b"\x03")
            check(wait_for(ended, 20), "Ctrl-C did not stop vexa play")
            pid = None
        finally:
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        # Wine's console on a terminal moves the cursor where a space goes.
        said = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", re.sub(r"\x1b\[1C", " ", b"".join(output).decode(errors="replace")))
        got = inputs(sim.output())
        check(got[:2] == ["touch down at 100,120", "key 66 down"] and
              sorted(got[2:]) == ["key 66 up", "touch up at 100,120"],
              "Ctrl-C during the script's pause left %s" % got)
        check("released" in said, "vexa play said: %r" % said)
    print("passed: Ctrl-C stops vexa play and lets go of its touch and key")


def test_rate(env):
    """How fast the view draws 1280x720 while it is sent a drag (a figure, not a limit)."""
    with env.simulator(["--size", "1280x720"]) as sim:
        view = View(env, sim, env.folder, ["--zoom", "1"])
        try:
            time.sleep(2)
            for _ in range(3):
                view.drag((100, 100), (1100, 600), steps=20, pause=0.05)
        finally:
            view.close()
        summary = view.said(r"view closed: (.*)")
        print("figure: 1280x720 while dragging: %s" % (summary[-1] if summary else "no summary"))


def main():
    bin_folder = sys.argv[1]
    screenshot = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    if not shutil.which("Xvfb") or not shutil.which("xdotool") or not shutil.which("import"):
        print("SKIPPED: Xvfb, xdotool or ImageMagick is missing (tools/install-deps.sh installs them)")
        return 0
    folder = tempfile.mkdtemp(prefix="vexa-view.")
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten",
                             "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    end = time.monotonic() + 20
    while time.monotonic() < end and not number.endswith(b"\n"):
        os.set_blocking(read, False)
        try:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        except BlockingIOError:
            time.sleep(0.05)
    os.close(read)
    if not number.strip().isdigit():
        xvfb.kill()
        xvfb.wait()
        print("SKIPPED: Xvfb could not start")
        return 0
    os.environ["DISPLAY"] = ":" + number.strip().decode()
    os.environ["WINEPREFIX"] = os.path.join(folder, "prefix")
    env = Environment(bin_folder, folder)
    failed = False
    try:
        run(["wineboot", "-i"])
        for test in [test_taps, test_resized_and_moved, lambda e: test_gestures(e, screenshot), test_picture_status_and_template,
                     test_recording_replays, test_close_mid_drag, test_hung_and_lost, test_bad_scripts, test_play_interrupted, test_rate,
                     test_prefix_without_display]:
            try:
                test(env)
            except Failure as failure:
                failed = True
                print("FAILED: %s" % failure)
    finally:
        subprocess.run(["wineserver", "-k"], timeout=60)
        subprocess.run(["wineserver", "-w"], timeout=60)
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
