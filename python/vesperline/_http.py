"""HTTP/1.1 for vesperline.remote, the standard library alone: one exchange at
a time over one kept connection, the whole of it (connecting, sending, every
read of the answer) within one deadline, and the answer's body read as it
comes and given up at the most the caller says it can be. A redirect is an
answer like any other: nothing is followed. A POST is never sent twice."""
from __future__ import annotations

import socket
import threading
import time
from typing import Callable, Dict, NamedTuple, Optional, Tuple

from ._errors import Rejected, RpcFailed, TimedOut

# The status line and headers of one answer (with any interim answers before
# it), and a body's chunk-size lines and trailers, at most.
_HEAD_MOST = 64 * 1024
# What one read takes from the socket at most.
_READ = 256 * 1024


def malformed(where: str, what: str) -> Rejected:
    """The error of an answer that is not what vexa serve sends."""
    return Rejected(4, where, f"the server's answer is not what vexa serve sends: {what}")


class Deadline:
    """The end of one request: `seconds` from now."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self._end = time.monotonic() + seconds

    def left(self, where: str) -> float:
        """The seconds left (at most the longest wait the system takes), or
        TimedOut when none are."""
        left = self._end - time.monotonic()
        if left <= 0:
            raise TimedOut(5, where, f"no whole answer within the request's {self.seconds:g} s")
        return min(left, threading.TIMEOUT_MAX)


class Answer(NamedTuple):
    status: int
    # The header names in lower case; a header given twice has its values
    # joined by ", ".
    headers: Dict[str, str]
    body: bytes


class _Unanswered(Exception):
    """The connection closed or broke before the first byte of an answer."""


class HttpConnection:
    """A kept HTTP/1.1 connection to host:port, opened when a request needs
    it; one request at a time (the caller's lock sees to that)."""

    def __init__(self, host: str, port: int) -> None:
        self._address = (host, port)
        named = f"[{host}]" if ":" in host else host
        self._host = named if port == 80 else f"{named}:{port}"
        self._socket: Optional[socket.socket] = None
        # What was read from the socket and not yet taken.
        self._buffer = bytearray()
        self._answered = False

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None
        self._buffer = bytearray()

    def request(
        self,
        method: str,
        target: str,
        headers: Dict[str, str],
        body: Optional[bytes],
        deadline: Deadline,
        body_most: Callable[[int, Dict[str, str]], int],
        where: str,
    ) -> Answer:
        """Sends the request and gives the answer, all before `deadline`; the
        answer's body is at most body_most(status, headers) bytes (a function
        that may raise instead, for headers it refuses). A GET that a kept
        connection left unanswered (the server had closed it while idle) goes
        once more on a new connection; a POST never does, as the server may
        have acted on it. Any failure closes the connection."""
        lines = [f"{method} {target} HTTP/1.1", f"Host: {self._host}"]
        lines += [f"{name}: {value}" for name, value in headers.items()]
        if body is not None:
            lines.append(f"Content-Length: {len(body)}")
        message = ("\r\n".join(lines) + "\r\n\r\n").encode("ascii") + (body or b"")
        kept = self._kept()
        try:
            try:
                return self._exchange(message, deadline, body_most, where)
            except _Unanswered:
                self.close()
                if not (kept and method == "GET"):
                    raise
            return self._exchange(message, deadline, body_most, where)
        except _Unanswered as failure:
            self.close()
            again = "" if method == "GET" else "; it is not sent again, as the server may have acted on it"
            said = f"the server closed the connection without answering ({failure}){again}"
            raise RpcFailed(1, where, said) from None
        except BaseException:
            self.close()
            raise

    def _kept(self) -> bool:
        """Whether a kept connection is there and open: one that the server
        closed, or that holds bytes no request asked for, is closed here."""
        if self._socket is None:
            return False
        try:
            self._socket.settimeout(0.0)
            self._socket.recv(1, socket.MSG_PEEK)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            pass
        self.close()
        return False

    # The package's TimedOut is an OSError and a socket.timeout too, so each
    # deadline.left() is called outside the socket calls' try.

    def _open(self, deadline: Deadline, where: str) -> None:
        left = deadline.left(where)
        try:
            opened = socket.create_connection(self._address, timeout=left)
        except socket.timeout:
            raise TimedOut(5, where, f"cannot connect within the request's {deadline.seconds:g} s") from None
        except OSError as failure:
            raise RpcFailed(1, where, f"cannot reach the server: {failure}") from None
        self._socket = opened
        try:
            opened.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass  # Only later packets for small requests.

    def _exchange(
        self, message: bytes, deadline: Deadline, body_most: Callable[[int, Dict[str, str]], int], where: str
    ) -> Answer:
        if self._socket is None:
            self._open(deadline, where)
        assert self._socket is not None
        self._answered = False
        self._socket.settimeout(deadline.left(where))
        try:
            self._socket.sendall(message)
        except socket.timeout:
            raise TimedOut(5, where, f"the request was not sent whole within its {deadline.seconds:g} s") from None
        except OSError as failure:
            raise _Unanswered(str(failure)) from None
        version, status, headers = self._head(deadline, where)
        data, framed = self._body(status, headers, body_most(status, headers), deadline, where)
        tokens = {token.strip().lower() for token in headers.get("connection", "").split(",")}
        keep = framed and ("keep-alive" in tokens if version == "HTTP/1.0" else "close" not in tokens)
        if not keep or self._buffer:
            # Bytes after the answer: the connection is out of step with the server.
            self.close()
        return Answer(status, headers, data)

    # --- Reading --------------------------------------------------------------

    def _fill(self, deadline: Deadline, where: str) -> bool:
        """Reads what the socket has, waiting until the deadline at most;
        False when the server closed the connection after a part of the
        answer."""
        assert self._socket is not None
        while True:
            self._socket.settimeout(deadline.left(where))
            try:
                data = self._socket.recv(_READ)
                break
            except socket.timeout:
                continue  # The longest wait the system takes, or the deadline: left() tells.
            except OSError as failure:
                if not self._answered:
                    raise _Unanswered(str(failure)) from None
                raise RpcFailed(1, where, f"the server's answer broke off: {failure}") from None
        if not data:
            if not self._answered:
                raise _Unanswered("the connection closed")
            return False
        self._answered = True
        self._buffer += data
        return True

    def _more(self, deadline: Deadline, where: str) -> None:
        if not self._fill(deadline, where):
            raise RpcFailed(1, where, "the server's answer broke off: the connection closed")

    def _line(self, most: int, deadline: Deadline, where: str) -> bytes:
        """The next line without its end, when its end comes within `most`
        bytes."""
        looked = 0
        while True:
            end = self._buffer.find(b"\n", looked, max(most, 0))
            if end >= 0:
                line = bytes(self._buffer[:end])
                del self._buffer[: end + 1]
                return line[:-1] if line.endswith(b"\r") else line
            if len(self._buffer) >= most:
                raise malformed(where, f"more than {_HEAD_MOST} bytes of head (status line, headers, chunk sizes)")
            looked = len(self._buffer)
            self._more(deadline, where)

    def _take(self, count: int, deadline: Deadline, where: str) -> bytes:
        """The next `count` bytes, a number the caller has bounded."""
        while len(self._buffer) < count:
            self._more(deadline, where)
        if len(self._buffer) == count:
            data, self._buffer = self._buffer, bytearray()
            return data
        taken = bytes(self._buffer[:count])
        del self._buffer[:count]
        return taken

    def _head(self, deadline: Deadline, where: str) -> Tuple[str, int, Dict[str, str]]:
        """The version, status and headers of the answer, after any interim
        (1xx) answers."""
        left = _HEAD_MOST
        while True:
            line = self._line(left, deadline, where)
            left -= len(line) + 2
            version, _, rest = line.partition(b" ")
            code = rest[:3]
            if version not in (b"HTTP/1.0", b"HTTP/1.1") or not (code.isdigit() and rest[3:4] in (b"", b" ")):
                raise RpcFailed(1, where, f"the server's answer is no HTTP: {line[:100]!r}")
            status = int(code)
            headers: Dict[str, str] = {}
            while True:
                line = self._line(left, deadline, where)
                left -= len(line) + 2
                if not line:
                    break
                name, colon, value = line.partition(b":")
                if not colon or not name or name != name.strip():
                    raise malformed(where, f"a header line {line[:100]!r}")
                key, text = name.decode("latin-1").lower(), value.strip().decode("latin-1")
                headers[key] = f"{headers[key]}, {text}" if key in headers else text
            if status < 100 or status > 599:
                raise malformed(where, f"the status {status}")
            if not (100 <= status < 200 and status != 101):
                return version.decode("ascii"), status, headers

    def _body(
        self, status: int, headers: Dict[str, str], most: int, deadline: Deadline, where: str
    ) -> Tuple[bytes, bool]:
        """The body of at most `most` bytes, and whether its end was framed
        (not the end of the connection)."""
        if status < 200 or status in (204, 304):
            return b"", False
        coding = headers.get("transfer-encoding")
        if coding is not None:
            if coding.strip().lower() != "chunked":
                raise malformed(where, f"the transfer coding {coding[:100]!r}")
            return self._chunked(most, deadline, where), True
        length = headers.get("content-length")
        if length is not None:
            values = {value.strip() for value in length.split(",")}
            count = values.pop() if len(values) == 1 else ""
            if not (count.isascii() and count.isdigit() and len(count) <= 18):
                raise malformed(where, f"the Content-Length {length[:100]!r}")
            if int(count) > most:
                raise malformed(where, f"a body of {int(count)} bytes, where {most} at most can be")
            return self._take(int(count), deadline, where), True
        # Neither: the body ends where the connection does.
        while len(self._buffer) <= most:
            if not self._fill(deadline, where):
                return self._take(len(self._buffer), deadline, where), False
        raise malformed(where, f"a body of more than the {most} bytes that it can be")

    def _chunked(self, most: int, deadline: Deadline, where: str) -> bytes:
        data = bytearray()
        left = _HEAD_MOST
        while True:
            line = self._line(left, deadline, where)
            left -= len(line) + 2
            size = line.split(b";", 1)[0].strip()
            if not size or len(size) > 15 or size.strip(b"0123456789abcdefABCDEF"):
                raise malformed(where, f"a chunk size {line[:100]!r}")
            count = int(size, 16)
            if not count:
                break
            if len(data) + count > most:
                raise malformed(where, f"a body of more than the {most} bytes that it can be")
            data += self._take(count, deadline, where)
            if self._take(2, deadline, where) != b"\r\n":
                raise malformed(where, "a chunk longer than its size")
        # The trailers, up to the empty line.
        while True:
            line = self._line(left, deadline, where)
            left -= len(line) + 2
            if not line:
                return data
