"""vexa capture --region/--format/--scale and vexa wait, against a simulator
whose picture moves only for a while after each input
(--settle-after-input), so that its frames stay the same while it is still.

Each region capture's PNG is compared byte for byte with the same rectangle
of a full capture converted here; wait settle after a swipe says "settled",
wait change while nothing moves times out with exit code 5, and wait change
during a tap says "changed". Every wait is bounded.
Usage: region_wait_test.py BIN_FOLDER
"""
import os
import subprocess
import sys
import time

from simulated_run import run_cases
from tool_processes import TIMEOUT, Checks, read_png, vexa_command, wait_for

WIDTH, HEIGHT = 320, 240
checks = Checks("region and wait")
check = checks.check


def vexa(bin_folder, install, *words):
    run = subprocess.run(vexa_command(bin_folder, install, *words), capture_output=True, timeout=TIMEOUT)
    return run.returncode, (run.stdout + run.stderr).decode(errors="replace")


def reference(full, x, y, w, h, scale, grey):
    """The rectangle of the full RGB frame, each pixel the rounded mean of
    scale x scale, as RGB bytes or grey."""
    out = bytearray()
    n = scale * scale
    for row in range(h // scale):
        for column in range(w // scale):
            sums = [0, 0, 0]
            for dy in range(scale):
                for dx in range(scale):
                    at = ((y + row * scale + dy) * WIDTH + x + column * scale + dx) * 3
                    for c in range(3):
                        sums[c] += full[at + c]
            r, g, b = ((s + n // 2) // n for s in sums)
            out += bytes([(77 * r + 150 * g + 29 * b + 128) >> 8]) if grey else bytes([r, g, b])
    return bytes(out)


# --region, --format, --scale
REGIONS = [
    ("10,20,100,60", "rgb", 1), ("10,20,100,60", "bgr", 1), ("10,20,100,60", "grey", 1),
    ("10,20,100,60", "rgba", 1), ("10,20,100,60", "bgra", 1), ("0,0,320,240", "rgb", 2),
    ("219,139,101,101", "rgb", 3), ("300,200,20,40", "rgb", 4),
]


def cases(run):
    bin_folder, folder, install, sim = run.bin_folder, run.folder, run.install, run.sim
    full_png = os.path.join(folder, "full.png")
    code, said = vexa(bin_folder, install, "capture", "-o", full_png)
    if not check("a full capture", code == 0, said):
        return
    _, _, _, full = read_png(full_png)
    for region, form, scale in REGIONS:
        what = f"--region {region} --format {form} --scale {scale}"
        png = os.path.join(folder, "region.png")
        code, said = vexa(bin_folder, install, "capture", "--region", region, "--format", form,
                          "--scale", str(scale), "-o", png)
        if not check(f"{what}: captured", code == 0, said):
            continue
        x, y, w, h = (int(v) for v in region.split(","))
        width, height, channels, pixels = read_png(png)
        check(f"{what}: its size", (width, height) == (w // scale, h // scale), f"{width}x{height}")
        check(f"{what}: grey PNG for grey, RGB otherwise", channels == (1 if form == "grey" else 3))
        check(f"{what}: the same pixels as the full frame's",
              pixels == reference(full, x, y, w, h, scale, form == "grey"))
    code, said = vexa(bin_folder, install, "capture", "--region", "300,0,40,10", "-o",
                      os.path.join(folder, "outside.png"))
    check("a region leaving the frame is refused", code == 2 and "leaves the frame" in said, said)

    code, said = vexa(bin_folder, install, "wait", "change", "--timeout", "1")
    check("wait change while still: timed out, exit 5", code == 5 and "timed out" in said, said)

    code, said = vexa(bin_folder, install, "swipe", "10", "10", "200", "200")
    check("a swipe", code == 0, said)
    began = time.monotonic()
    code, said = vexa(bin_folder, install, "wait", "settle", "--timeout", "5", "-o",
                      os.path.join(folder, "settled.png"))
    print(f"region and wait: settle after the swipe took {time.monotonic() - began:.2f} s: {said.strip()}")
    check("wait settle after a swipe: settled", code == 0 and "settled" in said, said)
    check("its last frame is written", os.path.exists(os.path.join(folder, "settled.png")))

    captures = sim.output().count("capture of display")
    waiting = subprocess.Popen(vexa_command(bin_folder, install, "wait", "change", "--timeout", "30"),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: sim.output().count("capture of display") > captures + 2, TIMEOUT)
        vexa(bin_folder, install, "tap", "50", "50")
        out, _ = waiting.communicate(timeout=TIMEOUT)
    finally:
        if waiting.poll() is None:
            waiting.kill()
            waiting.wait()
    said = out.decode(errors="replace")
    check("wait change during a tap: changed", waiting.returncode == 0 and "changed" in said, said)


def main():
    return run_cases(checks, "vexa-region.", sys.argv[1],
                     ["--size", f"{WIDTH}x{HEIGHT}", "--settle-after-input", "1500", "--frame-lines"], cases)


if __name__ == "__main__":
    sys.exit(main())
