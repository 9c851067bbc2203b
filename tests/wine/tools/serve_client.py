"""vexa serve as the tests run it: the server on a terminal of its own (so
that Ctrl-C reaches it as typed) against a vexa-sim, and plain HTTP calls to
it. Every wait is bounded."""
import base64
import http.client
import json
import os
import random
import socket
import struct

from interrupt_test import OnTerminal
from tool_processes import TIMEOUT, vexa_command, wait_for


def free_port():
    """A port free now, below the range that the system gives to outgoing
    connections (from 32768 on Linux and on Windows from 49152), so that no
    client of a test running beside this one takes it before the server binds
    it; picked at random, so that tests that run at once seldom pick the same."""
    for _ in range(200):
        port = random.randrange(20000, 32768)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port from 20000 to 32767")


class Server:
    """vexa serve on `listen` with `words` (--token ...); its output in a log."""

    def __init__(self, bin_folder, install, listen, *words):
        self.listen = listen
        self.host, port = listen.rsplit(":", 1)
        self.port = int(port)
        self.log = install + f".serve-{self.port}.log"
        self.command = vexa_command(bin_folder, install, "serve", "--listen", listen, *words)
        self.start()

    def start(self):
        open(self.log, "wb").close()  # there before the child opens it
        self.run = OnTerminal(self.command, self.log)

    def serving(self):
        def serves():
            return wait_for(lambda: "vexa: serving" in self.run.text() or self.run.ended(), TIMEOUT) and \
                "vexa: serving" in self.run.text()

        if serves():
            return True
        # Wine on a busy machine now and then fails to start a program at
        # all; that says nothing of vexa, which then gets one more start.
        if self.run.ended() and "Application could not be started" in self.run.text():
            self.start()
            return serves()
        return False

    def text(self):
        return self.run.text()

    def stop(self):
        self.run.kill()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.body = body

    def json(self):
        return json.loads(self.body)


def call(port, method, path, body=None, headers=None, token=None, host="127.0.0.1", timeout=TIMEOUT):
    """One request on a connection of its own; `body` a dict is sent as JSON."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        sent = dict(headers or {})
        if token is not None:
            sent["Authorization"] = "Bearer " + token
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            sent.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        return Answer(response, response.read())
    finally:
        connection.close()


class Channel:
    """A WebSocket client of a few lines: the upgrade, text frames masked as
    a client's, and the server's frames read back."""

    def __init__(self, port, headers):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET /v1/live HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"] + headers
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            got = self.sock.recv(4096)
            if not got:
                break
            self.buffer += got
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.head = head.decode(errors="replace")
        self.status = int(self.head.split(" ")[1]) if self.head.startswith("HTTP/1.1 ") else 0

    def send(self, message):
        data = json.dumps(message).encode()
        mask = os.urandom(4)
        size = len(data)
        head = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + struct.pack(">H", size))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _take(self, n):
        while len(self.buffer) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError("the server closed the channel")
            self.buffer += got
        taken, self.buffer = self.buffer[:n], self.buffer[n:]
        return taken

    def receive(self):
        """The next text message as JSON; pings are answered."""
        while True:
            first, second = self._take(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._take(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(size)
            opcode = first & 0x0F
            if opcode == 0x9:  # ping: its pong, masked
                mask = os.urandom(4)
                self.sock.sendall(bytes([0x8A, 0x80 | size]) + mask +
                                  bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            elif opcode == 0x8:
                raise EOFError("the server closed the channel")
            elif opcode == 0x1:
                return json.loads(payload)

    def answer(self, id_):
        """The answer to the message of `id_`, the events before it passed over."""
        while True:
            message = self.receive()
            if message.get("event") == "answer" and message.get("id") == id_:
                return message

    def close(self):
        self.sock.close()
