"""What vexa serve answers, read with care: JSON nested no deeper and with
numbers no larger than its own, fields of the right type and range, sizes
from headers, and refusals and other statuses as the package's errors."""
from __future__ import annotations

import json
import math
import re
from typing import Any, Callable, Dict, Mapping, NoReturn, Optional, Tuple, Type

from ._errors import Error, InvalidArgument, NoConnection, Rejected, RpcFailed, TimedOut
from ._http import malformed

# The largest answer of the server's but a frame (a listing of many instances,
# a text sent back): a JSON body beyond it is refused unread.
JSON_MOST = 1 << 20
# The depth of the deepest JSON answer of the server's is 4.
_JSON_DEPTH = 32
# A string of a JSON text (one left open runs to the text's end), or a bracket.
_JSON_TOKENS = re.compile(rb'"(?:[^"\\]+|\\.)*"?|(?P<open>[\[{])|(?P<close>[\]}])', re.S)
# The server's error words, as the package's errors.
_ERRORS: Dict[str, Tuple[Type[Error], int]] = {
    "not_running": (RpcFailed, 1),
    "busy": (RpcFailed, 1),
    "no_instance": (NoConnection, 2),
    "no_token": (NoConnection, 2),
    "wrong_token": (NoConnection, 2),
    "bad_host": (NoConnection, 2),
    "foreign_origin": (NoConnection, 2),
    "bad_request": (InvalidArgument, 3),
    "bad_json": (InvalidArgument, 3),
    "too_large": (InvalidArgument, 3),
    "rejected": (Rejected, 4),
    "timed_out": (TimedOut, 5),
}


def field(answer: Any, key: str, kind: Any, where: str, valid: Callable[[Any], object] = lambda value: True) -> Any:
    """answer[key] of a JSON object the server sent, of type `kind` and
    valid(value)."""
    value = answer.get(key) if isinstance(answer, dict) else None
    if not isinstance(value, kind) or isinstance(value, bool) or not valid(value):
        raise malformed(where, f"no {key!r} of the right type and range in {str(answer)[:200]}")
    return value


def parsed(where: str, payload: bytes) -> Any:
    """The JSON text the server sent: nested no deeper than _JSON_DEPTH (the
    parser would recurse), its numbers finite and its integers short."""
    depth = 0
    for token in _JSON_TOKENS.finditer(payload):
        depth += 1 if token.lastgroup == "open" else -1 if token.lastgroup == "close" else 0
        if depth > _JSON_DEPTH:
            raise malformed(where, f"JSON nested more than {_JSON_DEPTH} deep")

    def refuse(text: str) -> NoReturn:
        raise ValueError(f"the number {text[:40]}")

    def integer(text: str) -> int:
        return int(text) if len(text) <= 20 else refuse(text)

    def real(text: str) -> float:
        value = float(text)
        return value if math.isfinite(value) else refuse(text)

    try:
        return json.loads(payload.decode("utf-8"), parse_constant=refuse, parse_int=integer, parse_float=real)
    except ValueError as failure:
        raise malformed(where, f"no JSON ({failure}): {payload[:200]!r}") from None


def refusal(where: str, payload: bytes) -> Tuple[str, str]:
    """The error word and reason of a refusal of the server's; ("", the
    start of the body) for a body that is none."""
    try:
        said = parsed(where, payload)
    except Rejected:
        said = None
    if isinstance(said, dict) and isinstance(said.get("error"), str) and isinstance(said.get("reason"), str):
        return said["error"][:100], said["reason"][:1000]
    return "", payload[:200].decode("utf-8", "replace")


def header(headers: Mapping[str, str], name: str, where: str, default: Optional[int] = None) -> int:
    """A size the server gave in header `name`: an integer of 1 or more."""
    text = headers.get(name)
    if text is None and default is not None:
        return default
    try:
        value = int(text or "")
    except ValueError:
        value = 0
    if value <= 0:
        raise malformed(where, f"the header {name} is {'missing' if text is None else repr(text)}")
    return value


def check(where: str, status: int, headers: Mapping[str, str], payload: bytes) -> None:
    """Raises the error of an answer other than 200: a redirect, which is
    never followed, as Rejected; a refusal of the server's as its error."""
    if status == 200:
        return
    if 300 <= status < 400:
        location = headers.get("location", "")[:200]
        raise malformed(where, f"the status {status}, a redirect to {location!r}, which is not followed")
    if status < 400:
        raise malformed(where, f"the status {status}")
    word, reason = refusal(where, payload)
    kind, code = _ERRORS.get(word, (Error, 4 if status >= 500 else 3))
    raise kind(code, where, f"{status} {word}: {reason}")
