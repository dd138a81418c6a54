"""Streamed bodies over real loopback sockets: chunks, lines, Server-Sent Events."""

import asyncio
import hashlib
import json

import httpx
import pytest

from harness import Reply, chunked_reply, hang_reply, json_reply, slow_reply, sse_reply, sse_text
from harness.fixtures import client, server  # noqa: F401
from vorn_inference.http import AsyncHTTPClient, ServerSentEvent

# Every feature of the format, with every kind of line ending, a byte-order mark and
# multi-byte characters that a split can cut in half.
SAMPLE = (
    "\ufeff: a comment line\r\n"
    "event: greeting\r\n"
    "data: héllo\r\n"
    "id: 1\r\n"
    "\r\n"
    "data: first line\n"
    "data:  second line, one space kept\n"
    "data\n"
    "retry: 2500\n"
    "\n"
    "event: only-a-name\n"
    "\n"
    "id: 2\r"
    "data: 日本語 🎉\r"
    "unknown: field\r"
    "retry: soon\r"
    "\r"
    ":ping\n"
    "data:{\"json\": [1, 2]}\n"
    "\n"
    "data: never finished\n"
).encode()

EXPECTED = [
    ServerSentEvent(event="greeting", data="héllo", id="1"),
    ServerSentEvent(data="first line\n second line, one space kept\n", id="1", retry=2500),
    ServerSentEvent(data="日本語 🎉", id="2"),
    ServerSentEvent(data='{"json": [1, 2]}', id="2"),
]


def split_reply(request):
    at = int(request.query["at"][0])
    return Reply(headers=[("Content-Type", "text/event-stream")],
                 writes=[(0.0, SAMPLE[:at]), (0.005, SAMPLE[at:])], chunked=True)


async def test_sse_split_at_every_byte_boundary(server, client):
    server.route("GET", "/sse", split_reply)

    async def events(at):
        async with client.stream("GET", server.url + "/sse", params={"at": at}) as response:
            return [e async for e in response.aiter_sse()]

    results = await asyncio.gather(*(events(at) for at in range(len(SAMPLE) + 1)))
    for at, got in enumerate(results):
        assert got == EXPECTED, f"split at byte {at}"
    assert results[0][3].json() == {"json": [1, 2]}


async def test_sse_events_arrive_as_sent_with_delays(server, client):
    sent = [{"event": "delta", "data": {"i": i}, "id": str(i)} for i in range(20)]
    server.route("POST", "/stream", sse_reply(sent, delay=0.01))
    async with client.stream("POST", server.url + "/stream", json={"stream": True}) as response:
        assert response.status_code == 200
        assert response.headers["content-type"] == "text/event-stream"
        got = [(e.event, e.json(), e.id) async for e in response.aiter_sse()]
    assert got == [("delta", {"i": i}, str(i)) for i in range(20)]


async def test_events_are_delivered_before_the_stream_ends(server, client):
    first, second = sse_text({"data": "1"}).encode(), sse_text({"data": "2"}).encode()
    server.route("GET", "/live", Reply(headers=[("Content-Type", "text/event-stream")],
                                       writes=[(0.0, first), (0.0, second), (60.0, b"data: late\n\n")], chunked=True))
    async with client.stream("GET", server.url + "/live") as response:
        events = response.aiter_sse()
        assert [(await events.__anext__()).data, (await events.__anext__()).data] == ["1", "2"]


async def test_lines_and_chunks(server, client):
    chunks = [b"one\r", b"\ntwo\n", b"thr", b"ee\r\r\n", "f\u00fcnf".encode()[:2], "f\u00fcnf".encode()[2:]]
    server.route("GET", "/lines", chunked_reply(chunks, delay=0.005))
    async with client.stream("GET", server.url + "/lines") as response:
        assert [line async for line in response.aiter_lines()] == ["one", "two", "three", "", "fünf"]
    async with client.stream("GET", server.url + "/lines") as response:
        assert b"".join([c async for c in response.aiter_bytes()]) == b"".join(chunks)
    async with client.stream("GET", server.url + "/lines") as response:
        with pytest.raises(httpx.ResponseNotRead):
            response.content
        assert await response.aread() == b"".join(chunks)
        assert response.text.splitlines() == ["one", "two", "three", "", "fünf"]


async def test_whole_bodies_iterate_too(server, client):
    server.route("GET", "/sse", sse_reply([{"data": "a"}, {"data": "b"}]))
    response = await client.get(server.url + "/sse")
    assert [e.data async for e in response.aiter_sse()] == ["a", "b"]
    assert [line async for line in response.aiter_lines()] == ["data: a", "", "data: b", ""]
    assert [c async for c in response.aiter_bytes()] == [response.content]


@pytest.mark.parametrize("how, error", [("drop", httpx.RemoteProtocolError), ("reset", httpx.ReadError)])
async def test_connection_dropped_mid_stream(server, client, how, error):
    server.route("GET", "/drop", sse_reply([{"data": "1"}, {"data": "2"}], delay=0.01, **{how: True}))
    got = []
    async with client.stream("GET", server.url + "/drop") as response:
        with pytest.raises(error):
            async for event in response.aiter_sse():
                got.append(event.data)
    assert got == ["1", "2"]


async def test_body_shorter_than_announced(server, client):
    server.route("GET", "/short", Reply(headers=[("Content-Length", "100")], writes=[(0.0, b"only this")], drop=True))
    with pytest.raises(httpx.RemoteProtocolError):
        await client.get(server.url + "/short")


async def test_malformed_event_stream(server, client):
    wire = b"data: {not json\n\ndata: \xff\xfe broken utf-8\n\nrandom garbage line\n\n"
    server.route("GET", "/bad", chunked_reply([wire], content_type="text/event-stream"))
    async with client.stream("GET", server.url + "/bad") as response:
        events = [e async for e in response.aiter_sse()]
    assert [e.data for e in events] == ["{not json", "\ufffd\ufffd broken utf-8"]
    with pytest.raises(json.JSONDecodeError):
        events[0].json()


async def test_cancelling_mid_body_aborts_and_frees_the_connection(server):
    server.route("GET", "/endless", slow_reply(b"x" * 100_000, size=10, delay=0.05))
    server.route("GET", "/quick", json_reply({"ok": True}))
    server.route("GET", "/hang", hang_reply())
    async with AsyncHTTPClient(max_connections_per_host=1, timeout=None) as client:
        first_chunk = asyncio.Event()

        async def consume():
            async with client.stream("GET", server.url + "/endless") as response:
                async for _ in response.aiter_bytes():
                    first_chunk.set()

        task = asyncio.create_task(consume())
        await first_chunk.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

        # The only slot of the host is free again at once.
        assert (await asyncio.wait_for(client.get(server.url + "/quick"), 5)).json() == {"ok": True}

        with pytest.raises(TimeoutError):
            await asyncio.wait_for(client.get(server.url + "/hang"), 0.2)
        assert (await asyncio.wait_for(client.get(server.url + "/quick"), 5)).status_code == 200

        # Both aborted exchanges closed their connections; the kept-alive one is open.
        for _ in range(500):
            if server.open_connections == 1:
                break
            await asyncio.sleep(0.01)
        assert server.open_connections == 1
        assert server.connections_opened == 3


async def test_closing_a_stream_early(server, client):
    server.route("GET", "/endless", slow_reply(b"y" * 10_000, size=10, delay=0.05))
    response = await client.request("GET", server.url + "/endless", stream=True)
    iterator = response.aiter_bytes()
    assert await iterator.__anext__() == b"y" * 10
    await response.aclose()
    assert response.is_closed
    with pytest.raises(httpx.StreamClosed):
        await iterator.__anext__()


async def test_a_slow_consumer_gets_every_byte(server, client):
    blob = hashlib.sha256(b"seed").digest() * (12 * 1024 * 1024 // 32)
    server.route("GET", "/blob", chunked_reply([blob[i:i + 65536] for i in range(0, len(blob), 65536)]))
    digest = hashlib.sha256()
    async with client.stream("GET", server.url + "/blob") as response:
        n = 0
        async for chunk in response.aiter_bytes():
            digest.update(chunk)
            n += 1
            if n % 16 == 0:
                await asyncio.sleep(0.005)  # lag behind: the transfer pauses and resumes
    assert digest.digest() == hashlib.sha256(blob).digest()


async def test_stream_size_limit(server, client):
    server.route("GET", "/big", chunked_reply([b"z" * 1000] * 10, delay=0.001))
    import vorn_inference.http as http

    async with client.stream("GET", server.url + "/big", max_response_size=5000) as response:
        with pytest.raises(http.ResponseTooLarge):
            async for _ in response.aiter_bytes():
                pass
