"""vexa serve's page in Debian's headless Chromium, driven by Selenium: the
one-time address with the token lets the page in, / shows a tile per
instance with its live thumbnail, a tile opens the instance's view, the
readout shows the frame point under the pointer, and a click there is a tap
that the simulator logs at that point; a key typed is text. Screenshots of
both pages are left in the build folder (docs/ keeps copies).
Every wait is bounded.
Usage: page_test.py BIN_FOLDER OUT_FOLDER
"""
import os
import re
import shutil
import sys
import tempfile

from serve_client import Server, free_port
from tool_processes import Checks, Simulator, wait_for

WIDTH, HEIGHT = 540, 960
TOKEN = "page-token-0123456789abcdef"
checks = Checks("page", shown=2000)
check = checks.check


def chromium(profile, flags=()):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.page_load_strategy = "eager"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1100,1000",
                 f"--user-data-dir={profile}", *flags):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    return driver


def shown(driver, css):
    """The element's picture has come (a live image with a size)."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return !!e && e.complete !== undefined && e.naturalWidth > 0;",
        css)


def cases(driver, port, sim, out):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    base = f"http://127.0.0.1:{port}"
    driver.get(base + "/v1/instances")
    check("without the token the API refuses", "no_token" in driver.page_source, driver.page_source[:300])
    driver.get(f"{base}/?token={TOKEN}")
    check("the one-time address leads to /", wait_for(lambda: driver.current_url == base + "/", 30),
          driver.current_url)
    check("a tile per instance", wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, ".tile")) == 2, 30),
          driver.page_source[:1000])
    check("the tiles' thumbnails are live", wait_for(lambda: shown(driver, "#tile-0 img") and
                                                    shown(driver, "#tile-1 img"), 30))
    state = driver.find_element(By.CSS_SELECTOR, "#tile-0 .state").text
    check("a tile shows the state", state == f"running, {WIDTH}x{HEIGHT}", state)
    driver.save_screenshot(os.path.join(out, "serve-instances.png"))

    driver.find_element(By.ID, "tile-0").click()
    check("a tile opens the instance", wait_for(lambda: driver.current_url == base + "/instance/0", 30),
          driver.current_url)
    check("the instance's frames are live", wait_for(lambda: shown(driver, "#screen"), 30))
    screen = driver.find_element(By.ID, "screen")
    box = screen.rect
    # A point a third of the way across and two thirds down, from the
    # element's centre as Selenium moves.
    dx, dy = int(box["width"] / 3 - box["width"] / 2), int(box["height"] * 2 / 3 - box["height"] / 2)
    ActionChains(driver).move_to_element_with_offset(screen, dx, dy).perform()
    ActionChains(driver).move_to_element_with_offset(screen, dx + 1, dy).perform()
    ActionChains(driver).move_to_element_with_offset(screen, dx, dy).perform()
    readout = driver.find_element(By.ID, "readout")
    check("the readout shows a point and a colour",
          wait_for(lambda: re.search(r"(\d+),(\d+)\s+#[0-9a-f]{6}", readout.text) is not None, 20), readout.text)
    found = re.search(r"(\d+),(\d+)\s+#[0-9a-f]{6}", readout.text)
    if not found:
        return
    x, y = int(found.group(1)), int(found.group(2))
    check("the point is where the pointer is", abs(x - WIDTH // 3) <= 3 and abs(y - HEIGHT * 2 // 3) <= 3,
          (x, y))
    ActionChains(driver).click().perform()
    logged = f"touch up at {x},{y} on display 0"
    check("the click is a tap the simulator logs at the point shown",
          wait_for(lambda: logged in sim.output(), 20), (logged, sim.output()[-800:]))
    sent = driver.find_element(By.ID, "sent")
    check("the page says what was sent", wait_for(lambda: f'"at":[{x},{y}]' in sent.text, 10), sent.text)
    # A drag is a swipe: from the point, 100 pixels of the page up.
    ActionChains(driver).move_to_element_with_offset(screen, dx, dy).click_and_hold().move_by_offset(0, -50) \
        .move_by_offset(0, -50).release().perform()
    check("a drag is a swipe", wait_for(lambda: '"action":"swipe"' in sent.text and f'"from":[{x},{y}]' in sent.text,
                                        10), sent.text)
    swipe = re.search(r'"to":\[(\d+),(\d+)\]', sent.text)
    check("the swipe ends where the drag did", swipe is not None and abs(int(swipe.group(1)) - x) <= 3 and
          abs(y - int(swipe.group(2)) - round(100 * HEIGHT / box["height"])) <= 3, sent.text)
    if swipe:
        end = f"touch up at {swipe.group(1)},{swipe.group(2)} on display 0"
        check("the simulator logs the swipe's end", wait_for(lambda: end in sim.output(), 20), end)
    # The wheel swipes a quarter of the display.
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    before = sent.text
    ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(screen, dx, dy), 0, 120).perform()
    check("the wheel swipes", wait_for(lambda: sent.text != before and '"action":"swipe"' in sent.text and
                                       f'"to":[{x},{y - HEIGHT // 4}]' in sent.text, 10), sent.text)
    ActionChains(driver).send_keys("q").perform()
    check("a key typed is text", wait_for(lambda: 'text "q"' in sim.output(), 20),
          [line for line in sim.output().splitlines() if "capture" not in line][-10:])
    driver.save_screenshot(os.path.join(out, "serve-instance.png"))


def main():
    bin_folder, out = sys.argv[1], sys.argv[2]
    folder = tempfile.mkdtemp(prefix="vexa-page.")
    install = os.path.join(folder, "emu")
    driver = None
    try:
        with Simulator(bin_folder, install, ["--instances", "2", "--size", f"{WIDTH}x{HEIGHT}"]) as sim:
            if not check("the simulator serves", sim.serving(), sim.output()):
                return 1
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN) as server:
                if not check("vexa serve serves", server.serving(), server.text()):
                    return 1
                driver = chromium(os.path.join(folder, "profile"))
                try:
                    cases(driver, port, sim, out)
                finally:
                    driver.quit()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
