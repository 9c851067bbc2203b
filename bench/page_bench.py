"""make bench: click-to-visible in vexa serve's page, printed, never asserted.
vexa-sim serves a 1280x720 display and draws a red disc where a touch is down;
Debian's headless Chromium opens the instance's view (its stream at 30 fps)
and Selenium presses the mouse on it. The page's own probe notes the time of
the press (a listener that runs before the page's) and reads the pixel under
it from the picture shown, every 4 ms or so (the shortest timer a page has),
until it is the disc's red: that time, pressed to visible, over CLICKS
presses at alternating places, the median and the 90th percentile, and
the median time until the press's answer is shown.
Run inside tools/with-wine-prefix.sh. Usage: page_bench.py BIN_FOLDER
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine", "tools"))
from page_test import chromium, shown  # noqa: E402
from serve_client import Server, free_port  # noqa: E402
from tool_processes import Simulator, wait_for  # noqa: E402

WIDTH, HEIGHT = 1280, 720
CLICKS = 40

# Notes in window.vexaProbe the time of each press and of the first picture
# that shows red under it.
PROBE = """
const img = document.getElementById("screen");
const canvas = document.createElement("canvas");
canvas.width = 1; canvas.height = 1;
const context = canvas.getContext("2d", {willReadFrequently: true});
const probe = window.vexaProbe = {pressedAt: null, answeredAt: null, seenAt: null, at: null};
new MutationObserver(() => {
  if (probe.pressedAt !== null && probe.answeredAt === null) probe.answeredAt = performance.now();
}).observe(document.getElementById("sent"), {childList: true, characterData: true, subtree: true});
window.addEventListener("pointerdown", e => {
  const box = img.getBoundingClientRect();
  probe.at = [Math.floor((e.clientX - box.left) * img.naturalWidth / box.width),
              Math.floor((e.clientY - box.top) * img.naturalHeight / box.height)];
  probe.seenAt = probe.answeredAt = null;
  probe.pressedAt = performance.now();
}, true);
function red() {
  context.drawImage(img, probe.at[0], probe.at[1], 1, 1, 0, 0, 1, 1);
  const d = context.getImageData(0, 0, 1, 1).data;
  return d[0] > 200 && d[1] < 80 && d[2] < 60;
}
(function look() {
  if (probe.pressedAt !== null && probe.seenAt === null && red()) probe.seenAt = performance.now();
  setTimeout(look, 1);
})();
"""


def clicks(driver):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    screen = driver.find_element(By.ID, "screen")
    box = screen.rect
    took, answered = [], []
    for i in range(CLICKS):
        # Alternating places, each away from the last one's release mark.
        dx = int(box["width"] * (0.25 if i % 2 else -0.25))
        dy = int(box["height"] * (0.1 * (i % 5) - 0.2))
        ActionChains(driver).move_to_element_with_offset(screen, dx, dy).click_and_hold().perform()
        seen = wait_for(lambda: driver.execute_script("return window.vexaProbe.seenAt !== null"), 10)
        times = driver.execute_script(
            "const p = window.vexaProbe; return [p.pressedAt, p.seenAt, p.answeredAt]")
        ActionChains(driver).release().perform()
        if seen:
            took.append(times[1] - times[0])
            answered.append((times[2] or times[1]) - times[0])
        time.sleep(0.15)  # the release drawn before the next press
    return took, answered


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-page-bench.")
    install = os.path.join(folder, "emu")
    try:
        with Simulator(bin_folder, install, ["--size", f"{WIDTH}x{HEIGHT}"]) as sim:
            if not sim.serving():
                print("page bench: the simulator did not start")
                return 1
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}") as server:
                if not server.serving():
                    print("page bench: vexa serve did not start")
                    return 1
                driver = chromium(os.path.join(folder, "profile"))
                try:
                    driver.get(f"http://127.0.0.1:{port}/instance/0")
                    if not wait_for(lambda: shown(driver, "#screen"), 60):
                        print("page bench: the page showed no frame")
                        return 1
                    driver.execute_script(PROBE)
                    took, answered = clicks(driver)
                finally:
                    driver.quit()
        if not took:
            print("page bench: no press became visible")
            return 1
        ordered = sorted(took)
        print(f"serve: click-to-visible in the page at 30 fps: median {statistics.median(took):.1f} ms, p90 "
              f"{ordered[int(len(ordered) * 0.9) - 1]:.1f} ms, {len(took)} of {CLICKS} presses seen; "
              f"the press answered on the live channel: median {statistics.median(answered):.1f} ms")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
