"""vexa serve's instances apart from each other, against vexa-sim, from Linux
over HTTP: input to one instance runs one request at a time in the order the
requests came (a tap sent during a swipe waits for its end, typed text keeps
its order); a hung instance holds up no frame of a healthy one, and its own
queue is bounded (503 beyond); a gesture that fails releases what it pressed
and nothing another client holds; the listing of stopped instances answers
well within the call deadline. Every wait is bounded.
Usage: serve_instances_test.py BIN_FOLDER
"""
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

from serve_client import Server, call, free_port
from tool_processes import Checks, Simulator, still_down, wait_for

WIDTH, HEIGHT = 320, 240
TOKEN = "test-token-0123456789abcdef"
checks = Checks("serve_instances", shown=3000)
check = checks.check


class Sent(threading.Thread):
    """One request on a thread of its own, its answer kept."""

    def __init__(self, port, method, path, body=None, timeout=60):
        super().__init__(daemon=True)
        self.args, self.answer, self.failure = (port, method, path, body), None, None
        self.timeout = timeout
        self.start()

    def run(self):
        try:
            self.answer = call(*self.args, token=TOKEN, timeout=self.timeout)
        except Exception as failure:
            self.failure = repr(failure)

    def status(self):
        return self.answer.status if self.answer else self.failure


def input_lines(log, instance=0):
    """The simulator's input lines of one instance, in order: touch, finger,
    key and text."""
    line = rf"^instance {instance}: ((?:touch|finger \d+|key \d+) (?:down|move|up)[^;\r\n]*|text .*?)(?:;.*)?\r?$"
    return re.findall(line, log, re.MULTILINE)


def answer_status(s, seconds=60):
    """The status of the answer read from socket `s`, or None."""
    s.settimeout(seconds)
    received = b""
    try:
        while b"\r\n\r\n" not in received:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    found = re.match(rb"HTTP/1\.1 (\d+) ", received)
    return int(found.group(1)) if found else None


def order_cases(port, sim):
    """A swipe of 1.5 s, a tap sent 0.3 s into it, then a word typed a key
    a request without waiting for the answers: each runs whole, in turn. The
    requests after the swipe go out from this thread, each on a connection
    of its own opened beforehand, 50 ms apart, so that each has reached the
    server before the next."""
    before = len(input_lines(sim.output()))
    path = "/v1/instances/0/input"
    word = "the quick brown fox"
    bodies = [{"tap": [50, 100]}] + [{"text": letter} for letter in word]
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in bodies]
    try:
        swipe = Sent(port, "POST", path, {"swipe": [[10, 10], [250, 10]], "ms": 1500})
        time.sleep(0.3)
        for s, body in zip(sockets, bodies):
            data = json.dumps(body).encode()
            s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {TOKEN}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data)
            time.sleep(0.05)
        swipe.join(60)
        statuses = [swipe.status()] + [answer_status(s) for s in sockets]
    finally:
        for s in sockets:
            s.close()
    check("swipe, tap and keys: each answered 200", all(status == 200 for status in statuses), statuses)
    lines = input_lines(sim.output())[before:]
    touches = [line for line in lines if line.startswith("touch")]
    up = next((i for i, line in enumerate(touches) if line.startswith("touch up")), None)
    check("the swipe runs whole: down, moves, its up at its end, before the tap's down",
          up is not None and touches[0].startswith("touch down at 10,10") and
          touches[up].startswith("touch up at 250,10") and
          all(line.startswith("touch move") for line in touches[1:up]) and
          touches[up + 1:up + 3] == ["touch down at 50,100 on display 0", "touch up at 50,100 on display 0"],
          touches[-6:])
    typed = "".join(json.loads(line[len("text "):]) for line in lines if line.startswith("text "))
    check("the keys arrive after the tap, in the order typed", typed == word and
          max(i for i, line in enumerate(lines) if line.startswith("touch")) <
          min(i for i, line in enumerate(lines) if line.startswith("text ")), (typed, lines[-25:]))


def hung_cases(port):
    """Instance 1's captures hang (until the server's 10 s call deadline):
    16 frames wait on it, as many as the server once had workers; a frame of
    instance 0 is answered at once."""
    hung = [Sent(port, "GET", "/v1/instances/1/frame?format=raw") for _ in range(16)]
    time.sleep(1)
    began = time.monotonic()
    a = call(port, "GET", "/v1/instances/0/frame?format=raw", token=TOKEN, timeout=60)
    took = time.monotonic() - began
    print(f"serve_instances: a frame of instance 0 beside 16 frames hung on instance 1: {took:.2f} s")
    # Half the hung calls' deadline: the frame waited for none of them.
    check("a frame of a healthy instance waits for no hung call of another", a.status == 200 and took < 5,
          (a.status, took))
    check("the hung instance's frames are still waiting", all(s.answer is None and s.failure is None for s in hung))
    # Its queue is bounded: of 24 more, those beyond it are refused at once.
    more = [Sent(port, "GET", "/v1/instances/1/frame?format=raw") for _ in range(24)]
    refused = wait_for(lambda: sum(1 for s in more if s.answer is not None) >= 4, 10)
    busy = [s.answer for s in more if s.answer is not None]
    check("beyond the hung instance's queue: 503 busy, naming it",
          refused and all(b.status == 503 and b.json()["error"] == "busy" and "instance 1" in b.json()["reason"]
                          for b in busy), [(b.status, b.body[:200]) for b in busy])
    return hung + more


def simulator_processes(install):
    """The processes of the simulator serving `install`, found by their
    command line: under Wine the program may run in a process other than
    the one started (the loader of a 64-bit program hands it on)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if any(w.endswith(b"vexa-sim.exe") for w in words) and install.encode() in words:
                found.append(int(entry))
    return found


def signal_tree(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def stopped_cases(port, sim):
    """The simulator's process stopped whole (SIGSTOP), so that no call to
    either instance comes back: the listing answers from the library's short
    check of the services, well within the server's 10 s call deadline, and
    tells both instances not running."""
    a = call(port, "GET", "/v1/instances", token=TOKEN)
    check("before the stop: both instances run", a.status == 200 and
          all(i["running"] for i in a.json()["instances"]), a.body)
    stopped = simulator_processes(sim.install)
    check("the simulator's processes are found", stopped, stopped)
    signal_tree(stopped, signal.SIGSTOP)
    try:
        for attempt in range(3):
            began = time.monotonic()
            a = call(port, "GET", "/v1/instances", token=TOKEN, timeout=60)
            took = time.monotonic() - began
            print(f"serve_instances: listing {attempt + 1} with the simulator stopped: {took:.2f} s")
            check(f"listing {attempt + 1} of stopped instances: in well under the call deadline, none running",
                  a.status == 200 and took < 5 and not any(i["running"] for i in a.json()["instances"]),
                  (took, a.status, a.body))
    finally:
        signal_tree(stopped, signal.SIGCONT)


def release_cases(port, sim):
    """Client A holds finger 3 and key 66 on display 0; client B's tap on
    display 1, whose input the simulator refuses, fails: A's finger and key
    stay down, until the explicit release of everything."""
    path = "/v1/instances/0/input"
    a1 = call(port, "POST", path, {"finger": 3, "action": "down", "at": [20, 30]}, token=TOKEN)
    a2 = call(port, "POST", path, {"key": 66, "action": "down"}, token=TOKEN)
    check("A's finger and key go down", a1.status == 200 and a2.status == 200 and
          wait_for(lambda: "key 66 down on display 0" in sim.output(), 10), (a1.body, a2.body))
    b = call(port, "POST", path, {"tap": [40, 50], "display": 1}, token=TOKEN, timeout=60)
    check("B's tap on the refusing display fails: 502", b.status == 502, (b.status, b.body))
    time.sleep(1)
    log = sim.output()
    check("A's finger and key are still down after B's failure",
          "finger 3 up" not in log and "key 66 up" not in log and
          still_down(log).get((0, 0), "") != "", (still_down(log), log[-1500:]))
    r = call(port, "POST", path, {"release": "all"}, token=TOKEN, timeout=60)
    check("release all lets them go", r.status == 200 and
          wait_for(lambda: "finger 3 up at 20,30" in sim.output() and "key 66 up" in sim.output(), 10),
          (r.status, sim.output()[-1500:]))


def serving(bin_folder, install, sim_args, words, cases):
    with Simulator(bin_folder, install, ["--instances", "2", "--size", f"{WIDTH}x{HEIGHT}", *sim_args]) as sim:
        if not check(f"the simulator serves {' '.join(sim_args)}", sim.serving(), sim.output()):
            return
        port = free_port()
        with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN, *words) as server:
            if check("vexa serve serves", server.serving(), server.text()):
                cases(port, sim)


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-serve-instances.")
    try:
        serving(bin_folder, os.path.join(folder, "order"), [], [], order_cases)
        serving(bin_folder, os.path.join(folder, "hung"), ["--hang-on", "capture", "--hang-instance", "1"],
                ["--timeout", "10"], lambda port, sim: hung_cases(port))
        serving(bin_folder, os.path.join(folder, "release"), ["--refuse-input-display", "1"], [], release_cases)
        serving(bin_folder, os.path.join(folder, "stopped"), [], ["--timeout", "10"], stopped_cases)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
