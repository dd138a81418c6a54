"""The invoker error translator, alone and inside vorn_core's retry loop over the real HTTP transport."""

import asyncio

import httpx
import pytest

from harness import Reply, json_reply
from harness.fixtures import server  # noqa: F401
from vorn_core.retry import RetryConfig, retry
from vorn_inference._clients.openai import errors as oai
from vorn_inference.exceptions import InvokerErrorTranslator
from vorn_inference.exceptions.error_extractor.common_extractor import CommonErrorExtractor
from vorn_inference.exceptions.exceptions import (
    APIConnectionError,
    APITimeoutError,
    InvokerRuntimeError,
    ProviderAuthError,
    ProviderRateLimitError,
)
from vorn_inference.http import AsyncHTTPClient, Timeout
from vorn_inference.schema.model_id import ModelProvider


def rate_limited():
    return oai.make_status_error(httpx.Response(429), {"error": {"message": "Rate limit reached", "code": None}})


def test_invoker_errors_pass_unchanged():
    error = APITimeoutError(class_name="Other")
    for provider in (ModelProvider.OPENAI, ModelProvider.VLLM, ModelProvider.LANGCHAIN):
        assert InvokerErrorTranslator(provider, "OpenAILMInvoker")(error) is error


def test_a_provider_without_an_entry_uses_the_common_strategy():
    translator = InvokerErrorTranslator(ModelProvider.VLLM, "VLLMEMInvoker")
    assert type(translator._extractor) is CommonErrorExtractor
    error = translator(httpx.ReadTimeout("timed out"))
    assert type(error) is APITimeoutError and error.class_name == "VLLMEMInvoker"


def test_unrecognised_failures_become_runtime_errors_of_the_translators_invoker():
    translator = InvokerErrorTranslator(ModelProvider.OPENAI, "OpenAILMInvoker")
    failure = KeyError("missing")
    first, second = translator(failure), translator(failure)
    assert type(first) is InvokerRuntimeError and first is not second and type(second) is InvokerRuntimeError
    assert first.class_name == "OpenAILMInvoker"
    assert first.debug_info["error_type"] == "KeyError"


def test_errors_carry_the_translators_class_name():
    class Caller:
        def call(self, translator):
            return translator(rate_limited())

    error = Caller().call(InvokerErrorTranslator(ModelProvider.AZURE_OPENAI, "AzureOpenAILMInvoker"))
    assert type(error) is ProviderRateLimitError
    assert error.message.startswith("[AzureOpenAILMInvoker] ")


def test_each_translator_owns_its_extractor():
    a = InvokerErrorTranslator(ModelProvider.OPENAI, "A")
    b = InvokerErrorTranslator(ModelProvider.OPENAI, "B")
    assert type(a._extractor) is type(b._extractor) and a._extractor is not b._extractor
    assert a._class_name == "A" and not hasattr(a, "_provider")


class Counting(InvokerErrorTranslator):
    def __init__(self, provider, class_name):
        super().__init__(provider, class_name)
        self.seen = []

    def __call__(self, error):
        self.seen.append(error)
        return super().__call__(error)


async def test_inside_retry_each_failure_is_translated():
    translator = Counting(ModelProvider.OPENAI, "OpenAILMInvoker")
    attempts = []

    async def call():
        attempts.append(1)
        if len(attempts) == 1:
            raise rate_limited()
        return "done"

    config = RetryConfig(max_retries=1, base_delay=0, jitter=False, error_translators=[translator])
    assert await retry(call, retry_config=config) == "done"
    assert [type(e).__name__ for e in translator.seen] == ["RateLimitError"]

    async def always():
        raise rate_limited()

    with pytest.raises(ProviderRateLimitError) as info:
        await retry(always, retry_config=RetryConfig(error_translators=[translator]))
    assert type(info.value.__cause__).__name__ == "RateLimitError"


async def test_the_time_out_of_retry_itself_is_not_translated():
    translator = Counting(ModelProvider.OPENAI, "OpenAILMInvoker")

    async def slow():
        await asyncio.sleep(10)

    with pytest.raises(TimeoutError) as info:
        await retry(slow, retry_config=RetryConfig(timeout=0.05, error_translators=[translator]))
    assert type(info.value) is TimeoutError
    assert translator.seen == []

    async def times_out_itself():
        raise TimeoutError("the call's own time-out")

    # a time-out raised by the call is a failure like any other
    with pytest.raises(InvokerRuntimeError):
        await retry(times_out_itself, retry_config=RetryConfig(timeout=5, error_translators=[translator]))
    assert [type(e) for e in translator.seen] == [TimeoutError]


async def test_cancellation_is_not_translated():
    translator = Counting(ModelProvider.OPENAI, "OpenAILMInvoker")

    async def cancelled():
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        await retry(cancelled, retry_config=RetryConfig(error_translators=[translator]))
    assert translator.seen == []


async def test_failures_of_the_real_transport(server):  # noqa: F811
    server.route("POST", "/v1/embed", json_reply({"error": "slow down"}, status=429))
    server.route("POST", "/v1/auth", json_reply({"error": "bad key"}, status=401))
    server.route("POST", "/v1/hang", Reply(delay=30))
    translator = InvokerErrorTranslator(ModelProvider.VLLM, "VLLMEMInvoker")
    config = RetryConfig(error_translators=[translator])

    async with AsyncHTTPClient(timeout=Timeout(read=0.2)) as client:
        async def post(path):
            response = await client.post(server.url + path, json={"input": ["a"]})
            return response.raise_for_status()

        with pytest.raises(ProviderRateLimitError) as info:
            await retry(post, "/v1/embed", retry_config=config)
        assert info.value.debug_info["status_code"] == 429
        with pytest.raises(ProviderAuthError):
            await retry(post, "/v1/auth", retry_config=config)
        with pytest.raises(APITimeoutError) as info:
            await retry(post, "/v1/hang", retry_config=config)
        assert info.value.debug_info["exception_name"] == "httpx.ReadTimeout"

        async def refused():
            return await client.get("http://127.0.0.1:1/")

        with pytest.raises(APIConnectionError) as info:
            await retry(refused, retry_config=config)
        assert info.value.debug_info["exception_name"] == "httpx.ConnectError"
