"""vesperline.remote, the Python package's HTTP client, on this machine's own
Python against a real `vexa serve` under Wine, through the real DLL, against
vexa-sim: the local connection's methods (frames whole and as regions, waits,
display lookup, every input and gesture, the image search) as the simulator
sees them, and its errors by kind. The package is laid out from python/ into a temporary folder
as `make python-stage` lays it out. Every wait is bounded.
Usage: remote_client_test.py BIN_FOLDER
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from serve_client import Server, free_port
from tool_processes import Checks, Simulator, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
WIDTH, HEIGHT = 320, 240
TOKEN = "remote-token-0123456789abcdef"
checks = Checks("remote client", shown=2000)
check = checks.check


def raises(kind, call):
    try:
        call()
    except kind as error:
        return str(error)
    except Exception as other:  # noqa: BLE001 - reported as the wrong kind
        return None if not isinstance(other, kind) else str(other)
    return None


def doc_examples(port, stage, folder):
    """docs/serve.md's curl and Python blocks, run as written against this
    server (its port for 8765, its token in TOKEN)."""
    with open(os.path.join(ROOT, "docs", "serve.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"```(sh|python)\n(.*?)```", text, re.S)
    check("docs/serve.md has its curl and Python examples", [kind for kind, _ in blocks] == ["sh", "sh", "python"])
    environment = dict(os.environ, TOKEN=TOKEN, PYTHONPATH=stage)
    for kind, block in blocks:
        code = block.replace("127.0.0.1:8765", f"127.0.0.1:{port}")
        command = ["bash", "-e", "-c", code] if kind == "sh" else [sys.executable, "-c", code]
        run = subprocess.run(command, cwd=folder, env=environment, capture_output=True, timeout=120)
        said = (run.stdout + run.stderr).decode(errors="replace")
        check(f"docs/serve.md's {kind} example runs as written", run.returncode == 0, said)
        if kind == "sh" and "find?" in code:
            found = [json.loads(line) for line in said.splitlines() if line.startswith("{")]
            check("its finds find the picture it cut, where it was cut",
                  len(found) == 2 and all(f["found"] and (f["best"]["x"], f["best"]["y"]) == (180, 180)
                                          for f in found), said)
        elif kind == "sh":
            check("its frame.png is a PNG", open(os.path.join(folder, "frame.png"), "rb").read(4) == b"\x89PNG")
            check("its region is 100x50 RGB", os.path.getsize(os.path.join(folder, "region.rgb")) == 100 * 50 * 3)


def search_cases(vesperline, emulator, sim):
    """find, tap_image and wait_for_image on the server's search: a template
    cut from a capture of the still picture is found where it was cut from,
    and its centre tapped; seeded noise is not found. A server without /find
    (404 not_found) is said so in one line and searched no further."""
    import numpy  # the test's Python has it (tools/install-deps.sh)

    # Across a crossing of the grid (the pattern alone repeats along its
    # diagonals), below the panel of text; the picture moves for a while
    # after each input: the cut is of it still.
    x, y, w, h = 180, 180, 48, 36
    emulator.wait_until_settled(0.6, 10)
    template = emulator.capture(region=(x, y, w, h))
    try:
        found = emulator.find(template, max_matches=3)
    except vesperline.Error as error:
        if "404 not_found" not in str(error):
            raise
        print("remote client: this vexa serve has no /find; the image search was not tried")
        return
    check("find: the cut is found where it was cut from, score 1",
          found.found and (found.x, found.y, found.width, found.height) == (x, y, w, h) and found.score > 0.999
          and found.matches[:1] == [found.best], found)
    outside = emulator.find(template, region=(0, 0, 100, 80))
    check("find in a region without it: not found", not outside.found, outside)
    tapped = emulator.tap_image(template)
    cx, cy = tapped.best.centre
    check("tap_image taps the centre", wait_for(lambda: f"touch up at {cx},{cy} on display 0" in sim.output(), 10),
          sim.output()[-500:])
    noise = numpy.random.default_rng(7).integers(0, 256, (h, w, 3), dtype=numpy.uint8)  # BGR, as NumPy's go
    said = raises(vesperline.TimedOut, lambda: emulator.wait_for_image(noise, 0.5))
    check("wait_for_image of noise: TimedOut within its time", said is not None and "not found within" in said, said)


def cases(vesperline, url, sim):
    remote = vesperline.remote
    with remote.connect(url, index=0, token=TOKEN, timeout=30) as emulator:
        frame = emulator.capture()
        check("capture: a whole BGRA frame", (frame.width, frame.height, frame.format, len(frame)) ==
              (WIDTH, HEIGHT, "bgra", WIDTH * HEIGHT * 4), repr(frame))
        region = emulator.capture(region=(10, 20, 30, 40), format="rgb")
        check("capture region rgb", (region.width, region.height, region.format, region.frame_width) ==
              (30, 40, "rgb", WIDTH), repr(region))
        # The picture stands still, so the region is the whole frame's pixels.
        same = all(region.pixel(x, y)[:3] == frame.pixel(10 + x, 20 + y)[:3] for x in range(30) for y in range(40))
        check("the region's pixels are the frame's", same)
        again = emulator.capture(into=frame, format="grey", scale=2)
        check("capture into a frame, grey, scale 2", again is frame and (frame.width, frame.height, len(frame)) ==
              (WIDTH // 2, HEIGHT // 2, WIDTH * HEIGHT // 4), repr(frame))

        waited = emulator.wait_for_change(0.3)
        check("wait_for_change on a still picture: timed_out", waited.outcome == "timed_out", waited)
        emulator.tap(10, 20)
        check("tap", wait_for(lambda: "touch up at 10,20 on display 0" in sim.output(), 10), sim.output()[-500:])
        waited = emulator.wait_until_settled(0.2, 10, region=(0, 0, 64, 64))
        check("wait_until_settled after a tap: settled", waited.outcome == "settled" and
              waited.frame.width == 64, waited)

        steps = [
            (lambda: emulator.tap(12, 22, display=1), "touch up at 12,22 on display 1"),
            (lambda: emulator.long_press(30, 40, 0.1), "touch up at 30,40"),
            (lambda: emulator.swipe((50, 60), (150, 160), 0.1), "touch up at 150,160"),
            (lambda: emulator.drag([(5, 5), (25, 25), (45, 5)], 0.2), "touch up at 45,5"),
            (lambda: emulator.pinch((160, 120), 20, 60, 0.1), "finger 2 up at 220,120"),
            (lambda: emulator.pinch((160, 120), 10, 30, 0.1, fingers=(3, 4)), "finger 4 up at 190,120"),
            (lambda: emulator.move_fingers({5: [(1, 1), (2, 2)], 6: [(3, 3), (4, 4)]}, 0.1), "finger 6 up at 4,4"),
            (lambda: emulator.touch_down(70, 80), "touch down at 70,80"),
            (lambda: emulator.touch_up(), "touch up at 70,80"),
            (lambda: emulator.finger_down(7, 90, 100), "finger 7 down at 90,100"),
            (lambda: emulator.finger_up(7), "finger 7 up at 90,100"),
            (lambda: emulator.key_press(66), "key 66"),
            (lambda: emulator.key_down(4), "key 4"),
            (lambda: emulator.key_up(4), "key 4"),
            (lambda: emulator.text("remote"), "remote"),
            (lambda: (emulator.finger_down(8, 9, 9), emulator.key_down(5), emulator.release_all()),
             "key 5 up on display 0; nothing is down on display 0 now"),
        ]
        for i, (step, logged) in enumerate(steps):
            step()
            check(f"step {i}: the simulator saw {logged!r}", wait_for(lambda: logged in sim.output(), 10),
                  sim.output()[-500:])
        check("display_id: the simulator's table", emulator.display_id("com.example.second") == 1)
        check("display_id of an app on no display: None", emulator.display_id("com.nothing") is None)
        search_cases(vesperline, emulator, sim)

        check("a point outside the display: InvalidArgument",
              raises(vesperline.InvalidArgument, lambda: emulator.tap(WIDTH, 0)) is not None)
        check("a region outside the frame: InvalidArgument", raises(
            vesperline.InvalidArgument, lambda: emulator.capture(region=(300, 0, 100, 10))) is not None)
        check("a finger outside 1 to 10: InvalidArgument",
              raises(vesperline.InvalidArgument, lambda: emulator.finger_up(11)) is not None)
        check("an unknown format: InvalidArgument",
              raises(vesperline.InvalidArgument, lambda: emulator.capture(format="cmyk")) is not None)
        # Numbers that are not integers are refused as the local connection
        # refuses them, never cut to other ones.
        for what, call in [("a region of floats", lambda: emulator.capture(region=(10.7, 20, 30, 40))),
                           ("a scale of 1.5", lambda: emulator.capture(scale=1.5)),
                           ("a display of True", lambda: emulator.capture(display=True)),
                           ("a wait's display of 0.5", lambda: emulator.wait_for_change(0.1, display=0.5))]:
            check(f"{what}: TypeError", raises(TypeError, call) is not None)

    check("an instance the server lacks: NoConnection",
          raises(vesperline.NoConnection, lambda: remote.connect(url, index=7, token=TOKEN)) is not None)
    said = raises(vesperline.NoConnection, lambda: remote.connect(url, token="wrong-token-0123456789abcdef"))
    check("a wrong token: NoConnection that says so", said is not None and "wrong_token" in said, said)
    check("a server not there: RpcFailed", raises(
        vesperline.RpcFailed, lambda: remote.connect(f"http://127.0.0.1:{free_port()}", token=TOKEN)) is not None)

    emulator = remote.connect(url, index=1, token=TOKEN)
    sim.stop()
    said = raises(vesperline.RpcFailed, lambda: emulator.tap(1, 1))
    check("the emulator stopped: RpcFailed", said is not None and "not_running" in said, said)
    emulator.close()
    check("a closed connection: NoConnection", raises(vesperline.NoConnection, lambda: emulator.tap(1, 1)) is not None)


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-remote.")
    install = os.path.join(folder, "emu")
    try:
        stage = os.path.join(folder, "stage")
        subprocess.run([sys.executable, os.path.join(ROOT, "python", "build_dist.py"), "stage", stage,
                        "--version", "0.0.0"], check=True, timeout=120, stdout=subprocess.DEVNULL)
        sys.path.insert(0, stage)
        import vesperline
        import vesperline.remote  # noqa: F401 - the module under test

        sim = Simulator(bin_folder, install, ["--instances", "2", "--size", f"{WIDTH}x{HEIGHT}",
                                              "--settle-after-input", "300"])
        try:
            if not check("the simulator serves", sim.serving(), sim.output()):
                return 1
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, "--templates",
                        folder) as server:
                if not check("vexa serve serves", server.serving(), server.text()):
                    return 1
                doc_examples(port, stage, folder)
                cases(vesperline, f"http://127.0.0.1:{port}", sim)
        finally:
            sim.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
