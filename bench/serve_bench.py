"""make bench: vexa serve's figures, printed, never asserted. vexa-sim serves
a 1280x720 display; then, on loopback:
- a raw 1280x720 frame over HTTP (one client, one kept connection) against a
  direct capture through the DLL in a process of its own (serve_floor.exe),
  the floor measured before and after, their medians and the ratio;
- the stream at 30 fps asked to 4 clients at once, with vexa serve on 2
  processors (taskset): each client's frames a second;
- a tap's POST round trip, median and 99th percentile, and a tap's round trip
  on the live channel (the WebSocket: sent, and its answer read back),
  against a direct tap (a press and a release through the DLL);
- the encoders on the simulator's frames in a process of their own
  (serve_encode.exe): libjpeg-turbo's JPEG of a 1280x720 frame at quality 80
  and zstd of a raw BGRA one, against a plain copy of the same bytes;
- a raw frame over HTTP with Accept-Encoding: zstd against the same without:
  bytes and time a frame;
- 8 clients each on a stream of its own instance at 30 fps (a simulator of
  8 instances), vexa serve on 2 processors: the frames a second each client
  got, and vexa serve's CPU time a frame (from /proc, Wine's own server
  aside) against its CPU time a raw frame over HTTP, in the same run.
Run inside tools/with-wine-prefix.sh. Usage: serve_bench.py BIN_FOLDER
"""
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine", "tools"))
from serve_client import Channel, free_port  # noqa: E402
from tool_processes import Simulator, wait_for  # noqa: E402

FRAMES = 300
TAPS = 300
STREAM_SECONDS = 6
BOUNDARY = b"--vexaframe\r\n"


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def floor(bin_folder, install):
    run = subprocess.run(["wine", os.path.join(bin_folder, "serve_floor.exe"), install, "0", str(FRAMES)],
                         capture_output=True, timeout=300)
    capture = re.search(rb"capture \S+: median (\d+) us", run.stdout)
    tap = re.search(rb"tap: median (\d+) us", run.stdout)
    if not capture or not tap:
        raise RuntimeError("serve_floor gave no figure: " + (run.stdout + run.stderr).decode(errors="replace"))
    return int(capture.group(1)), int(tap.group(1))


def http_frames(port, headers=None, frames=FRAMES):
    """Each raw frame's time in us, and the bytes of the last."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    took = []
    for _ in range(frames + 10):
        began = time.perf_counter()
        connection.request("GET", "/v1/instances/0/frame?format=raw", headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        took.append((time.perf_counter() - began) * 1e6)
        assert response.status == 200 and (headers or len(body) == 1280 * 720 * 4), response.status
    connection.close()
    return took[10:], len(body)


def encoders(bin_folder, install):
    """serve_encode.exe's two lines."""
    run = subprocess.run(["wine", os.path.join(bin_folder, "serve_encode.exe"), install, "0", str(FRAMES)],
                         capture_output=True, timeout=300)
    lines = [line for line in run.stdout.decode(errors="replace").splitlines() if line.startswith(("jpeg", "zstd"))]
    if len(lines) != 2:
        raise RuntimeError("serve_encode gave no figure: " + (run.stdout + run.stderr).decode(errors="replace"))
    return lines


def cpu_seconds(pid):
    """The user and system CPU time of a process so far, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def taps(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    took = []
    for i in range(TAPS + 10):
        began = time.perf_counter()
        connection.request("POST", "/v1/instances/0/input", body=b'{"tap": [%d, 100]}' % (100 + i % 500),
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        took.append((time.perf_counter() - began) * 1e3)
    connection.close()
    return took[10:]


def channel_taps(port):
    channel = Channel(port, [f"Origin: http://127.0.0.1:{port}"])
    if channel.status != 101:
        raise RuntimeError("the live channel was refused: " + channel.head)
    took = []
    try:
        for i in range(TAPS + 10):
            began = time.perf_counter()
            channel.send({"instance": 0, "id": i, "tap": [100 + i % 500, 100]})
            answer = channel.answer(i)
            took.append((time.perf_counter() - began) * 1e3)
            assert answer["status"] == 200, answer
    finally:
        channel.close()
    return took[10:]


def stream_client(port, counts, index, instance=0):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET /v1/instances/{instance}/stream?fps=30 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
                  .encode())
        end, seen, tail = time.monotonic() + STREAM_SECONDS, 0, b""
        first = None
        while time.monotonic() < end:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data = tail + chunk
            found = data.count(BOUNDARY)
            if found and first is None:
                first = time.monotonic()
            seen += found
            # Short of a whole boundary, so that none is counted twice (each
            # part ends with one, often the last bytes of a read).
            tail = data[-(len(BOUNDARY) - 1):]
        counts[index] = (seen - 1) / (time.monotonic() - first) if first and seen > 1 else 0.0


def start_server(bin_folder, install, port, pinned):
    log = open(install + f".serve-{port}.log", "wb")
    command = ["wine", os.path.join(bin_folder, "vexa.exe"), "--quiet", "--install", install, "serve", "--listen",
               f"127.0.0.1:{port}"]
    if pinned:
        command = ["taskset", "-c", "0,1"] + command
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    ok = wait_for(lambda: "vexa: serving" in open(log.name, "rb").read().decode(errors="replace"), 60)
    return process, log, ok


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-serve-bench.")
    install = os.path.join(folder, "emu")
    try:
        with Simulator(bin_folder, install, ["--size", "1280x720"]) as sim:
            if not sim.serving():
                print("serve bench: the simulator did not start")
                return 1
            port = free_port()
            process, log, ok = start_server(bin_folder, install, port, False)
            try:
                if not ok:
                    print("serve bench: vexa serve did not start")
                    return 1
                before = floor(bin_folder, install)
                frames, _ = http_frames(port)
                after = floor(bin_folder, install)
                direct = statistics.median([before[0], after[0]])
                direct_tap = statistics.median([before[1], after[1]]) / 1000
                over_http = statistics.median(frames)
                print(f"serve: raw 1280x720 frame over HTTP: median {over_http:.0f} us, p99 "
                      f"{percentile(frames, 0.99):.0f} us; direct capture: median {direct:.0f} us "
                      f"({before[0]} before, {after[0]} after)")
                tapped = taps(port)
                print(f"serve: tap POST round trip: median {statistics.median(tapped):.2f} ms, p99 "
                      f"{percentile(tapped, 0.99):.2f} ms over {TAPS}; a direct tap through the DLL: median "
                      f"{direct_tap:.2f} ms")
                live = channel_taps(port)
                print(f"serve: tap on the live channel round trip: median {statistics.median(live):.2f} ms, p99 "
                      f"{percentile(live, 0.99):.2f} ms over {TAPS}")
                print(f"serve: tap POST/direct tap median ratio: {statistics.median(tapped) / direct_tap:.2f}; "
                      f"tap on the live channel/direct tap: {statistics.median(live) / direct_tap:.2f}")
                jpeg, zstd = encoders(bin_folder, install)
                print(f"serve: encoder {jpeg}")
                print(f"serve: encoder {zstd}")
                raw, raw_bytes = http_frames(port, {"Accept-Encoding": "identity"})
                packed, packed_bytes = http_frames(port, {"Accept-Encoding": "zstd"})
                print(f"serve: raw 1280x720 frame over HTTP with zstd: median {statistics.median(packed):.0f} us, "
                      f"{packed_bytes} bytes; without: median {statistics.median(raw):.0f} us, {raw_bytes} bytes")
            finally:
                process.kill()
                process.wait()
                log.close()
            port = free_port()
            process, log, ok = start_server(bin_folder, install, port, True)
            try:
                counts = [0.0] * 4
                threads = [threading.Thread(target=stream_client, args=(port, counts, i)) for i in range(4)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(STREAM_SECONDS + 60)
                print(f"serve: stream 1280x720 at 30 fps asked, 4 clients, vexa serve on 2 processors: "
                      + ", ".join(f"{c:.1f}" for c in counts) + " fps")
            finally:
                process.kill()
                process.wait()
                log.close()
        with Simulator(bin_folder, install + "8", ["--size", "1280x720", "--instances", "8"]) as sim:
            if not sim.serving():
                print("serve bench: the simulator of 8 instances did not start")
                return 1
            port = free_port()
            process, log, ok = start_server(bin_folder, install + "8", port, True)
            try:
                counts = [0.0] * 8
                threads = [threading.Thread(target=stream_client, args=(port, counts, i, i)) for i in range(8)]
                cpu_before = cpu_seconds(process.pid)
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(STREAM_SECONDS + 60)
                stream_cpu = (cpu_seconds(process.pid) - cpu_before) / max(1.0, sum(counts) * STREAM_SECONDS)
                cpu_before = cpu_seconds(process.pid)
                http_frames(port, frames=FRAMES)
                raw_cpu = (cpu_seconds(process.pid) - cpu_before) / (FRAMES + 10)
                print(f"serve: stream 1280x720 at 30 fps asked, 8 clients on 8 instances, vexa serve on 2 "
                      f"processors: " + ", ".join(f"{c:.1f}" for c in counts) + " fps; vexa serve's CPU a frame "
                      f"{stream_cpu * 1000:.2f} ms, a raw frame over HTTP {raw_cpu * 1000:.2f} ms")
            finally:
                process.kill()
                process.wait()
                log.close()
        print(f"serve: HTTP frame/direct capture 1280x720 median ratio: {over_http / direct:.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
