"""vexa serve's image search against a simulator whose picture stays still
between inputs (--settle-after-input): a template cut from a capture is found
where it was cut from, with the very JSON of vexa find --json; noise is not
found; a stored template (--templates) is found by its name, and names that
would lead out of the folder are refused without reading what they name; a
search that waits finds a picture that appears after a random delay, by the
find address and by a wait until an image; an oversized body is refused.
Every answer is checked against the server's OpenAPI document. Every wait is
bounded.
Usage: serve_find_test.py BIN_FOLDER
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from find_test import write_png
from serve_client import Server, call, free_port
from serve_test import Document
from tool_processes import TIMEOUT, Checks, Simulator, vexa_command, wait_for

WIDTH, HEIGHT = 320, 240
TOKEN = "test-token-0123456789abcdef"
checks = Checks("serve_find", shown=2000)
check = checks.check


def png_bytes(folder, name, width, height, pixels, channels=3):
    path = os.path.join(folder, name)
    write_png(path, width, height, pixels, channels)
    with open(path, "rb") as f:
        return f.read()


def cut(frame, x, y, w, h):
    return b"".join(frame[((y + row) * WIDTH + x) * 3:((y + row) * WIDTH + x + w) * 3] for row in range(h))


class Asker:
    """Requests to the server, each answer checked against its document."""

    def __init__(self, port, document):
        self.port, self.document = port, document

    def __call__(self, method, path, body=None, headers=None, timeout=TIMEOUT):
        answer = call(self.port, method, path, body, headers, TOKEN, timeout=timeout)
        problems = self.document.check_answer(method, path, answer)
        check(f"{method} {path.split('?')[0]} {answer.status} as documented", not problems, problems)
        return answer

    def find(self, query, body=None, timeout=TIMEOUT):
        return self("POST", "/v1/instances/0/find?" + query, body, {"Content-Type": "image/png"}, timeout)


def said(answer):
    try:
        return answer.json()
    except ValueError:
        return {}


def found_cases(ask, bin_folder, install, folder, templates, frame):
    x, y, w, h = 150, 100, 48, 36
    template = png_bytes(folder, "template.png", w, h, cut(frame, x, y, w, h))
    a = ask.find("", template)
    best = said(a).get("best", {})
    check("found at the place it was cut from, scoring 1",
          a.status == 200 and said(a).get("found") is True and
          (best.get("x"), best.get("y"), best.get("width"), best.get("height")) == (x, y, w, h) and
          best.get("score", 0) > 0.999, a.body)
    run = subprocess.run(vexa_command(bin_folder, install, "find", os.path.join(folder, "template.png"), "--json"),
                         capture_output=True, timeout=TIMEOUT)
    cli = json.loads(run.stdout) if run.returncode == 0 and run.stdout.strip() else {}
    check("the JSON of vexa find --json, but the template's name (null for a body)",
          {**cli, "template": None} == said(a), (cli, a.body))

    a = ask.find("region=100,60,150,120&all=1&threshold=0.95", template)
    answer = said(a)
    check("in a region that holds it, with all=1: it is listed, and the region and threshold are told",
          a.status == 200 and answer.get("found") is True and answer.get("region") == [100, 60, 150, 120] and
          answer.get("threshold") == 0.95 and
          [(m["x"], m["y"]) for m in answer.get("matches") or []][:1] == [(x, y)], a.body)
    a = ask.find("region=0,0,100,80", template)
    check("in a region without it: 200, not found", a.status == 200 and said(a).get("found") is False, a.body)
    a = ask.find("scale=2", template)
    check("at scale 2, a template of the full scale is not there", a.status == 200 and
          said(a).get("found") is False and said(a).get("scale") == 2, a.body)

    noise = random.Random(7)
    noisy = png_bytes(folder, "noise.png", 24, 24, bytes(noise.randrange(256) for _ in range(24 * 24 * 3)))
    a = ask.find("", noisy)
    check("noise: 200, not found, the best place told", a.status == 200 and said(a).get("found") is False and
          "score" in said(a).get("best", {}), a.body)

    # Stored: the template in the folder; the same picture outside it, which
    # a name that escaped the folder would find.
    shutil.copy(os.path.join(folder, "template.png"), os.path.join(templates, "button-1.png"))
    shutil.copy(os.path.join(folder, "template.png"), os.path.join(folder, "secret.png"))
    a = ask.find("template=button-1.png")
    check("a stored template by its name", a.status == 200 and said(a).get("found") is True and
          said(a).get("template") == "button-1.png" and said(a).get("best", {}).get("x") == x, a.body)
    a = ask.find("template=absent.png")
    check("a stored name that is not there: 404 no_template", a.status == 404 and
          said(a).get("error") == "no_template", a.body)
    outside = os.path.join(folder, "secret.png")
    escapes = ["../secret.png", "..\\secret.png", outside, "Z:" + outside.replace("/", "\\"), "sub/../secret.png",
               ".secret.png", "button-1.png/", "button-1.png.", "NUL.png", "con.png", "button-1.PNG",
               "button-1.png:stream", "button-1", "", "a" * 200 + ".png", "button%00.png"]
    for name in escapes:
        a = ask.find("template=" + urllib.parse.quote(name, safe=""))
        check(f"the name {name[:40]!r} is refused", a.status in (400, 404) and said(a).get("found") is None,
              (a.status, a.body))
    raw = call(ask.port, "POST", "/v1/instances/0/find?template=..%2Fsecret.png", token=TOKEN)
    check("..%2Fsecret.png in the address itself is refused", raw.status == 400, raw.body)
    for name in ("button-1.png", "../secret.png"):
        a = ask("POST", "/v1/instances/0/wait", {"until": "image", "template": name, "timeout_ms": 0})
        check(f"a wait until image {name}: found only in the folder",
              (a.status, said(a).get("found")) == ((200, True) if name == "button-1.png" else (400, None)), a.body)

    for member in ({"threshold": True}, {"threshold": 2}, {"scale": 0}, {"all": "yes"}, {"display": [0]}):
        a = ask("POST", "/v1/instances/0/wait", {"until": "image", "template": "button-1.png", **member})
        check(f"a wait until image with {member}: 400", a.status == 400, a.body)
    errors = [("threshold=1.5", template), ("threshold=x", template), ("scale=5", template), ("all=2", template),
              ("wait_ms=70000", template), ("region=a,b", template), ("", None), ("", b"GIF89a not a PNG"),
              ("template=button-1.png", template)]
    for query, body in errors:
        a = ask.find(query, body)
        check(f"find {query or 'without a template' if body is None else query or body[:10]}: 400 with a reason",
              a.status == 400 and said(a).get("error") == "bad_request" and len(said(a).get("reason", "")) > 10,
              a.body)
    a = ask("GET", "/v1/instances/0/find")
    check("find is asked with POST", a.status == 405 and "POST" in a.headers.get("allow", ""), a.status)
    a = ask.find("", b"\x89PNG" + b"\0" * (1024 * 1024))
    check("a body over 1 MiB: 413 too_large", a.status == 413 and said(a).get("error") == "too_large", a.body)
    big = png_bytes(folder, "big.png", 200, 200, bytes(noise.randrange(256) for _ in range(200 * 200 * 3)))
    a = ask.find("", big)
    check(f"a template of {len(big)} bytes, over a JSON body's bound, is searched for",
          len(big) > 64 * 1024 and a.status == 200 and said(a).get("found") is False, (len(big), a.body))
    return template


def appearing_cases(ask, folder, templates):
    """The marker the simulator draws where a finger is held (a red disc in a
    white ring), cut from a capture while finger 2 is held at one place, with
    an alpha that keeps the marker alone; a search that waits, begun before
    the finger comes down at another place after a random delay, finds it
    there."""
    (px, py), (qx, qy), ring = (60, 180), (250, 60), 14
    press = {"finger": 2, "action": "down", "at": [px, py]}
    held = ask("POST", "/v1/instances/0/input", press)
    frame = ask("GET", "/v1/instances/0/frame?format=raw&pixels=rgb")
    ask("POST", "/v1/instances/0/input", {"finger": 2, "action": "up"})
    if not check("a capture with finger 2 held", held.status == 200 and frame.status == 200, frame.status):
        return
    side = 2 * ring + 1
    rgb = cut(frame.body, px - ring, py - ring, side, side)
    rgba = bytearray()
    for i in range(side * side):
        dx, dy = i % side - ring, i // side - ring
        rgba += rgb[i * 3:i * 3 + 3] + bytes([255 if dx * dx + dy * dy <= ring * ring else 0])
    marker = png_bytes(templates, "marker.png", side, side, bytes(rgba), channels=4)
    a = ask.find("", marker)
    check("the marker is not on the screen before the finger is held", said(a).get("found") is False, a.body)

    for how in ("find?wait_ms", "wait until image"):
        answers = []
        if how.startswith("find"):
            searching = threading.Thread(target=lambda: answers.append(ask.find("wait_ms=20000", marker, 60)))
        else:
            searching = threading.Thread(target=lambda: answers.append(ask(
                "POST", "/v1/instances/0/wait",
                {"until": "image", "template": "marker.png", "timeout_ms": 20000}, timeout=60)))
        began = time.monotonic()
        searching.start()
        delay = random.uniform(0.3, 2.5)
        time.sleep(delay)
        print(f"serve_find: {how}: the marker appears {delay:.2f} s after the search began")
        shown = ask("POST", "/v1/instances/0/input", {"finger": 2, "action": "down", "at": [qx, qy]})
        searching.join(TIMEOUT)
        took = time.monotonic() - began
        ask("POST", "/v1/instances/0/input", {"finger": 2, "action": "up"})
        answer = said(answers[0]) if answers else {}
        best = answer.get("best", {})
        check(f"{how}: found where the marker came, once it came",
              shown.status == 200 and answer.get("found") is True and
              (best.get("x"), best.get("y")) == (qx - ring, qy - ring) and
              delay * 1000 - 100 <= answer.get("elapsed_ms", -1) <= took * 1000 + 100,
              (delay, took, answers and answers[0].body))

    a = ask.find("wait_ms=1000", marker)
    check("a search that waits for what never comes: 200, not found, at wait_ms",
          a.status == 200 and said(a).get("found") is False and 1000 <= said(a).get("elapsed_ms", 0) < 5000, a.body)
    a = ask("POST", "/v1/instances/0/wait", {"until": "image", "template": "marker.png", "timeout_ms": 500,
                                              "region": "0,0,100,100", "threshold": 0.8, "all": True})
    check("a wait until image with the find's members: not found at its timeout", a.status == 200 and
          said(a).get("found") is False and said(a).get("matches") == [] and said(a).get("region") == [0, 0, 100, 100]
          and said(a).get("elapsed_ms", 0) >= 500, a.body)
    a = ask("POST", "/v1/instances/0/wait", {"until": "image", "template": "marker.png", "for_ms": 5})
    check("a wait until image refuses a settle's member", a.status == 400, a.body)


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-serve-find.")
    install = os.path.join(folder, "emu")
    templates = os.path.join(folder, "templates")
    os.makedirs(templates)
    try:
        with Simulator(bin_folder, install, ["--size", f"{WIDTH}x{HEIGHT}", "--settle-after-input", "1500"]) as sim:
            if not check("the simulator serves", sim.serving(), sim.output()):
                return 1
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, "--templates", templates) \
                    as server:
                if not check("vexa serve serves", server.serving(), server.text()):
                    return 1
                ask = Asker(port, Document(call(port, "GET", "/v1/openapi.json", token=TOKEN).json()))
                frame = ask("GET", "/v1/instances/0/frame?format=raw&pixels=rgb")
                if not check("a frame", frame.status == 200 and len(frame.body) == WIDTH * HEIGHT * 3, frame.status):
                    return 1
                found_cases(ask, bin_folder, install, folder, templates, frame.body)
                appearing_cases(ask, folder, templates)
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, "--templates",
                        os.path.join(folder, "nothing")) as server:
                check("--templates of no folder is refused", wait_for(server.run.ended, TIMEOUT) and
                      server.run.code == 2 and "--templates" in server.text(), server.text())
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
