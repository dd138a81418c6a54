"""Abandoned-task probe: tasks dropped while they wait on a provider must be collected.

A task that nobody references any more while it waits (not cancelled: dropped, then
`gc.collect()`) forms a reference cycle with its coroutine and the future it waits on. Python's
own coroutines are freed with that cycle; native ones are freed only when the garbage collector
sees every object of the cycle that their suspended frames hold. A task that is not freed keeps
its memory, its HTTP transfer and its connection (a socket, and a slot of the client's pool) for
as long as the server keeps the exchange open.

One loopback server (a process of its own) accepts every connection and never answers; a
streamed request (`"stream": true` in its body, or `alt=sse` in its URL) gets the response head
and then nothing more of its body. Each road runs in a fresh interpreter: a warm-up round, then
`--rounds` rounds of `--tasks` tasks started on the road, waited for until each has reached the
server (or for 10 s), dropped and collected. Reported per road, against the figures before the
first round: the tasks still alive, the native coroutines and asyncio futures still alive, the
open file descriptors, the server's open connections, the resident memory, and per task the
heap (malloc) and Python memory blocks still in use. The invokers run without a time-out: a
time-out holds its task until it expires (as asyncio.timeout does), then cancels it.

    PYTHONPATH=build/dev python3 bench/probe_abandoned_tasks.py [--tasks N] [--rounds R] [--road NAME ...]

Measured (500 tasks x 4 rounds, Python 3.11, 8 CPUs). Before (native coroutines showed the
collector only their delegate and parameters): no task of an HTTP road was freed, beyond the
plain `responses.create` of the client layer; each kept its socket, and the client's pool of
1,000 connections was exhausted, so that half the tasks never reached the server:

    road                        tasks reached  alive  coros futures    fds srv-conn  RSS MB heap B/task blocks/task
    python-control               2000       0      0      0       0     +0       +0    +0.5          19         0.1
    openai-client-responses      2000    2000      0      0       0     +0       +0   +18.1         592         0.7
    openai-client-chat-stream    2000     995    995      0    1990   +995     +995   +24.4       40570         6.6
    openai-invoker               2000     995   2000  22000    4000   +995     +995   +45.0       48722        65.2
    openai-invoker-stream        2000     995   2000  18020    4000   +995     +995   +46.6       48277        79.1
    chat-invoker                 2000     995   2000  18000    4000   +995     +995   +44.3       48123        63.3
    chat-invoker-stream          2000     995   2000  15015    4000   +995     +995   +48.3       48095        89.6
    anthropic-invoker-stream     2000     995   2000  23015    4000   +995     +995   +51.1       49967        84.8
    google-invoker-stream        2000     995   2000  18020    4000   +995     +995   +53.1       48739       105.2
    google-invoker-upload        2000     995   2000  30000    8000   +995     +995   +56.9       52128        96.2
    parallel-gather              2000       0   2000   2000   12000     +0       +0    +8.8         799        41.2

After (a suspended frame also shows the local it awaits by name, step awaitables show what they
wait on, gathered tasks are held where the collector sees them): every task is freed with its
socket; the resident memory is the allocator's, which levels off over further rounds:

    road                        tasks reached  alive  coros futures    fds srv-conn  RSS MB heap B/task blocks/task
    python-control               2000       0      0      0       0     +0       +0    +0.5          19         0.1
    openai-client-responses      2000    2000      0      0       0     +0       +0   +21.5         679         0.8
    openai-client-chat-stream    2000    2000      0      0       0     +0       +0   +22.5         424         0.7
    openai-invoker               2000    2000      0      0       0     +0       +0   +22.7         352         1.5
    openai-invoker-stream        2000    2000      0      0       0     +0       +0   +23.9         475         1.4
    chat-invoker                 2000    2000      0      0       0     +0       +0   +23.0         534         1.5
    chat-invoker-stream          2000    2000      0      0       0     +0       +0   +24.3         406         1.5
    anthropic-invoker-stream     2000    2000      0      0       0     +0       +0   +24.8         552         1.4
    google-invoker-stream        2000    2000      0      0       0     +0       +0   +26.4         523         1.4
    google-invoker-upload        2000    2000      0      0       0     +0       +0   +27.1         505         1.4
    parallel-gather              2000       0      0      0       0     +0       +0    +2.3          39         0.7
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import multiprocessing
import os
import resource
import sys
import time
import weakref

from probe_http_memory import heap_in_use, rss

# ---------------------------------------------------------------------------
# The server


class _Stall(asyncio.Protocol):
    """Reads each request whole, answers a streamed one with its head only and nothing else."""

    accepted = None  # multiprocessing.Value: connections accepted so far
    open_now = None  # multiprocessing.Value: connections open now
    requests = None  # multiprocessing.Value: requests read whole

    def connection_made(self, transport):
        self.transport = transport
        self.buf = b""
        self.continued = False
        for counter in (self.accepted, self.open_now):
            with counter.get_lock():
                counter.value += 1

    def connection_lost(self, exc):
        with self.open_now.get_lock():
            self.open_now.value -= 1

    def data_received(self, data):
        self.buf += data
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return
        head = self.buf[:end].decode("latin-1").lower()
        if "expect: 100-continue" in head and not self.continued:
            self.continued = True
            self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip() == "content-length":
                length = int(value)
        if len(self.buf) < end + 4 + length:
            return
        body = self.buf[end + 4:end + 4 + length]
        self.buf = b""
        self.continued = False
        with self.requests.get_lock():
            self.requests.value += 1
        target = head.split(" ", 2)[1] if " " in head else ""
        if b'"stream":true' in body.replace(b" ", b"") or "alt=sse" in target:
            self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                 b"transfer-encoding: chunked\r\ncache-control: no-cache\r\n\r\n")


def _raise_fd_limit():
    """As many open files as the hard limit allows: every dropped task may hold a connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(soft, 65536) if hard == resource.RLIM_INFINITY else hard
    if wanted > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def _serve(port_out, accepted, open_now, requests):
    _Stall.accepted, _Stall.open_now, _Stall.requests = accepted, open_now, requests
    _raise_fd_limit()

    async def serve_forever():
        server = await asyncio.get_running_loop().create_server(_Stall, "127.0.0.1", 0, backlog=4096)
        port_out.put(server.sockets[0].getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(serve_forever())


# ---------------------------------------------------------------------------
# The roads: each makes what its calls share and returns a function starting one call.


class _Collect:
    async def emit(self, event):
        pass


def _emitter():
    from vorn_core.event import EventEmitter

    return EventEmitter([_Collect()])


def _road_openai_responses(url):
    from vorn_inference._clients.openai import AsyncOpenAI

    client = AsyncOpenAI(api_key="sk-probe", base_url=url + "/v1", max_retries=0)

    async def call():
        await client.responses.create(model="gpt-probe", input="Hi")

    return call


def _road_openai_chat_stream(url):
    from vorn_inference._clients.openai import AsyncOpenAI

    client = AsyncOpenAI(api_key="sk-probe", base_url=url + "/v1", max_retries=0)

    async def call():
        stream = await client.chat.completions.create(model="gpt-probe", messages=[{"role": "user", "content": "Hi"}],
                                                      stream=True)
        async for _ in stream:
            pass

    return call


def _invoker_road(make, streamed):
    def road(url):
        invoker = make(url)

        async def call():
            if streamed:
                await invoker.invoke("Hi", event_emitter=_emitter())
            else:
                await invoker.invoke("Hi")

        return call

    return road


def _openai_invoker(url):
    from vorn_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker

    return OpenAILMInvoker(model_name="gpt-probe", api_key="sk-probe", base_url=url + "/v1",
                           retry_config={"max_retries": 0})


def _chat_invoker(url):
    from vorn_inference.lm_invoker.openai_chat_completions_lm_invoker import OpenAIChatCompletionsLMInvoker

    return OpenAIChatCompletionsLMInvoker("gpt-probe", api_key="sk-probe", base_url=url + "/v1",
                                          retry_config={"max_retries": 0})


def _anthropic_invoker(url):
    from vorn_inference.lm_invoker.anthropic_lm_invoker import AnthropicLMInvoker

    return AnthropicLMInvoker("claude-probe", api_key="sk-probe", model_kwargs={"base_url": url},
                              retry_config={"max_retries": 0})


def _google_invoker(url):
    os.environ["GOOGLE_GEMINI_BASE_URL"] = url
    os.environ["GOOGLE_API_KEY"] = "probe-key"
    os.environ.pop("GEMINI_API_KEY", None)
    os.environ.pop("GOOGLE_GENAI_USE_VERTEXAI", None)
    from vorn_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker

    return GoogleLMInvoker("gemini-probe", retry_config={"max_retries": 0})


def _road_google_upload(url):
    """An attachment over the inline threshold: the call waits in its concurrent uploads."""
    import vorn_inference.lm_invoker.google_lm_invoker as module
    from vorn_inference.schema.attachment import Attachment
    from vorn_inference.schema.message import Message

    module.MAX_INLINE_ATTACHMENT_SIZE_MB = 0
    invoker = _google_invoker(url)
    message = Message.user(["look", Attachment.from_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 64)])

    async def call():
        await invoker.invoke([message])

    return call


def _road_parallel_gather(url):
    from vorn_core.concurrency import parallel_gather

    async def forever():
        await asyncio.get_running_loop().create_future()

    async def call():
        await parallel_gather(forever(), forever())

    return call


def _road_python_control(url):
    """A Python coroutine waiting on a future that nothing else holds: what the others must match."""

    async def call():
        await asyncio.get_running_loop().create_future()

    return call


ROADS = {
    "python-control": _road_python_control,
    "openai-client-responses": _road_openai_responses,
    "openai-client-chat-stream": _road_openai_chat_stream,
    "openai-invoker": _invoker_road(_openai_invoker, False),
    "openai-invoker-stream": _invoker_road(_openai_invoker, True),
    "chat-invoker": _invoker_road(_chat_invoker, False),
    "chat-invoker-stream": _invoker_road(_chat_invoker, True),
    "anthropic-invoker-stream": _invoker_road(_anthropic_invoker, True),
    "google-invoker-stream": _invoker_road(_google_invoker, True),
    "google-invoker-upload": _road_google_upload,
    "parallel-gather": _road_parallel_gather,
}
WITHOUT_HTTP = {"python-control", "parallel-gather"}


# ---------------------------------------------------------------------------
# One road, in a fresh interpreter


def _open_fds():
    return len(os.listdir("/proc/self/fd"))


def _live():
    coros = futures = 0
    for o in gc.get_objects():
        t = type(o)
        if t.__name__ == "native_coroutine":
            coros += 1
        elif isinstance(o, asyncio.Future):
            futures += 1
    return coros, futures


async def _round(call, n, counters, http=True):
    loop = asyncio.get_running_loop()
    reached = counters["requests"].value
    tasks = [loop.create_task(call()) for _ in range(n)]
    deadline = time.monotonic() + (10 if http else 0)
    while time.monotonic() < deadline:
        await asyncio.sleep(0.02)
        if counters["requests"].value - reached >= n or all(t.done() for t in tasks):
            break
    await asyncio.sleep(0.05)
    failed = [t for t in tasks if t.done()]
    errors = sorted({repr(t.exception())[:160] for t in failed if not t.cancelled() and t.exception()})
    refs = [weakref.ref(t) for t in tasks]
    del tasks, failed
    gc.collect()
    await asyncio.sleep(0.3)  # the I/O thread closes the sockets of aborted transfers
    gc.collect()
    return sum(r() is not None for r in refs), errors


def _run_road(name, url, n, rounds, counters, out):
    _raise_fd_limit()

    async def main():
        loop = asyncio.get_running_loop()
        # "Task was destroyed but it is pending!": what dropping a pending task reports
        loop.set_exception_handler(lambda _loop, _ctx: None)
        call = ROADS[name](url)
        http = name not in WITHOUT_HTTP
        await _round(call, min(5, n), counters, http)  # imports, the engine's thread, the pool
        gc.collect()
        fds, live, server_open = _open_fds(), _live(), counters["open_now"].value
        heap, blocks, rss_before = heap_in_use(), sys.getallocatedblocks(), rss() / 2**20
        reached = counters["requests"].value
        alive, errors = 0, []
        for _ in range(rounds):
            more, more_errors = await _round(call, n, counters, http)
            alive += more
            errors = sorted(set(errors) | set(more_errors))
        tasks = n * rounds
        out.put({
            "road": name, "tasks": tasks, "reached": counters["requests"].value - reached, "alive": alive,
            "coroutines": _live()[0] - live[0], "futures": _live()[1] - live[1], "fds": _open_fds() - fds,
            "server_open": counters["open_now"].value - server_open, "rss_mb": rss() / 2**20 - rss_before,
            "heap": (heap_in_use() - heap) / tasks, "blocks": (sys.getallocatedblocks() - blocks) / tasks,
            "errors": errors,
        })

    asyncio.run(main())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tasks", type=int, default=500, help="tasks per round")
    parser.add_argument("--rounds", type=int, default=4, help="rounds per road")
    parser.add_argument("--road", action="append", choices=sorted(ROADS))
    args = parser.parse_args()
    ctx = multiprocessing.get_context("spawn")
    counters = {k: ctx.Value("q", 0) for k in ("accepted", "open_now", "requests")}
    port_q = ctx.Queue()
    server = ctx.Process(target=_serve, args=(port_q, counters["accepted"], counters["open_now"], counters["requests"]),
                         daemon=True)
    server.start()
    url = f"http://127.0.0.1:{port_q.get(timeout=30)}"
    print(f"{'road':26} {'tasks':>6} {'reached':>7} {'alive':>6} {'coros':>6} {'futures':>7} {'fds':>6} "
          f"{'srv-conn':>8} {'RSS MB':>7} {'heap B/task':>11} {'blocks/task':>11}")
    try:
        for name in args.road or list(ROADS):
            out = ctx.Queue()
            child = ctx.Process(target=_run_road, args=(name, url, args.tasks, args.rounds, counters, out))
            child.start()
            r = out.get(timeout=300)
            child.join()
            print(f"{r['road']:26} {r['tasks']:>6} {r['reached']:>7} {r['alive']:>6} {r['coroutines']:>6} "
                  f"{r['futures']:>7} {r['fds']:>+6} {r['server_open']:>+8} {r['rss_mb']:>+7.1f} {r['heap']:>11.0f} "
                  f"{r['blocks']:>11.1f}", flush=True)
            for e in r["errors"]:
                print(f"    a task failed early: {e}")
            # the next road starts with the server's connections of this one closed
            deadline = time.monotonic() + 5
            while counters["open_now"].value and time.monotonic() < deadline:
                time.sleep(0.05)
    finally:
        server.terminate()


if __name__ == "__main__":
    main()
