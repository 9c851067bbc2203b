"""vexa find against a simulator whose picture stays still between inputs
(--settle-after-input): a template cut from a capture is found at the place
it was cut from (--json and the text line), inside a --region that holds
it, and not in one that does not; a template of noise is not found (exit
code 4); a file that is no PNG is refused before anything is connected.
wait image finds a template that is there at once and ends at --timeout
(exit code 5) for one that is not; a script of vexa play waits for the
template and taps its centre (tap-image); tap-image of noise taps nothing;
and a script taps a picture only once it appears, after a random delay.
Usage: find_test.py BIN_FOLDER
"""
import json
import os
import random
import re
import struct
import subprocess
import sys
import time
import zlib

from simulated_run import run_cases
from tool_processes import TIMEOUT, Checks, read_png, vexa_command

WIDTH, HEIGHT = 320, 240
INPUT = re.compile(r"^instance 0: (touch (?:down|up)(?: at \d+,\d+)?)", re.MULTILINE)
checks = Checks("find")
check = checks.check


def vexa(bin_folder, install, *words):
    run = subprocess.run(vexa_command(bin_folder, install, *words), capture_output=True, timeout=TIMEOUT)
    return run.returncode, run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")


def write_png(path, width, height, rgb, channels=3):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + rgb[y * width * channels:(y + 1) * width * channels] for y in range(height))
    kind = 2 if channels == 3 else 6  # RGB or RGBA
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, kind, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def cut(full, x, y, w, h):
    return b"".join(full[((y + row) * WIDTH + x) * 3:((y + row) * WIDTH + x + w) * 3] for row in range(h))


def cases(run):
    bin_folder, folder, install, sim = run.bin_folder, run.folder, run.install, run.sim
    full_png = os.path.join(folder, "full.png")
    code, out, err = vexa(bin_folder, install, "capture", "-o", full_png)
    if not check("a full capture", code == 0, out + err):
        return
    _, _, _, full = read_png(full_png)
    x, y, w, h = 150, 100, 48, 36
    patch = cut(full, x, y, w, h)
    check("the template is no flat colour", len(set(patch)) > 4)
    template = os.path.join(folder, "template.png")
    write_png(template, w, h, patch)

    code, out, err = vexa(bin_folder, install, "find", template, "--json")
    answer = json.loads(out) if code in (0, 4) and out.strip() else {}
    best = answer.get("best", {})
    check("found: exit 0", code == 0, out + err)
    check("at the place it was cut from", (best.get("x"), best.get("y"), best.get("width"),
                                           best.get("height")) == (x, y, w, h), out)
    check("scoring 1", best.get("score", 0) > 0.999, out)
    check("--json says found", answer.get("found") is True and answer.get("matches") is None, out)

    code, out, err = vexa(bin_folder, install, "find", template, "--region", "100,60,150,120", "--all")
    check("in a region that holds it, the text line names the place",
          code == 0 and f"at {x},{y} ({w}x{h}, score 1.000)" in out, out + err)
    code, out, err = vexa(bin_folder, install, "find", template, "--region", "0,0,100,80", "--json")
    answer = json.loads(out) if out.strip() else {}
    check("in a region without it: not found, exit 4",
          code == 4 and answer.get("found") is False and "not found" in err, out + err)

    noise = random.Random(7)
    write_png(os.path.join(folder, "noise.png"), 24, 24, bytes(noise.randrange(256) for _ in range(24 * 24 * 3)))
    code, out, err = vexa(bin_folder, install, "find", os.path.join(folder, "noise.png"))
    check("a template of noise: not found, exit 4", code == 4 and "not found" in err, out + err)

    with open(os.path.join(folder, "not.png"), "wb") as f:
        f.write(b"GIF89a")
    code, out, err = vexa(bin_folder, install, "find", os.path.join(folder, "not.png"))
    check("a file that is no PNG is refused", code == 4 and "is not a PNG file" in err, out + err)
    code, out, err = vexa(bin_folder, install, "find", template, "--threshold", "1.5")
    check("a threshold past 1 is a usage error", code == 2 and "--threshold" in err, out + err)

    code, out, err = vexa(bin_folder, install, "wait", "image", template, "--json")
    answer = json.loads(out) if out.strip() else {}
    check("wait image of a template that is there: found at its first search",
          code == 0 and answer.get("found") is True and answer.get("searches") == 1, out + err)
    code, out, err = vexa(bin_folder, install, "--timeout", "1", "wait", "image",
                          os.path.join(folder, "noise.png"), "--json")
    answer = json.loads(out) if out.strip() else {}
    check("wait image of noise: ends at --timeout, exit 5",
          code == 5 and answer.get("found") is False and 1000 <= answer.get("elapsed_ms", 0) < 5000
          and answer.get("searches", 0) >= 2, out + err)

    steps = os.path.join(folder, "steps.vexa")
    with open(steps, "w") as f:
        f.write(f"vexa wait image {template} --timeout 2\nvexa tap-image {template}\n")
    before = len(sim.output())
    code, out, err = vexa(bin_folder, install, "play", steps)
    check("a script waits for the template and taps its centre", code == 0, out + err)
    check("the tap is at the template's centre",
          INPUT.findall(sim.output()[before:]) == [f"touch down at {x + w // 2},{y + h // 2}",
                                                   f"touch up at {x + w // 2},{y + h // 2}"],
          sim.output()[before:])
    before = len(sim.output())
    code, out, err = vexa(bin_folder, install, "tap-image", os.path.join(folder, "noise.png"))
    check("tap-image of noise: exit 4, nothing tapped",
          code == 4 and "nothing tapped" in err and not INPUT.findall(sim.output()[before:]), out + err)
    appearing_cases(bin_folder, install, folder, sim)


def appearing_cases(bin_folder, install, folder, sim):
    """A script that taps a picture once it appears, after a random delay:
    the picture is the marker that the simulator draws where a finger is
    held (a red disc in a white ring), cut from a capture while another vexa
    held finger 2 down, with an alpha that keeps the marker alone (the
    pattern around it moves)."""
    (px, py), (qx, qy), ring = (60, 180), (250, 60), 14
    code, out, err = vexa(bin_folder, install, "finger", "down", "2", str(px), str(py))
    held_png = os.path.join(folder, "held.png")
    if code == 0:
        code, out, err = vexa(bin_folder, install, "capture", "-o", held_png)
    vexa(bin_folder, install, "finger", "up", "2")
    if not check("a capture with finger 2 held", code == 0, out + err):
        return
    _, _, _, held = read_png(held_png)
    side = 2 * ring + 1
    rgb = cut(held, px - ring, py - ring, side, side)
    rgba = bytearray()
    for i in range(side * side):
        dx, dy = i % side - ring, i // side - ring
        rgba += rgb[i * 3:i * 3 + 3] + bytes([255 if dx * dx + dy * dy <= ring * ring else 0])
    marker = os.path.join(folder, "marker.png")
    write_png(marker, side, side, bytes(rgba), channels=4)
    code, out, err = vexa(bin_folder, install, "find", marker)
    check("the marker is not on the screen before it is held", code == 4, out + err)

    steps = os.path.join(folder, "appears.vexa")
    with open(steps, "w") as f:
        f.write(f"vexa wait image {marker} --timeout 30\nvexa tap-image {marker}\n")
    before = len(sim.output())
    play = subprocess.Popen(vexa_command(bin_folder, install, "play", steps), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    delay = random.uniform(0.3, 2.5)
    time.sleep(delay)
    print(f"find: the marker appears {delay:.2f} s after the script began")
    code, out, err = vexa(bin_folder, install, "finger", "down", "2", str(qx), str(qy))
    check("finger 2 held where the marker then shows", code == 0, out + err)
    try:
        out, err = (b.decode(errors="replace") for b in play.communicate(timeout=TIMEOUT))
    except subprocess.TimeoutExpired:
        play.kill()
        out, err = (b.decode(errors="replace") for b in play.communicate())
    vexa(bin_folder, install, "finger", "up", "2")
    log = sim.output()[before:]
    check("the script waited for the marker, then tapped it", play.returncode == 0, out + err)
    check("the tap is at the marker's centre, after the finger came down",
          INPUT.findall(log) == [f"touch down at {qx},{qy}", f"touch up at {qx},{qy}"] and
          log.find(f"finger 2 down at {qx},{qy}") < log.find(f"touch down at {qx},{qy}"), log)


def main():
    return run_cases(checks, "vexa-find.", sys.argv[1],
                     ["--size", f"{WIDTH}x{HEIGHT}", "--settle-after-input", "1500"], cases)


if __name__ == "__main__":
    sys.exit(main())
