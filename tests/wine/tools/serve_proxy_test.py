"""vexa serve behind Debian's nginx, which terminates TLS with a certificate
made here by openssl: one server with --public-url under /vexa/ (nginx passes
the path and the browser's Host on), one with --trusted-proxy under /fleet/
(nginx strips the path, connects from 127.0.0.2 and says the client's
address in X-Forwarded-Host and X-Forwarded-Proto). Through each: the API
over https, a tap from the public origin, another site's origin and Host
refused, the one-time address; forwarded headers from an untrusted address
ignored; and the page in headless Chromium, its tiles, live frames and a
click that the simulator logs. Every wait is bounded.
Usage: serve_proxy_test.py BIN_FOLDER
"""
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

from page_test import chromium, shown
from serve_client import Server, call, free_port
from tool_processes import Checks, Simulator, wait_for

TOKEN = "proxy-token-0123456789abcdef"
checks = Checks("serve_proxy", shown=2000)
check = checks.check


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return key, cert


def nginx_config(folder, port, port_a, port_b, key, cert):
    path = os.path.join(folder, "nginx.conf")
    temp = "".join(f"    {kind}_temp_path {os.path.join(folder, kind)};\n"
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(path, "w") as f:
        f.write(f"""master_process off;
daemon off;
pid {os.path.join(folder, "nginx.pid")};
error_log {os.path.join(folder, "nginx-error.log")} info;
events {{ worker_connections 256; }}
http {{
    access_log off;
{temp}    # The page's live channel is a WebSocket: the upgrade is passed on.
    map $http_upgrade $connection_upgrade {{
        default upgrade;
        "" close;
    }}
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name localhost;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        proxy_http_version 1.1;
        proxy_buffering off;
        proxy_read_timeout 60s;
        location /vexa/ {{
            proxy_pass http://127.0.0.1:{port_a};
            proxy_set_header Host $http_host;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
        }}
        location /fleet/ {{
            proxy_pass http://127.0.0.1:{port_b}/;
            proxy_bind 127.0.0.2;
            proxy_set_header X-Forwarded-Host $http_host;
            proxy_set_header X-Forwarded-Proto $scheme;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
        }}
    }}
}}
""")
    return path


def through(port, cert, method, path, body=None, headers=None, host=None):
    """One request over https to the proxy, the certificate checked."""
    context = ssl.create_default_context(cafile=cert)
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
    try:
        sent = {"Authorization": "Bearer " + TOKEN, "Host": host or f"localhost:{port}", **(headers or {})}
        if body is not None:
            body = json.dumps(body).encode()
            sent["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        connection.close()


def error_of(data):
    try:
        return json.loads(data).get("error")
    except ValueError:
        return data[:200]


def api_cases(port, cert, sim, name, root, point):
    public = f"https://localhost:{port}"
    status, _, data = through(port, cert, "GET", root + "v1/instances")
    check(f"{name}: the listing through the proxy", status == 200 and len(json.loads(data)["instances"]) == 2,
          (status, data[:300]))
    status, _, data = through(port, cert, "POST", root + "v1/instances/0/input", {"tap": point},
                              {"Origin": public})
    logged = f"touch up at {point[0]},{point[1]} on display 0"
    check(f"{name}: a tap from the public origin", status == 200 and wait_for(lambda: logged in sim.output(), 20),
          (status, data[:300]))
    status, _, data = through(port, cert, "POST", root + "v1/instances/0/input", {"tap": point},
                              {"Origin": "https://evil.example"})
    check(f"{name}: another site's origin: 403", status == 403 and error_of(data) == "foreign_origin",
          (status, data[:300]))
    status, _, data = through(port, cert, "GET", root + "v1/instances", host=f"evil.example:{port}")
    check(f"{name}: another name for the proxy (DNS rebinding): 421", status == 421 and error_of(data) == "bad_host",
          (status, data[:300]))
    status, headers, _ = through(port, cert, "GET", root + "?token=" + TOKEN, headers={"Authorization": ""})
    check(f"{name}: the one-time address leads to the page under the path",
          status == 303 and headers.get("location") == "./" and "vexa_token=" in headers.get("set-cookie", ""),
          (status, headers))
    status, headers, _ = through(port, cert, "GET", root + "metrics")
    check(f"{name}: /metrics through the proxy", status == 200, status)


def page_cases(driver, port, sim, name, root):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    base = f"https://localhost:{port}{root}"
    driver.get(base + "?token=" + TOKEN)
    check(f"{name}: the page's one-time address leads to the page",
          wait_for(lambda: driver.current_url == base, 30), driver.current_url)
    check(f"{name}: a tile per instance",
          wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, ".tile")) == 2, 30), driver.page_source[:1000])
    check(f"{name}: the thumbnails are live through the proxy",
          wait_for(lambda: shown(driver, "#tile-0 img") and shown(driver, "#tile-1 img"), 30))
    driver.find_element(By.ID, "tile-1").click()
    check(f"{name}: a tile opens the instance under the path",
          wait_for(lambda: driver.current_url == base + "instance/1", 30), driver.current_url)
    check(f"{name}: the instance's frames are live", wait_for(lambda: shown(driver, "#screen"), 30))
    before = sim.output().count("touch up at")
    ActionChains(driver).move_to_element(driver.find_element(By.ID, "screen")).click().perform()
    check(f"{name}: a click is a tap that reaches the simulator",
          wait_for(lambda: sim.output().count("touch up at") > before, 20),
          [line for line in sim.output().splitlines() if "capture" not in line][-5:])
    sent = driver.find_element(By.ID, "sent")
    check(f"{name}: the page shows the tap sent", wait_for(lambda: '"at":[' in sent.text, 10), sent.text)


def main():
    bin_folder = sys.argv[1]
    for tool in ("nginx", "openssl", "chromium", "chromedriver"):
        if shutil.which(tool) is None:
            print(f"serve_proxy: {tool} is missing: run tools/install-deps.sh")
            print("FAILED: " + tool + " missing")
            return 1
    folder = tempfile.mkdtemp(prefix="vexa-proxy.")
    install = os.path.join(folder, "emu")
    nginx = None
    try:
        key, cert = make_certificate(folder)
        with Simulator(bin_folder, install, ["--instances", "2", "--size", "320x480"]) as sim:
            if not check("the simulator serves", sim.serving(), sim.output()):
                return 1
            port, port_a, port_b = free_port(), free_port(), free_port()
            with Server(bin_folder, install, f"127.0.0.1:{port_a}", "--token", TOKEN,
                        "--public-url", f"https://localhost:{port}/vexa") as a, \
                    Server(bin_folder, install, f"127.0.0.1:{port_b}", "--token", TOKEN,
                           "--trusted-proxy", "127.0.0.2") as b:
                if not check("both servers serve", a.serving() and b.serving(), a.text() + b.text()):
                    return 1
                check("--public-url: the address is told", f"https://localhost:{port}/vexa/" in a.text(), a.text())
                nginx = subprocess.Popen(["nginx", "-p", folder, "-c", nginx_config(folder, port, port_a, port_b,
                                                                                     key, cert),
                                          "-e", os.path.join(folder, "nginx-error.log")],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

                def proxying():
                    try:
                        return through(port, cert, "GET", "/vexa/v1/openapi.json")[0] == 200
                    except OSError:
                        return False
                if not check("nginx proxies", wait_for(lambda: proxying() or nginx.poll() is not None, 30) and
                             nginx.poll() is None,
                             open(os.path.join(folder, "nginx-error.log"), errors="replace").read()[-1500:]):
                    return 1
                api_cases(port, cert, sim, "--public-url", "/vexa/", [7, 8])
                api_cases(port, cert, sim, "--trusted-proxy", "/fleet/", [9, 10])
                # Forwarded headers from an address that is not the trusted proxy
                # are ignored: the Host and Origin are checked as they are.
                a2 = call(port_b, "POST", "/v1/instances/0/input", {"tap": [1, 1]}, token=TOKEN,
                          headers={"X-Forwarded-Host": f"localhost:{port}", "X-Forwarded-Proto": "https",
                                   "Forwarded": f'host="localhost:{port}";proto=https',
                                   "Origin": f"https://localhost:{port}"})
                check("forwarded headers from an untrusted address are ignored",
                      a2.status == 403 and a2.json()["error"] == "foreign_origin", (a2.status, a2.body))
                a2 = call(port_a, "POST", "/v1/instances/0/input", {"tap": [2, 2]}, token=TOKEN,
                          headers={"Origin": "https://evil.example"})
                check("--public-url: another origin is still refused directly", a2.status == 403, a2.status)

                driver = chromium(os.path.join(folder, "profile"), ["--ignore-certificate-errors"])
                try:
                    page_cases(driver, port, sim, "--public-url", "/vexa/")
                    page_cases(driver, port, sim, "--trusted-proxy", "/fleet/")
                finally:
                    driver.quit()
    finally:
        if nginx:
            nginx.terminate()
            try:
                nginx.wait(timeout=20)
            except subprocess.TimeoutExpired:
                nginx.kill()
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
