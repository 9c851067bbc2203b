"""vexa serve against clients that try to harm the others, from Linux over raw
sockets: a request without the token is refused before its body is read and
its connection closed; one remote address has a bounded share of the
connections; a client that does not send its request line and headers within
seconds loses its connection; so neither a thousand sockets without the token
nor a thousand slow ones (slowloris) keep the token's holder out. A request
whose framing two readers could read in two ways (Transfer-Encoding other
than a lone chunked, two Content-Length or Host headers) is refused with 400
and its connection closed, and what follows it is never run as a second
request. Every wait is bounded.
Usage: serve_clients_test.py BIN_FOLDER
"""
import select
import socket
import sys
import time

from serve_client import call
from simulated_run import run_cases
from tool_processes import TIMEOUT, Checks, wait_for

TOKEN = "test-token-0123456789abcdef"
# The server's bounds, as docs/serve.md gives them.
PER_ADDRESS = 128
HEADER_SECONDS = 5
checks = Checks("serve_clients", shown=2000)
check = checks.check


def connect(port, source, timeout=TIMEOUT):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def read_all(s, seconds):
    """What the server sends on `s` until it closes or `seconds` pass; and
    whether it closed."""
    received, end = b"", time.monotonic() + seconds
    while time.monotonic() < end:
        s.settimeout(max(0.05, end - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return received, False
        except OSError:
            return received, True
        if not chunk:
            return received, True
        received += chunk
    return received, False


def holder_served(port):
    """The token's holder, from 127.0.0.1: its answer's status, or the failure."""
    try:
        return call(port, "GET", "/v1/instances", token=TOKEN, timeout=20).status
    except Exception as failure:  # a connection closed at once, reset, timed out
        return repr(failure)


def refusal_cases(port):
    head = f"Host: 127.0.0.1:{port}\r\n"
    # The token is checked before the body: the server answers a head whose
    # body never comes.
    with connect(port, "127.0.0.1") as s:
        s.sendall(f"POST /v1/instances/0/input HTTP/1.1\r\n{head}Content-Type: application/json\r\n"
                  "Content-Length: 60000\r\n\r\n".encode())
        answer, closed = read_all(s, 10)
    check("a POST without the token is refused before its body, and closed",
          answer.startswith(b"HTTP/1.1 401 ") and b"no_token" in answer and closed, (answer[:300], closed))
    with connect(port, "127.0.0.1") as s:
        s.sendall(f"GET /v1/instances HTTP/1.1\r\n{head}Authorization: Bearer wrong-token-0123456789\r\n\r\n".encode())
        answer, closed = read_all(s, 10)
    check("a request with a wrong token: 401 and the connection closed",
          answer.startswith(b"HTTP/1.1 401 ") and b"Connection: close" in answer and closed, (answer[:300], closed))
    # A refused request with another behind it on the same connection: the
    # second is never read.
    with connect(port, "127.0.0.1") as s:
        s.sendall((f"GET /v1/instances HTTP/1.1\r\n{head}\r\n"
                   f"GET /v1/instances HTTP/1.1\r\n{head}Authorization: Bearer {TOKEN}\r\n\r\n").encode())
        answer, closed = read_all(s, 10)
    check("nothing after a refused request is answered", answer.count(b"HTTP/1.1 ") == 1 and closed,
          (answer[:600], closed))


def address_cases(port):
    """One address's share, and the deadline for the request line and headers."""
    held = []
    try:
        for _ in range(PER_ADDRESS + 8):
            held.append(connect(port, "127.0.0.4"))
        time.sleep(1)
        told = []
        for s in held:
            readable, _, _ = select.select([s], [], [], 0)
            if readable:
                answer, _ = read_all(s, 2)
                told.append(answer)
        check(f"{PER_ADDRESS} connections from one address are held, the 8 beyond are told 503 and closed",
              len(told) == 8 and all(t.startswith(b"HTTP/1.1 503 ") and b"busy" in t for t in told),
              (len(told), told[:2]))
        check("other addresses are served meanwhile", holder_served(port) == 200)
        # None of the held ones sent a byte: each is closed once the deadline
        # for its request line and headers has passed.
        began = time.monotonic()
        open_ones = [s for s in held if not select.select([s], [], [], 0)[0]]
        end = began + HEADER_SECONDS + 10
        while open_ones and time.monotonic() < end:
            readable, _, _ = select.select(open_ones, [], [], 0.5)
            for s in readable:
                if read_all(s, 1)[1]:
                    open_ones.remove(s)
        took = time.monotonic() - began
        print(f"serve_clients: {PER_ADDRESS} silent connections closed after {took:.1f} s")
        check(f"silent connections are closed after the header deadline (within {HEADER_SECONDS + 10} s)",
              not open_ones, f"{len(open_ones)} still open")
    finally:
        for s in held:
            s.close()


def lockout_cases(port):
    """A thousand connections that hold on without the token, then a thousand
    slow ones: the token's holder is served all the while."""
    head = f"Host: 127.0.0.1:{port}\r\n"
    for what, source, data in [
        ("1100 sockets without the token, each refused and left open by its client", "127.0.0.2",
         f"GET /v1/instances HTTP/1.1\r\n{head}\r\n".encode()),
        ("1100 slow sockets, each with half a request line and headers", "127.0.0.3",
         f"GET /v1/instances HTTP/1.1\r\n{head}X-Slow: ".encode()),
    ]:
        sockets = []
        try:
            began = time.monotonic()
            for _ in range(1100):
                try:
                    s = connect(port, source, timeout=10)
                except OSError:
                    continue  # a backlog full for a moment: fewer sockets, as good a test
                sockets.append(s)
                try:
                    s.sendall(data)
                except OSError:
                    pass  # closed by the server already
            opened = time.monotonic() - began
            status = holder_served(port)
            print(f"serve_clients: {len(sockets)} sockets opened in {opened:.1f} s; the holder's answer: {status}")
            check(f"{what}: the token's holder is served", len(sockets) > 1024 and status == 200,
                  (len(sockets), status))
        finally:
            for s in sockets:
                s.close()


def smuggling_cases(port, sim):
    """Framings that a proxy before the server and the server could read in
    two ways: each is refused with 400 and closed, and its body, a second
    request, is not run."""
    head = f"Host: 127.0.0.1:{port}\r\nAuthorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"

    def second(code):
        body = b'{"key": %d}' % code
        return (f"POST /v1/instances/0/input HTTP/1.1\r\n{head}Content-Length: {len(body)}\r\n\r\n").encode() + body

    def chunked(data):
        return b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n"

    forms = [
        ("Transfer-Encoding: chunked, identity", "Transfer-Encoding: chunked, identity\r\n", None),
        ("Transfer-Encoding: xchunked", "Transfer-Encoding: xchunked\r\n", None),
        ("Transfer-Encoding: identity", "Transfer-Encoding: identity\r\n", None),
        ("Transfer-Encoding: identity, chunked twice", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
         "chunked"),
        ("two Transfer-Encoding: chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "chunked"),
        ("Transfer-Encoding: chunked and Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n",
         "chunked"),
        ("Content-Length and Transfer-Encoding: chunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
         "length"),
        ("two equal Content-Length headers", "Content-Length: 2\r\nContent-Length: 2\r\n", "length"),
        ("Content-Length: 2, 2", "Content-Length: 2, 2\r\n", "length"),
        ("two Content-Length headers that differ", "Content-Length: 2\r\nContent-Length: 0\r\n", "length"),
        ("two Host headers", "Host: attacker.example\r\nContent-Length: 2\r\n", "length"),
    ]
    for number, (what, fields, framing) in enumerate(forms):
        code = 4000 + number
        smuggled = second(code)
        # The first request's own body, framed as its headers claim; the
        # second request follows it.
        if framing == "chunked":
            body = chunked(b"{}") + smuggled
        elif framing == "length":
            body = b"{}" + smuggled
        else:
            body = smuggled
        data = f"POST /v1/instances/0/input HTTP/1.1\r\n{head}{fields}\r\n".encode() + body
        with connect(port, "127.0.0.1") as s:
            s.sendall(data)
            answer, closed = read_all(s, 10)
        time.sleep(0.5)
        ran = f"key {code} " in sim.output()
        check(f"smuggling: {what}: 400, closed, the second request not run",
              answer.startswith(b"HTTP/1.1 400 ") and answer.count(b"HTTP/1.1 ") == 1 and closed and not ran,
              (answer[:400], closed, ran))
    # A lone chunked is read as it should be.
    body = chunked(b'{"key": 3999}')
    with connect(port, "127.0.0.1") as s:
        s.sendall(f"POST /v1/instances/0/input HTTP/1.1\r\n{head}Transfer-Encoding: Chunked\r\n\r\n".encode() + body)
        answer, _ = read_all(s, 3)
    check("a lone chunked body is read and run", answer.startswith(b"HTTP/1.1 200 ") and
          wait_for(lambda: "key 3999 " in sim.output(), 10), answer[:300])


def main():
    def cases(run):
        refusal_cases(run.port)
        smuggling_cases(run.port, run.sim)
        address_cases(run.port)
        lockout_cases(run.port)
        check("the server still serves", holder_served(run.port) == 200)

    return run_cases(checks, "vexa-serve-clients.", sys.argv[1], ["--instances", "1", "--size", "64x48"], cases,
                     ["--token", TOKEN])


if __name__ == "__main__":
    sys.exit(main())
