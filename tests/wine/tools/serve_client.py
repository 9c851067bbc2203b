"""vexa serve as the tests run it: the server on a terminal of its own (so
that Ctrl-C reaches it as typed) against a vexa-sim, and plain HTTP calls to
it. Every wait is bounded."""
import http.client
import json
import os
import socket

from interrupt_test import OnTerminal
from tool_processes import TIMEOUT, vexa_command, wait_for


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """vexa serve on `listen` with `words` (--token ...); its output in a log."""

    def __init__(self, bin_folder, install, listen, *words):
        self.listen = listen
        self.host, port = listen.rsplit(":", 1)
        self.port = int(port)
        log = install + f".serve-{self.port}.log"
        open(log, "wb").close()  # there before the child opens it
        self.run = OnTerminal(vexa_command(bin_folder, install, "serve", "--listen", listen, *words), log)

    def serving(self):
        return wait_for(lambda: "vexa: serving" in self.run.text() or self.run.ended(), TIMEOUT) and \
            "vexa: serving" in self.run.text()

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
