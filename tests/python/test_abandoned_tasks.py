"""Tasks dropped while they wait on a provider are freed by the garbage collector, and their
connections closed, as tasks of Python coroutines are.

Each road's task is left waiting on a server that never answers (or sends the head of a streamed
answer and nothing more), then dropped with every reference gone; one collection must free it,
with the coroutines, futures and HTTP exchange it held."""

import asyncio
import gc
import weakref

import pytest

from harness import Reply, hang_reply
from harness.fixtures import server  # noqa: F401 (a fixture)

TASKS = 3


def stall(request):
    """No answer to a plain request; the head of an event stream, and no more, to a streamed one."""
    streamed = b'"stream":true' in request.body.replace(b" ", b"") or request.query.get("alt") == ["sse"]
    if streamed:
        return Reply(headers=[("Content-Type", "text/event-stream")], chunked=True, hold=True)
    return hang_reply()


class Quiet:
    async def emit(self, event):
        pass


def emitter():
    from vorn_core.event import EventEmitter

    return EventEmitter([Quiet()])


def invoker_call(invoker, streamed):
    async def call():
        if streamed:
            await invoker.invoke("Hi", event_emitter=emitter())
        else:
            await invoker.invoke("Hi")

    return call


def http_stream(url, monkeypatch):
    from vorn_inference.http import AsyncHTTPClient

    http = AsyncHTTPClient()

    async def call():
        async with http.stream("POST", url + "/events", json={"stream": True}) as response:
            async for _ in response.aiter_sse():
                pass

    return call


def openai_chat_stream(url, monkeypatch):
    from vorn_inference._clients.openai import AsyncOpenAI

    client = AsyncOpenAI(api_key="sk-test", base_url=url + "/v1", max_retries=0)

    async def call():
        stream = await client.chat.completions.create(model="m", messages=[{"role": "user", "content": "Hi"}],
                                                      stream=True)
        async for _ in stream:
            pass

    return call


def openai_invoker(streamed):
    def road(url, monkeypatch):
        from vorn_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker

        invoker = OpenAILMInvoker(model_name="gpt-test", api_key="sk-test", base_url=url + "/v1",
                                  retry_config={"max_retries": 0})
        return invoker_call(invoker, streamed)

    return road


def chat_invoker(streamed):
    def road(url, monkeypatch):
        from vorn_inference.lm_invoker.openai_chat_completions_lm_invoker import OpenAIChatCompletionsLMInvoker

        invoker = OpenAIChatCompletionsLMInvoker("gpt-test", api_key="sk-test", base_url=url + "/v1",
                                                 retry_config={"max_retries": 0})
        return invoker_call(invoker, streamed)

    return road


def anthropic_invoker(url, monkeypatch):
    from vorn_inference.lm_invoker.anthropic_lm_invoker import AnthropicLMInvoker

    invoker = AnthropicLMInvoker("claude-test", api_key="sk-ant-test", model_kwargs={"base_url": url},
                                 retry_config={"max_retries": 0})
    return invoker_call(invoker, True)


def google(url, monkeypatch):
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", url)
    monkeypatch.setenv("GOOGLE_API_KEY", "test-key")
    monkeypatch.delenv("GEMINI_API_KEY", raising=False)
    monkeypatch.delenv("GOOGLE_GENAI_USE_VERTEXAI", raising=False)
    from vorn_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker

    return GoogleLMInvoker("gemini-test", retry_config={"max_retries": 0})


def google_invoker(url, monkeypatch):
    return invoker_call(google(url, monkeypatch), True)


def google_auto_upload(url, monkeypatch):
    """An attachment over the inline threshold: the call waits in its concurrent uploads."""
    import vorn_inference.lm_invoker.google_lm_invoker as module
    from vorn_inference.schema.attachment import Attachment
    from vorn_inference.schema.message import Message

    monkeypatch.setattr(module, "MAX_INLINE_ATTACHMENT_SIZE_MB", 0)
    invoker = google(url, monkeypatch)
    message = Message.user(["look", Attachment.from_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 64)])

    async def call():
        await invoker.invoke([message])

    return call


ROADS = {
    "http stream": http_stream,
    "openai chat stream": openai_chat_stream,
    "openai invoker": openai_invoker(False),
    "openai invoker streamed": openai_invoker(True),
    "chat completions invoker": chat_invoker(False),
    "chat completions invoker streamed": chat_invoker(True),
    "anthropic invoker streamed": anthropic_invoker,
    "google invoker streamed": google_invoker,
    "google invoker uploading": google_auto_upload,
}


async def until(condition, seconds=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while not condition() and loop.time() < end:
        await asyncio.sleep(0.01)
    return condition()


@pytest.fixture
async def quiet_loop():
    """The running loop, without the "Task was destroyed but it is pending!" reports of dropped tasks."""
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, _context: None)
    yield loop
    loop.set_exception_handler(None)


def drop_and_collect(tasks):
    refs = [weakref.ref(t) for t in tasks]
    tasks.clear()
    gc.collect()
    return sum(r() is not None for r in refs)


@pytest.mark.parametrize("road", ROADS)
async def test_a_task_dropped_while_it_waits_is_freed_with_its_connection(road, server, quiet_loop, monkeypatch):
    server.fallback(stall)
    call = ROADS[road](server.url, monkeypatch)
    tasks = [quiet_loop.create_task(call()) for _ in range(TASKS)]
    assert await until(lambda: len(server.requests) == TASKS and server.open_connections == TASKS)
    assert not any(t.done() for t in tasks)
    assert drop_and_collect(tasks) == 0
    assert await until(lambda: server.open_connections == 0)


async def test_a_task_dropped_while_parallel_gather_waits_is_freed(quiet_loop):
    from vorn_core.concurrency import parallel_gather

    async def forever():
        await quiet_loop.create_future()

    async def call():
        await parallel_gather(forever(), forever())

    tasks = [quiet_loop.create_task(call()) for _ in range(TASKS)]
    await asyncio.sleep(0.01)
    assert drop_and_collect(tasks) == 0
