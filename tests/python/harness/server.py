"""A scriptable HTTP/1.1 server on 127.0.0.1 for tests, running on its own thread.

    with FakeServer() as srv:
        srv.route("POST", "/v1/chat", json_reply({"ok": True}))
        srv.route("GET", "/events", sse_reply([{"data": "a"}, {"event": "end", "data": "b"}], delay=0.01))
        ... requests to srv.url + "/v1/chat" ...
        srv.requests[0].json()

A route answers with its replies in turn (the last one repeats). A reply is a `Reply`
(status, headers, the body's writes with delays, and how the exchange ends) or a callable
taking the `Recorded` request and returning a Reply. Every request is recorded. A fallback
handler (`fallback(handler)`) answers the requests that no route takes (stateful fakes).
"""

from __future__ import annotations

import asyncio
import json as _json
import re
import threading
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable
from urllib.parse import parse_qsl, urlsplit

from . import tls as _tls


@dataclass
class Recorded:
    """A request as the server received it."""

    method: str
    target: str  # as sent: a path, or an absolute URL through a proxy
    path: str
    query: dict[str, list[str]]
    headers: list[tuple[str, str]]
    body: bytes
    connection: int  # which connection carried it (1, 2, ...)

    def header(self, name: str, default: str | None = None) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def header_list(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self) -> Any:
        return _json.loads(self.body)


def multipart_parts(request: Recorded) -> list[tuple[str, str | None, str, bytes]]:
    """The parts of a multipart/form-data body in order: (name, filename or None for a text
    field, content type, content). ValueError when the body is not multipart."""
    ctype = request.header("content-type", "")
    match = re.search(r'boundary="?([^";]+)"?', ctype)
    if not ctype.startswith("multipart/form-data") or not match:
        raise ValueError(f"not a multipart body: {ctype!r}")
    boundary = b"--" + match.group(1).encode()
    parts = []
    for part in request.body.split(boundary)[1:]:
        if part.startswith(b"--"):
            break
        head, _, content = part[2:].partition(b"\r\n\r\n")
        content = content[:-2]  # the CRLF before the next boundary
        headers = {}
        for line in head.decode().split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        disposition = headers.get("content-disposition", "")
        name = re.search(r'name="([^"]*)"', disposition).group(1)
        filename = re.search(r'filename="([^"]*)"', disposition)
        parts.append((name, filename.group(1) if filename else None, headers.get("content-type", ""), content))
    return parts


@dataclass
class Reply:
    """How the server answers one request.

    writes: the body as (delay_seconds, bytes) pairs, written in order.
    chunked: Transfer-Encoding chunked (one chunk per write) instead of Content-Length.
    delay: seconds before anything is written. hang: never answer (until the client leaves).
    hold: after the head and the writes, neither end the body nor close (until the client leaves).
    drop: close the connection after the writes without ending the body.
    reset: like drop, with a TCP reset instead of an orderly close.
    read_body: read the request body before answering (False: leave it unread).
    """

    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    writes: list[tuple[float, bytes]] = field(default_factory=list)
    chunked: bool = False
    delay: float = 0.0
    hang: bool = False
    hold: bool = False
    drop: bool = False
    reset: bool = False
    read_body: bool = True
    reason: str | None = None


Handler = Reply | Callable[[Recorded], Reply]

_REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
            303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
            401: "Unauthorized", 404: "Not Found", 429: "Too Many Requests", 500: "Internal Server Error",
            503: "Service Unavailable"}


# ---------------------------------------------------------------------------
# Replies


def body_reply(body: bytes | str = b"", status: int = 200, content_type: str = "text/plain; charset=utf-8",
               headers: Iterable[tuple[str, str]] = (), delay: float = 0.0) -> Reply:
    data = body.encode() if isinstance(body, str) else body
    return Reply(status=status, headers=[("Content-Type", content_type), *headers], writes=[(0.0, data)],
                 delay=delay)


def json_reply(obj: Any, status: int = 200, headers: Iterable[tuple[str, str]] = (), delay: float = 0.0) -> Reply:
    return body_reply(_json.dumps(obj), status, "application/json", headers, delay)


def malformed_json_reply(status: int = 200) -> Reply:
    return body_reply(b'{"truncated": [1, 2', status, "application/json")


def redirect_reply(location: str, status: int = 302) -> Reply:
    return Reply(status=status, headers=[("Location", location)], writes=[(0.0, b"redirecting")])


def chunked_reply(chunks: Iterable[bytes | str], delay: float = 0.0, status: int = 200,
                  content_type: str = "application/octet-stream", drop: bool = False) -> Reply:
    writes = [(delay, c.encode() if isinstance(c, str) else c) for c in chunks]
    return Reply(status=status, headers=[("Content-Type", content_type)], writes=writes, chunked=True, drop=drop)


def slow_reply(body: bytes, size: int, delay: float, status: int = 200) -> Reply:
    """A body written `size` bytes at a time, `delay` seconds apart."""
    return chunked_reply([body[i:i + size] for i in range(0, len(body), size)], delay, status)


def sse_text(event: dict[str, Any] | str) -> str:
    """The wire text of one event: a dict of fields (data may hold newlines) or raw text."""
    if isinstance(event, str):
        return event
    lines = []
    for key in ("id", "event", "retry"):
        if key in event:
            lines.append(f"{key}: {event[key]}")
    data = event.get("data", "")
    if not isinstance(data, str):
        data = _json.dumps(data)
    lines.extend(f"data: {line}" for line in data.split("\n"))
    return "\n".join(lines) + "\n\n"


def sse_reply(events: Iterable[dict[str, Any] | str], delay: float = 0.0, status: int = 200,
              drop: bool = False, reset: bool = False, headers: Iterable[tuple[str, str]] = ()) -> Reply:
    """An event stream, one chunk per event, `delay` seconds apart; `drop` (or `reset`)
    cuts the connection after the last one without ending the stream."""
    writes = [(delay, sse_text(e).encode()) for e in events]
    return Reply(status=status, headers=[("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache"),
                                         *headers], writes=writes, chunked=True, drop=drop or reset, reset=reset)


def hang_reply(read_body: bool = True) -> Reply:
    return Reply(hang=True, read_body=read_body)


def echo_reply(request: Recorded) -> Reply:
    """Answers with the request as JSON: method, path, query, headers, body (text)."""
    return json_reply({"method": request.method, "path": request.path, "query": request.query,
                       "headers": request.headers, "body": request.body.decode("utf-8", "replace")})


# ---------------------------------------------------------------------------
# The server


class FakeServer:
    def __init__(self, tls: bool = False):
        self.tls = tls
        self.requests: list[Recorded] = []
        self.connections_opened = 0
        self.connections_closed = 0
        self._routes: dict[tuple[str, str], list[Handler]] = {}
        self._served: dict[tuple[str, str], int] = defaultdict(int)
        self._fallback: Handler | None = None
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: asyncio.base_events.Server | None = None
        self._writers: set[asyncio.StreamWriter] = set()
        self.port = 0

    # -- scripting

    def route(self, method: str, path: str, *replies: Handler) -> "FakeServer":
        with self._lock:
            self._routes[(method.upper(), path)] = list(replies)
            self._served[(method.upper(), path)] = 0
        return self

    def fallback(self, handler: Handler | None) -> "FakeServer":
        """Answers every request that no route takes (None: a 404)."""
        with self._lock:
            self._fallback = handler
        return self

    @property
    def url(self) -> str:
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    @property
    def open_connections(self) -> int:
        return self.connections_opened - self.connections_closed

    def requests_to(self, path: str) -> list[Recorded]:
        return [r for r in self.requests if r.path == path]

    # -- life cycle

    def start(self) -> "FakeServer":
        ready = threading.Event()
        self._loop = asyncio.new_event_loop()

        def run() -> None:
            asyncio.set_event_loop(self._loop)
            ssl_ctx = _tls.server_context() if self.tls else None
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=ssl_ctx, backlog=1024))
            self.port = self._server.sockets[0].getsockname()[1]
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="fake-http-server", daemon=True)
        self._thread.start()
        ready.wait(10)
        return self

    def stop(self) -> None:
        if not self._loop:
            return

        async def shut() -> None:
            self._server.close()
            for w in list(self._writers):
                w.close()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shut(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._loop = None

    def __enter__(self) -> "FakeServer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # -- serving

    def _handler_for(self, method: str, path: str) -> Handler | None:
        with self._lock:
            replies = self._routes.get((method, path))
            if not replies:
                return self._fallback
            n = self._served[(method, path)]
            self._served[(method, path)] = n + 1
            return replies[min(n, len(replies) - 1)]

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        with self._lock:
            self.connections_opened += 1
            conn = self.connections_opened
        self._writers.add(writer)
        try:
            while await self._exchange(reader, writer, conn):
                pass
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            self._writers.discard(writer)
            writer.close()
            with self._lock:
                self.connections_closed += 1

    async def _exchange(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, conn: int) -> bool:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError:
            return False
        lines = head.decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            if line:
                k, _, v = line.partition(":")
                headers.append((k.strip(), v.strip()))
        lower = {k.lower(): v for k, v in headers}
        split = urlsplit(target if method != "CONNECT" else "//" + target)
        query: dict[str, list[str]] = defaultdict(list)
        for k, v in parse_qsl(split.query, keep_blank_values=True):
            query[k].append(v)
        path = split.path or "/"
        if method == "CONNECT":
            path = target  # host:port of a tunnel through this server as a proxy
        handler = self._handler_for(method, path)
        reply = handler if isinstance(handler, Reply) or handler is None else None

        body = b""
        read_body = reply.read_body if reply else True
        if read_body:
            if lower.get("expect", "").lower() == "100-continue":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            if lower.get("transfer-encoding", "").lower() == "chunked":
                parts = []
                while True:
                    size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                    if size == 0:
                        await reader.readuntil(b"\r\n")
                        break
                    parts.append(await reader.readexactly(size))
                    await reader.readexactly(2)
                body = b"".join(parts)
            elif "content-length" in lower:
                body = await reader.readexactly(int(lower["content-length"]))
        recorded = Recorded(method, target, path, dict(query), headers, body, conn)
        with self._lock:
            self.requests.append(recorded)

        if handler is None:
            reply = body_reply(b"no route", 404)
        elif reply is None:
            reply = handler(recorded)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.hang:
            if read_body:
                await reader.read()  # until the client goes away
            else:
                writer.transport.pause_reading()  # let the request body back up
                await asyncio.sleep(3600)
            return False

        reason = reply.reason or _REASONS.get(reply.status, "Status")
        out = [f"HTTP/1.1 {reply.status} {reason}\r\n"]
        names = {k.lower() for k, _ in reply.headers}
        out += [f"{k}: {v}\r\n" for k, v in reply.headers]
        if reply.chunked:
            out.append("Transfer-Encoding: chunked\r\n")
        elif "content-length" not in names:
            out.append(f"Content-Length: {sum(len(p) for _, p in reply.writes)}\r\n")
        keep_alive = read_body and lower.get("connection", "").lower() != "close" and not reply.drop
        if not keep_alive:
            out.append("Connection: close\r\n")
        out.append("\r\n")
        writer.write("".join(out).encode("latin-1"))
        for delay, data in reply.writes:
            if delay:
                await writer.drain()
                await asyncio.sleep(delay)
            if reply.chunked:
                if data:
                    writer.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                writer.write(data)
        if reply.hold:
            await writer.drain()
            await reader.read()  # until the client goes away
            return False
        if reply.chunked and not reply.drop:
            writer.write(b"0\r\n\r\n")
        await writer.drain()
        if reply.reset:
            import socket
            import struct

            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
        return keep_alive


def unresponsive_listener():
    """A listening socket whose accept queue is full: connecting to it never completes
    (for connect time-outs). Returns (url, close)."""
    import socket

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(0)
    port = sock.getsockname()[1]
    fillers = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)

    def close() -> None:
        for c in fillers:
            c.close()
        sock.close()

    return f"http://127.0.0.1:{port}", close
