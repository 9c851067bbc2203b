"""vexa serve's /metrics as a fleet's monitoring reads it: the text that
promtool accepts, counts that follow what was served and refused, the token
asked unless --metrics-public, and Debian's Prometheus scraping two servers
(one through the bearer token of its scrape config) and answering
vexa_serve_instance_up through its own query API, down once the emulator is.
Every wait is bounded.
Usage: serve_metrics_test.py BIN_FOLDER
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

from serve_client import Server, call, free_port
from tool_processes import Checks, Simulator, wait_for

TOKEN_A = "metrics-token-a-0123456789"
TOKEN_B = "metrics-token-b-0123456789"
checks = Checks("serve_metrics", shown=2000)
check = checks.check


def samples(text):
    """{(name, labels): value} of the text format's samples."""
    found = {}
    for line in text.splitlines():
        match = re.match(r"^([a-z_]+)(\{[^}]*\})? (\S+)$", line)
        if match:
            found[(match.group(1), match.group(2) or "")] = float(match.group(3))
    return found


def scrape(port, token=None):
    return call(port, "GET", "/metrics", token=token)


def direct_cases(port):
    a = scrape(port)
    check("/metrics without the token: 401", a.status == 401 and a.json()["error"] == "no_token", a.status)
    call(port, "GET", "/v1/instances/0/frame?format=raw", token=TOKEN_A)
    call(port, "GET", "/v1/instances/0/frame", token=TOKEN_A)
    call(port, "POST", "/v1/instances/1/input", {"tap": [3, 4]}, token=TOKEN_A)
    call(port, "GET", "/v1/instances/0/frame?scale=9", token=TOKEN_A)
    a = scrape(port, TOKEN_A)
    check("/metrics with it: 200, the text format", a.status == 200 and
          a.headers.get("content-type", "").startswith("text/plain; version=0.0.4"), (a.status, a.headers))
    text = a.body.decode()
    promtool = subprocess.run(["promtool", "check", "metrics"], input=a.body, capture_output=True, timeout=30)
    check("promtool accepts the text", promtool.returncode == 0, promtool.stdout + promtool.stderr)
    got = samples(text)
    names = {i["index"]: i["name"] for i in call(port, "GET", "/v1/instances", token=TOKEN_A).json()["instances"]}
    wanted = {
        ("vexa_serve_instance_up", f'{{index="0",name="{names.get(0)}"}}'): 1,
        ("vexa_serve_instance_up", f'{{index="1",name="{names.get(1)}"}}'): 1,
        ("vexa_serve_frames_total", '{index="0"}'): 2,
        ("vexa_serve_inputs_total", '{index="1"}'): 1,
        ("vexa_serve_refusals_total", '{error="no_token"}'): 1,
        ("vexa_serve_refusals_total", '{error="bad_request"}'): 1,
        ("vexa_serve_request_duration_seconds_count", '{route="frame"}'): 3,
        ("vexa_serve_request_duration_seconds_count", '{route="input"}'): 1,
        ("vexa_serve_request_duration_seconds_bucket", '{route="input",le="+Inf"}'): 1,
    }
    for key, value in wanted.items():
        check(f"{key[0]}{key[1]} is {value}", got.get(key) == value,
              (got.get(key), [line for line in text.splitlines() if line.startswith(key[0])]))
    buckets = [v for (name, labels), v in got.items()
               if name == "vexa_serve_request_duration_seconds_bucket" and 'route="frame"' in labels]
    check("a histogram's buckets are cumulative", len(buckets) >= 10 and buckets == sorted(buckets), buckets)


def prometheus_config(folder, port_a, port_b):
    path = os.path.join(folder, "prometheus.yml")
    with open(os.path.join(folder, "token-a"), "w") as f:
        f.write(TOKEN_A)
    with open(path, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: vexa-a
    authorization:
      credentials_file: {os.path.join(folder, "token-a")}
    static_configs:
      - targets: ["127.0.0.1:{port_a}"]
  - job_name: vexa-b
    static_configs:
      - targets: ["127.0.0.1:{port_b}"]
""")
    return path


def query(port, expression):
    """The instant vector of `expression` as {(job, instance index): value}."""
    address = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    try:
        with urllib.request.urlopen(address, timeout=5) as answer:
            body = json.load(answer)
    except OSError:
        return {}
    return {(r["metric"].get("job"), r["metric"].get("index")): r["value"][1]
            for r in body.get("data", {}).get("result", [])}


def main():
    bin_folder = sys.argv[1]
    for tool in ("prometheus", "promtool"):
        if shutil.which(tool) is None:
            print(f"serve_metrics: {tool} is missing: run tools/install-deps.sh (Debian's prometheus)")
            print("FAILED: " + tool + " missing")
            return 1
    folder = tempfile.mkdtemp(prefix="vexa-metrics.")
    install = os.path.join(folder, "emu")
    prometheus = None
    try:
        sim = Simulator(bin_folder, install, ["--instances", "2", "--size", "64x48"])
        try:
            if not check("the simulator serves", sim.serving(), sim.output()):
                return 1
            port_a, port_b = free_port(), free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port_a}", "--token", TOKEN_A) as a, \
                    Server(bin_folder, install, f"127.0.0.1:{port_b}", "--token", TOKEN_B,
                           "--metrics-public") as b:
                if not check("both servers serve", a.serving() and b.serving(), a.text() + b.text()):
                    return 1
                direct_cases(port_a)
                check("--metrics-public: /metrics without the token", scrape(port_b).status == 200)
                check("--metrics-public: the rest still asks for it",
                      call(port_b, "GET", "/v1/instances").status == 401)

                port_p = free_port()
                log = open(os.path.join(folder, "prometheus.log"), "wb")
                prometheus = subprocess.Popen(
                    ["prometheus", "--config.file=" + prometheus_config(folder, port_a, port_b),
                     "--storage.tsdb.path=" + os.path.join(folder, "data"),
                     f"--web.listen-address=127.0.0.1:{port_p}"], stdout=log, stderr=subprocess.STDOUT)
                up = "vexa_serve_instance_up"
                everyone = {("vexa-a", "0"): "1", ("vexa-a", "1"): "1", ("vexa-b", "0"): "1", ("vexa-b", "1"): "1"}
                check("Prometheus reads both servers' instances up",
                      wait_for(lambda: query(port_p, up) == everyone, 60),
                      (query(port_p, up), open(os.path.join(folder, "prometheus.log"), errors="replace").read()[-1500:]))
                targets = query(port_p, "up")
                check("both scrapes succeed, the token's and the public one",
                      targets == {("vexa-a", None): "1", ("vexa-b", None): "1"}, targets)
                sim.stop()
                down = {key: "0" for key in everyone}
                check("the emulator stopped: Prometheus reads the instances down",
                      wait_for(lambda: query(port_p, up) == down, 60), query(port_p, up))
        finally:
            sim.stop()
    finally:
        if prometheus:
            prometheus.terminate()
            try:
                prometheus.wait(timeout=20)
            except subprocess.TimeoutExpired:
                prometheus.kill()
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
