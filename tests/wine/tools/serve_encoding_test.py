"""vexa's encoders against a simulator whose picture stays still
(--settle-after-input with no input), so that every frame is the same:
- JPEG: the stream's parts and capture -o's .jpg, decoded by ImageMagick,
  are close to the raw RGB frame (PSNR), at a quality that halves the chroma
  and one that keeps it whole;
- zstd: a raw frame asked with each Accept-Encoding of a table comes
  compressed exactly when that value takes zstd, decodes with zstd's command
  line to the identity answer's bytes, and says Vary: Accept-Encoding; HEAD
  says the same headers; a PNG frame is never compressed again.
Every wait is bounded.
Usage: serve_encoding_test.py BIN_FOLDER
"""
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from serve_client import Server, call, free_port
from tool_processes import TIMEOUT, Checks, Simulator, vexa_command

WIDTH, HEIGHT = 320, 240
TOKEN = "test-token-0123456789abcdef"
checks = Checks("serve encoding")
check = checks.check

# The lowest PSNR (dB) a quality's JPEG may have against its frame; a JPEG
# whose channels are swapped or rows shifted falls far below.
LOWEST_PSNR = {80: 30.0, 95: 36.0}


def psnr(a, b):
    if len(a) != len(b) or not a:
        return 0.0
    squared = sum((x - y) * (x - y) for x, y in zip(a, b)) / len(a)
    return 99.0 if squared == 0 else 10 * math.log10(255 * 255 / squared)


def decoded_rgb(jpeg):
    """The JPEG's pixels as RGB bytes by ImageMagick, and its size."""
    run = subprocess.run(["convert", "jpg:-", "-format", "%w %h\n", "-write", "info:-", "-depth", "8", "rgb:-"],
                         input=jpeg, capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0 or b"\n" not in run.stdout:
        return None, run.stderr.decode(errors="replace")
    size, pixels = run.stdout.split(b"\n", 1)
    return pixels, size.decode()


def stream_part(port, quality):
    """The second JPEG part of a stream at `quality` (the first may come
    before the frame rate settles)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(f"GET /v1/instances/0/stream?fps=10&quality={quality} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Authorization: Bearer {TOKEN}\r\n\r\n".encode())
        data, began = b"", time.monotonic()
        while data.count(b"--vexaframe") < 3 and time.monotonic() - began < 30:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    parts = data.split(b"--vexaframe")[1:-1]
    bodies = [p.split(b"\r\n\r\n", 1)[1].rstrip(b"\r\n") for p in parts if b"\r\n\r\n" in p]
    return bodies[1] if len(bodies) > 1 else b""


def jpeg_cases(bin_folder, install, port, folder, rgb):
    for quality, lowest in LOWEST_PSNR.items():
        jpegs = {"stream": stream_part(port, quality)}
        path = os.path.join(folder, f"q{quality}.jpg")
        run = subprocess.run(vexa_command(bin_folder, install, "capture", "-o", path, "--quality", str(quality)),
                             capture_output=True, timeout=TIMEOUT)
        jpegs["capture -o .jpg"] = open(path, "rb").read() if run.returncode == 0 and os.path.exists(path) else b""
        for where, jpeg in jpegs.items():
            pixels, said = decoded_rgb(jpeg) if jpeg else (None, "no JPEG")
            value = psnr(pixels or b"", rgb)
            check(f"{where} at quality {quality}: a {WIDTH}x{HEIGHT} JPEG within {lowest} dB of the frame",
                  said == f"{WIDTH} {HEIGHT}" and value >= lowest, (said, f"{value:.1f} dB"))


# Accept-Encoding values, and whether each takes zstd.
ENCODINGS = [
    (None, False), ("identity", False), ("gzip, deflate, br", False), ("zstd", True), ("ZStd", True),
    ("gzip;q=1.0, zstd;q=0.5", True), (" zstd ; q=0.001", True), ("zstd;q=0", False), ("zstd; q=0.000", False),
    ("*", True), ("gzip, *;q=0.1", True), ("*;q=0", False), ("zstd;q=0, *", False), ("*;q=0, zstd", True),
]


def zstd_cases(port):
    identity = call(port, "GET", "/v1/instances/0/frame?format=raw&pixels=bgra", token=TOKEN)
    check("identity: the raw frame, and Vary says it depends on Accept-Encoding",
          identity.status == 200 and len(identity.body) == WIDTH * HEIGHT * 4 and
          "content-encoding" not in identity.headers and identity.headers.get("vary") == "Accept-Encoding",
          identity.headers)
    for value, taken in ENCODINGS:
        headers = {} if value is None else {"Accept-Encoding": value}
        a = call(port, "GET", "/v1/instances/0/frame?format=raw&pixels=bgra", headers=headers, token=TOKEN)
        encoding = a.headers.get("content-encoding")
        if taken:
            run = subprocess.run(["zstd", "-d", "-c", "-q"], input=a.body, capture_output=True, timeout=TIMEOUT)
            check(f"Accept-Encoding {value!r}: zstd that decodes to the raw frame",
                  a.status == 200 and encoding == "zstd" and run.returncode == 0 and run.stdout == identity.body
                  and len(a.body) < len(identity.body) and a.headers.get("vary") == "Accept-Encoding",
                  (a.status, a.headers, len(a.body), run.stderr[-200:]))
        else:
            check(f"Accept-Encoding {value!r}: the raw frame as it is",
                  a.status == 200 and encoding is None and a.body == identity.body and
                  a.headers.get("vary") == "Accept-Encoding", (a.status, a.headers, len(a.body)))
    a = call(port, "GET", "/v1/instances/0/frame?format=raw&pixels=rgb&region=10,20,30,40",
             headers={"Accept-Encoding": "zstd"}, token=TOKEN)
    run = subprocess.run(["zstd", "-d", "-c", "-q"], input=a.body, capture_output=True, timeout=TIMEOUT)
    check("a region in rgb: zstd of its 30x40x3 bytes", a.status == 200 and a.headers.get("content-encoding") ==
          "zstd" and len(run.stdout) == 30 * 40 * 3, (a.status, a.headers, len(run.stdout)))
    got = call(port, "GET", "/v1/instances/0/frame?format=raw", headers={"Accept-Encoding": "zstd"}, token=TOKEN)
    head = call(port, "HEAD", "/v1/instances/0/frame?format=raw", headers={"Accept-Encoding": "zstd"}, token=TOKEN)
    check("HEAD: GET's encoding and length, no body", head.status == 200 and not head.body and
          head.headers.get("content-encoding") == "zstd" and
          head.headers.get("content-length") == got.headers.get("content-length"), head.headers)
    a = call(port, "GET", "/v1/instances/0/frame?format=png", headers={"Accept-Encoding": "zstd"}, token=TOKEN)
    check("a PNG frame is not compressed again", a.status == 200 and a.body.startswith(b"\x89PNG") and
          "content-encoding" not in a.headers, a.headers)


def main():
    bin_folder = sys.argv[1]
    for tool in ("convert", "zstd"):
        if not shutil.which(tool):
            print(f"serve encoding: {tool} is missing: run tools/install-deps.sh")
            return 1
    folder = tempfile.mkdtemp(prefix="vexa-encoding.")
    install = os.path.join(folder, "emu")
    try:
        with Simulator(bin_folder, install, ["--size", f"{WIDTH}x{HEIGHT}", "--settle-after-input", "1"]) as sim:
            if not check("the simulator serves", sim.serving(), sim.output()):
                return 1
            port = free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN) as server:
                if not check("vexa serve serves", server.serving(), server.text()):
                    return 1
                a = call(port, "GET", "/v1/instances/0/frame?format=raw&pixels=rgb", token=TOKEN)
                again = call(port, "GET", "/v1/instances/0/frame?format=raw&pixels=rgb", token=TOKEN)
                still = a.status == 200 and len(a.body) == WIDTH * HEIGHT * 3 and a.body == again.body
                if check("the picture is still", still, (a.status, len(a.body))):
                    jpeg_cases(bin_folder, install, port, folder, a.body)
                    zstd_cases(port)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
