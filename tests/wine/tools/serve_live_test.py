"""vexa serve's live channel over raw sockets: the WebSocket upgrade passes
the same gate as every request (no token, a wrong one, another site's Origin
and a bad Host are refused before any upgrade), input runs in the order sent
and is answered on the channel, the states of the instances come by
themselves, and a channel that closes releases what it pressed and nothing
that another client holds. Every wait is bounded.
Usage: serve_live_test.py BIN_FOLDER
"""
import base64
import json
import os
import shutil
import socket
import sys
import tempfile

from serve_client import Channel, Server, call, free_port
from tool_processes import Checks, Simulator, still_down, wait_for

WIDTH, HEIGHT = 320, 240
TOKEN = "live-token-0123456789abcdef"
checks = Checks("serve_live", shown=3000)
check = checks.check


def gate_cases(port):
    origin = f"http://127.0.0.1:{port}"
    for what, headers, status in [
        ("no token", [f"Origin: {origin}"], 401),
        ("a wrong token", ["Authorization: Bearer wrong", f"Origin: {origin}"], 401),
        ("another site's Origin", [f"Authorization: Bearer {TOKEN}", "Origin: http://evil.example"], 403),
        ("the token's cookie from another site's page", [f"Cookie: vexa_token={TOKEN}", "Origin: http://evil.example"],
         403),
    ]:
        c = Channel(port, headers)
        check(f"the upgrade with {what} is refused before it: {status}", c.status == status and
              "upgrade: websocket" not in c.head.lower(), c.head)
        c.close()
    c = Channel(port, ["Authorization: Bearer " + TOKEN])
    c.sock.close()
    # A bad Host is refused as for every request (a DNS rebinding's page).
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET /v1/live HTTP/1.1\r\nHost: evil.example:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\nSec-WebSocket-Version: 13\r\n"
              f"Cookie: vexa_token={TOKEN}\r\n\r\n".encode())
    head = s.recv(4096).decode(errors="replace")
    check("the upgrade with a bad Host is refused: 421", head.startswith("HTTP/1.1 421"), head)
    s.close()
    a = call(port, "GET", "/v1/live", token=TOKEN)
    check("a GET that is no upgrade is told: 426", a.status == 426 and a.json()["error"] == "upgrade_required",
          (a.status, a.body))


def channel_cases(port, sim):
    c = Channel(port, [f"Cookie: vexa_token={TOKEN}", f"Origin: http://127.0.0.1:{port}"])
    if not check("the page's cookie and its own Origin open the channel: 101", c.status == 101, c.head):
        return
    first = c.receive()
    check("the channel tells the instances' states at once", first.get("event") == "instances" and
          [(i["index"], i["running"]) for i in first["instances"]] == [(0, True), (1, True)], first)

    # Input in the order sent, each answered; the moves of a drag reach the
    # instance while the press is still down.
    c.send({"instance": 0, "id": 1, "touch": "down", "at": [10, 20]})
    a = c.answer(1)
    check("a press is answered", a["status"] == 200 and a["answer"]["sent"]["touch"] == "down", a)
    check("the press is down on the instance while held",
          wait_for(lambda: "touch down at 10,20 on display 0" in sim.output(), 10), sim.output()[-500:])
    for i, y in enumerate(range(30, 80, 10)):
        c.send({"instance": 0, "id": 10 + i, "touch": "move", "at": [10, y]})
    check("the last move reaches the instance, the press still down",
          wait_for(lambda: "touch move to 10,70 on display 0" in sim.output(), 10) and
          still_down(sim.output()).get((0, 0)) == "touch", sim.output()[-800:])
    c.send({"instance": 0, "id": 2, "touch": "up"})
    check("the release is answered", c.answer(2)["status"] == 200)
    log = sim.output()
    check("down, moves and up in the order sent", log.rfind("touch down at 10,20") < log.rfind("touch move to 10,70")
          < log.rfind("touch up at 10,70"), log[-800:])
    c.send({"instance": 0, "id": 3, "tap": [1, 1], "ms": 5})
    a = c.answer(3)
    check("a refused input is answered with its error", a["status"] == 400 and
          a["answer"]["error"] == "bad_request", a)
    c.send({"id": 4, "touch": "down", "at": [1, 1]})
    check("a message without an instance is refused", c.answer(4)["status"] == 400)

    # Release on close: what the channel pressed (a touch, a finger, a key
    # on another instance), not what another client holds.
    other = call(port, "POST", "/v1/instances/0/input", {"finger": 3, "action": "down", "at": [30, 40]},
                 token=TOKEN)
    check("another client holds finger 3", other.status == 200, other.body)
    for i, message in enumerate([{"touch": "down", "at": [50, 60]}, {"finger": 5, "action": "down", "at": [70, 80]},
                                 {"key": "enter", "action": "down", "display": 0}]):
        c.send(dict(message, instance=0 if i < 2 else 1, id=20 + i))
        check(f"pressed {list(message)[0]}", c.answer(20 + i)["status"] == 200)
    c.close()  # no closing handshake: the socket ends
    check("the channel's end releases its touch, finger and key",
          wait_for(lambda: "touch up at 50,60" in sim.output() and "finger 5 up at 70,80" in sim.output() and
                   (1, 0) not in still_down(sim.output()), 15), sim.output()[-1500:])
    check("and not the other client's finger", "finger 3" in still_down(sim.output()).get((0, 0), ""),
          (still_down(sim.output()), sim.output()[-800:]))
    call(port, "POST", "/v1/instances/0/input", {"release": "all"}, token=TOKEN)
    return True


def state_cases(port, sim_start, sim):
    c = Channel(port, [f"Authorization: Bearer {TOKEN}"])
    c.receive()
    sim.stop()
    event = None
    while True:
        event = c.receive()
        if event.get("event") == "instances" and not any(i["running"] for i in event["instances"]):
            break
    check("a stopped emulator is told on the channel", event is not None)
    sim = sim_start()
    check("the simulator serves again", sim.serving(), sim.output())
    while True:
        event = c.receive()
        if event.get("event") == "instances" and all(i["running"] for i in event["instances"]):
            break
    check("a started one too", True)
    c.close()
    return sim


def main():
    bin_folder = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexa-live.")
    install = os.path.join(folder, "emu")
    args = ["--instances", "2", "--size", f"{WIDTH}x{HEIGHT}"]
    sim = Simulator(bin_folder, install, args)
    try:
        if not check("the simulator serves", sim.serving(), sim.output()):
            return 1
        port = free_port()
        with Server(bin_folder, install, f"127.0.0.1:{port}", "--token", TOKEN) as server:
            if not check("vexa serve serves", server.serving(), server.text()):
                return 1
            gate_cases(port)
            channel_cases(port, sim)
            try:
                sim = state_cases(port, lambda: Simulator(bin_folder, install, args), sim)
            except (EOFError, OSError) as e:
                check("the states come on the channel", False, repr(e))
    finally:
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
