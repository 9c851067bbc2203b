"""vexa serve's page in Debian's headless Chromium, driven by Selenium: the
one-time address with the token lets the page in, / shows a tile per
instance with its live thumbnail, a tile opens the instance's view, the
readout shows the frame point under the pointer, and a click there is a tap
that the simulator logs at that point; a press held is down on the
simulator while held and a drag's moves reach it as the mouse moves; a key
held is down while held; a key typed is text. The live channel, cut from the
page or by the server's restart, is opened again by the page itself; across
three restarts of the simulator the list's tile and the instance's view say
stopped and resume by themselves at new stream addresses. Screenshots of
both pages (docs/ keeps copies) and of each restart are left in the build
folder.
Every wait is bounded.
Usage: page_test.py BIN_FOLDER OUT_FOLDER
"""
import os
import re
import shutil
import sys
import tempfile
import time

from serve_client import Server, free_port
from tool_processes import Checks, Simulator, still_down, wait_for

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
    # A press is down on the instance while the mouse is held, and a drag's
    # moves reach it while the mouse moves, before it is let go.
    ActionChains(driver).move_to_element_with_offset(screen, dx, dy).click_and_hold().perform()
    check("a held press is down while held", wait_for(lambda: still_down(sim.output()).get((0, 0)) == "touch", 10) and
          f"touch down at {x},{y} on display 0" in sim.output().split("touch up")[-1], sim.output()[-800:])
    for step in (1, 2):
        ActionChains(driver).move_by_offset(0, -50).perform()
        moved = (x, y - round(50 * step * HEIGHT / box["height"]))
        check(f"a drag's move {step} arrives while the mouse moves",
              wait_for(lambda: any(abs(int(m.group(1)) - moved[0]) <= 3 and abs(int(m.group(2)) - moved[1]) <= 3
                                   for m in re.finditer(r"touch move to (\d+),(\d+)", sim.output())), 10) and
              still_down(sim.output()).get((0, 0)) == "touch", (moved, sim.output()[-800:]))
    ups = sim.output().count("touch up at")
    ActionChains(driver).release().perform()
    check("letting go releases the press", wait_for(lambda: sim.output().count("touch up at") > ups and
                                                  not still_down(sim.output()), 10), sim.output()[-800:])
    # A key is down while held.
    from selenium.webdriver.common.keys import Keys
    ActionChains(driver).key_down(Keys.ARROW_DOWN).perform()
    check("a held key is down while held", wait_for(lambda: "key 20 down" in sim.output(), 10) and
          (0, 0) in still_down(sim.output()), sim.output()[-500:])
    ActionChains(driver).key_up(Keys.ARROW_DOWN).perform()
    check("and up once let go", wait_for(lambda: not still_down(sim.output()), 10), sim.output()[-500:])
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
    channel_cases(driver, base, screen, dx, dy, x, y, sim)


def channel_cases(driver, base, screen, dx, dy, x, y, sim):
    from selenium.webdriver.common.action_chains import ActionChains
    def live():
        return driver.execute_script("const e = document.getElementById('live'); return e ? e.textContent : '';")
    check("the page says its channel is live", live() == "live", live())
    # A channel that is cut is said so and opened again by itself.
    driver.execute_script("if (window.vexaLive) window.vexaLive.socket.close()")
    check("a channel cut is said so", wait_for(lambda: "lost" in live(), 10), live())
    check("and opens again by itself", wait_for(lambda: live() == "live", 15), live())
    taps = sim.output().count(f"touch up at {x},{y} on display 0")
    ActionChains(driver).move_to_element_with_offset(screen, dx, dy).click().perform()
    check("input goes on the channel opened again",
          wait_for(lambda: sim.output().count(f"touch up at {x},{y} on display 0") > taps, 10), sim.output()[-500:])


def healing_cases(driver, base, restart, out):
    """Across restarts of the simulator, the list's tile and the instance's
    view (in a window of its own) say stopped, and resume by themselves at
    new stream addresses, without a reload."""
    from selenium.webdriver.common.by import By
    view = driver.current_window_handle
    driver.switch_to.new_window("window")
    listing = driver.current_window_handle
    driver.get(base + "/")
    check("the list shows the tiles", wait_for(lambda: shown(driver, "#tile-0 img"), 30))

    def text(window, css):
        driver.switch_to.window(window)
        return driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                                     css)

    def source(window, css):
        driver.switch_to.window(window)
        return driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.src : '';", css)

    for n in (1, 2, 3):
        before = (source(listing, "#tile-0 img"), source(view, "#screen"))
        sim, stopped_at = restart(False)
        stopped = wait_for(lambda: text(listing, "#tile-0 .state") == "stopped" and
                           text(view, "#state") == "stopped", 10)
        print(f"page: restart {n}: stopped shown {time.monotonic() - stopped_at:.2f} s after the simulator ended")
        check(f"restart {n}: the tile and the view say stopped", stopped,
              (text(listing, "#tile-0 .state"), text(view, "#state")))
        driver.switch_to.window(listing)
        driver.save_screenshot(os.path.join(out, f"serve-stopped-{n}.png"))
        driver.switch_to.window(view)
        driver.save_screenshot(os.path.join(out, f"serve-view-stopped-{n}.png"))
        sim, serving_at = restart(True)
        resumed = wait_for(lambda: text(listing, "#tile-0 .state").startswith("running") and
                           text(view, "#state").startswith("running") and
                           shown(driver, "#screen") and (driver.switch_to.window(listing) or
                                                          shown(driver, "#tile-0 img")), 20)
        print(f"page: restart {n}: resumed {time.monotonic() - serving_at:.2f} s after the simulator served")
        check(f"restart {n}: both resume by themselves", resumed,
              (text(listing, "#tile-0 .state"), text(view, "#state")))
        after = (source(listing, "#tile-0 img"), source(view, "#screen"))
        check(f"restart {n}: at stream addresses never used before", after[0] != before[0] and
              after[1] != before[1] and after[0] and after[1], (before, after))
        driver.switch_to.window(listing)
        driver.save_screenshot(os.path.join(out, f"serve-resumed-{n}.png"))
        driver.switch_to.window(view)
        screen = driver.find_element(By.ID, "screen")
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(driver).move_to_element_with_offset(screen, 0, 0).click().perform()
        check(f"restart {n}: the view's input reaches the new simulator",
              wait_for(lambda: "touch up at" in sim.output(), 10), sim.output()[-500:])


def server_restart_case(driver, restart_server):
    """The page's channel is lost as the server ends, and opened again by
    itself once a server serves again on the port."""
    def live():
        return driver.execute_script("const e = document.getElementById('live'); return e ? e.textContent : '';")
    driver.execute_script("window.vexaMark = 1")  # gone if the page were loaded again
    source = lambda: driver.execute_script("return document.getElementById('screen').src")  # noqa: E731
    before = source()
    check("the server ends", restart_server(False))
    check("the server's end is said so", wait_for(lambda: "lost" in live(), 10), live())
    check("the page opens its channel again by itself", restart_server(True) and
          wait_for(lambda: live() == "live", 20), live())
    check("without a reload", driver.execute_script("return window.vexaMark === 1"))
    check("the view's stream starts anew on the new server", wait_for(lambda: source() != before and
                                                                       shown(driver, "#screen"), 20), (before, source()))


def main():
    bin_folder, out = sys.argv[1], sys.argv[2]
    folder = tempfile.mkdtemp(prefix="vexa-page.")
    install = os.path.join(folder, "emu")
    driver = None
    try:
        args = ["--instances", "2", "--size", f"{WIDTH}x{HEIGHT}"]
        sims = [Simulator(bin_folder, install, args)]

        def restart(start):
            """The simulator stopped, or started again: it and the time it ended or served."""
            if not start:
                sims[-1].stop()
                return sims[-1], time.monotonic()
            sims.append(Simulator(bin_folder, install, args))
            check("the simulator serves again", sims[-1].serving(), sims[-1].output())
            return sims[-1], time.monotonic()

        try:
            if not check("the simulator serves", sims[0].serving(), sims[0].output()):
                return 1
            port = free_port()
            servers = [Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN)]

            def restart_server(start):
                """vexa serve ended (by Ctrl-C), or started again on the same port."""
                if not start:
                    servers[-1].run.control_c()
                    return wait_for(servers[-1].run.ended, 30)
                servers.append(Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN))
                return check("vexa serve serves again", servers[-1].serving(), servers[-1].text())

            try:
                if not check("vexa serve serves", servers[0].serving(), servers[0].text()):
                    return 1
                driver = chromium(os.path.join(folder, "profile"))
                try:
                    cases(driver, port, sims[0], out)
                    healing_cases(driver, f"http://127.0.0.1:{port}", restart, out)
                    server_restart_case(driver, restart_server)
                finally:
                    driver.quit()
            finally:
                servers[-1].stop()
        finally:
            sims[-1].stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
