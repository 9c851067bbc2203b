"""What vexa writes where, against vexa-sim: capture -o - puts the PNG alone
on standard output (the library's lines and vexa's own go to standard
error), -o's extension chooses PNG, JPEG, the raw bytes or BGRA, an unknown
one is refused before anything is connected, and --json answers one line of
JSON on standard output for capture, wait, display-id, watch and list.
Every wait is bounded.
Usage: outputs_test.py BIN_FOLDER
"""
import json
import os
import subprocess
import sys

from simulated_run import run_cases
from tool_processes import TIMEOUT, Checks, read_png

WIDTH, HEIGHT = 320, 240
checks = Checks("outputs")
check = checks.check


def vexa(bin_folder, install, *words):
    """Exit code, standard output (bytes) and standard error (text), the
    library's lines left on (no --quiet)."""
    run = subprocess.run(["wine", os.path.join(bin_folder, "vexa.exe"), "--install", install, *words],
                         capture_output=True, timeout=TIMEOUT)
    return run.returncode, run.stdout, run.stderr.decode(errors="replace")


def one_json_line(out):
    """The one JSON document of standard output, or None."""
    text = out.decode("utf-8", errors="strict")
    if text.count("\n") != 1 or not text.endswith("\n"):
        return None
    return json.loads(text)


def cases(run):
    bin_folder, install, path = run.bin_folder, run.install, run.path
    code, _, said = vexa(bin_folder, install, "capture", "-o", path("full.png"))
    if not check("a capture into a file", code == 0, said):
        return
    _, _, _, full = read_png(path("full.png"))

    # -o -: the PNG alone on standard output.
    code, out, said = vexa(bin_folder, install, "capture", "-o", "-")
    with open(path("out.png"), "wb") as f:
        f.write(out)
    try:
        width, height, _, pixels = read_png(path("out.png"))
    except (ValueError, TypeError) as error:
        width, height, pixels = 0, 0, str(error)
    check("-o -: a PNG on standard output, the frame's", code == 0 and (width, height) == (WIDTH, HEIGHT)
          and pixels == full, (code, out[:80], said))
    check("-o -: nothing after the PNG's end", out.endswith(b"IEND\xaeB`\x82"), out[-40:])
    check("-o -: vexa's line and the library's on standard error",
          "vexa: captured display 0 (320x240) into standard output" in said and "instance_name" in said,
          said)

    # The extension chooses the form.
    code, _, said = vexa(bin_folder, install, "capture", "-o", path("frame.raw"))
    with open(path("frame.raw"), "rb") as f:
        raw = f.read()
    rgb_of_raw = b"".join(raw[i + 2:i + 3] + raw[i + 1:i + 2] + raw[i:i + 1] for i in range(0, len(raw), 4))
    check(".raw: the frame's BGRA bytes", code == 0 and len(raw) == WIDTH * HEIGHT * 4 and rgb_of_raw == full,
          (code, len(raw), said))
    code, _, said = vexa(bin_folder, install, "capture", "-o", path("rgb.raw"), "--region", "10,20,30,40",
                         "--format", "rgb")
    code2, _, said2 = vexa(bin_folder, install, "capture", "-o", path("rgb.BGRA"), "--region", "10,20,30,40",
                           "--format", "rgb")
    with open(path("rgb.raw"), "rb") as f:
        rgb = f.read()
    with open(path("rgb.BGRA"), "rb") as f:
        bgra = f.read()
    expected = b"".join(full[((20 + y) * WIDTH + 10 + x) * 3:((20 + y) * WIDTH + 10 + x) * 3 + 3]
                        for y in range(40) for x in range(30))
    check(".raw of --format rgb: its RGB bytes", code == 0 and rgb == expected, (code, len(rgb), said))
    check(".bgra of --format rgb: the same pixels as B, G, R and an opaque alpha",
          code2 == 0 and bgra == b"".join(bytes([rgb[i + 2], rgb[i + 1], rgb[i], 255])
                                          for i in range(0, len(rgb), 3)), (code2, len(bgra), said2))
    sizes = {}
    for quality in ("10", "95"):
        name = path(f"q{quality}.jpg")
        code, _, said = vexa(bin_folder, install, "capture", "-o", name, "--quality", quality)
        with open(name, "rb") as f:
            jpeg = f.read()
        sizes[quality] = len(jpeg)
        check(f".jpg at quality {quality}: a whole JPEG", code == 0 and jpeg.startswith(b"\xff\xd8\xff")
              and jpeg.endswith(b"\xff\xd9"), (code, jpeg[:8], said))
    check("a lower quality makes a smaller JPEG", sizes["10"] < sizes["95"], sizes)
    code, _, said = vexa(bin_folder, install, "capture", "-o", path("j.jpeg"))
    check(".jpeg too", code == 0 and os.path.getsize(path("j.jpeg")) > 100, said)

    for words, message in [
        (("capture", "-o", path("frame.gif")), "names no image form vexa writes: end it in .png, .jpg, "
                                               ".jpeg, .raw or .bgra, or give - for a PNG on standard output"),
        (("capture", "-o", path("frame")), "names no image form vexa writes"),
        (("capture", "-o", path("a.png"), "--quality", "50"), "--quality is a JPEG's"),
        (("capture", "-o", "-", "--json"), "-o - and --json both write to standard output"),
        (("watch", "--fps", "1", "-o", "-"), "watch writes a folder of frames"),
        (("wait", "change", "-o", path("w.tiff")), "names no image form vexa writes"),
    ]:
        code, out, said = vexa(bin_folder, install, *words)
        check(f"{' '.join(words[:3])}...: refused", code == 2 and message in said and out == b"",
              (code, out, said))
    check("a refused form writes nothing", not os.path.exists(path("frame.gif")))

    # --json: one line on standard output, every other line on standard error.
    code, out, said = vexa(bin_folder, install, "capture", "-o", path("j.png"), "--json")
    answer = one_json_line(out)
    check("capture --json", code == 0 and answer == {
        "display": 0, "frame": {"width": WIDTH, "height": HEIGHT}, "region": None, "scale": 1,
        "pixels": "bgra", "width": WIDTH, "height": HEIGHT, "file": path("j.png")}
        and "instance_name" in said, (code, out, said))
    code, out, said = vexa(bin_folder, install, "capture", "-o", path("r.raw"), "--region", "0,0,64,32",
                           "--format", "grey", "--scale", "2", "--json")
    answer = one_json_line(out) or {}
    check("capture --region --json", code == 0 and answer.get("region") == [0, 0, 64, 32]
          and (answer.get("width"), answer.get("height"), answer.get("pixels")) == (32, 16, "grey")
          and os.path.getsize(path("r.raw")) == 32 * 16, (code, out, said))
    code, out, said = vexa(bin_folder, install, "display-id", "com.example.second", "--json")
    check("display-id --json", code == 0 and one_json_line(out) ==
          {"display": 1, "index": 0, "package": "com.example.second"}, (code, out, said))
    code, out, said = vexa(bin_folder, install, "display-id", "com.nothing", "--json")
    check("display-id --json of an unknown app: display null, exit 4", code == 4 and one_json_line(out) ==
          {"display": None, "index": 0, "package": "com.nothing"} and "no display for" in said,
          (code, out, said))
    code, out, said = vexa(bin_folder, install, "--timeout", "1", "wait", "change", "--json")
    answer = one_json_line(out) or {}
    check("wait --json that times out: its outcome, exit 5",
          code == 5 and answer.get("outcome") == "timed_out" and answer.get("captures", 0) > 0
          and answer.get("file") is None, (code, out, said))
    code, out, said = vexa(bin_folder, install, "watch", "--fps", "5", "--count", "2", "-o", path("frames"),
                           "--json")
    answer = one_json_line(out) or {}
    check("watch --json", code == 0 and answer.get("frames") == 2 and answer.get("folder") == path("frames"),
          (code, out, said))
    code, out, said = vexa(bin_folder, install, "list", "--json")
    answer = one_json_line(out) or [{}]
    check("list --json", code == 0 and answer[0].get("index") == 0 and answer[0].get("renderer") is True
          and answer[0].get("display") == {"width": WIDTH, "height": HEIGHT}, (code, out, said))


def main():
    return run_cases(checks, "vexa-outputs.", sys.argv[1],
                     ["--size", f"{WIDTH}x{HEIGHT}", "--settle-after-input", "1500"], cases)


if __name__ == "__main__":
    sys.exit(main())
