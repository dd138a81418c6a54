"""Error extractors: resolve, the extractor factory, the common and LangChain extractors, the registry."""

import httpx
import pytest
from langchain_core.exceptions import OutputParserException

from vorn_inference._clients.anthropic import errors as ant
from vorn_inference._clients.openai import errors as oai
from vorn_inference._clients.zarazido import errors as zz
from vorn_inference.exceptions.error_extractor.common_extractor import CommonErrorExtractor
from vorn_inference.exceptions.error_extractor.error_extractor import BaseErrorExtractor, make_provider_extractor
from vorn_inference.exceptions.error_extractor.error_extractor_registry import (
    EXTRACTOR_MAP,
    get_all_provider_extractors,
    get_error_extractor,
)
from vorn_inference.exceptions.error_extractor.langchain_extractor import LangChainErrorExtractor
from vorn_inference.exceptions.exceptions import (
    APIConnectionError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderBillingError,
    ProviderRateLimitError,
)
from vorn_inference.exceptions.extractor_strategy import (
    AnthropicExtractionStrategy,
    BedrockExtractionStrategy,
    CohereExtractionStrategy,
    CommonExtractionStrategy,
    GoogleExtractionStrategy,
    LangChainExtractionStrategy,
    OpenAIExtractionStrategy,
    ZaraZidoExtractionStrategy,
)
from vorn_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy
from vorn_inference.exceptions.extractor_strategy.openrouter_strategy import OpenRouterOpenAIExtractionStrategy
from vorn_inference.schema.model_id import ModelProvider


def strategies(extractor):
    return [type(s) for s in extractor._extractors]


# --- resolve ------------------------------------------------------------------------------------------

def test_invoker_errors_pass_as_the_same_object():
    error = ProviderRateLimitError(class_name="X")
    assert BaseErrorExtractor([]).resolve(error, "Y") is error
    assert CommonErrorExtractor().resolve(error, "Y") is error


def test_unrecognised_failures_become_runtime_errors():
    failure = RuntimeError("odd")
    error = BaseErrorExtractor(provider_strategy=[]).resolve(failure, "MyInvoker")
    assert type(error) is InvokerRuntimeError
    assert error.message == f"[MyInvoker] {InvokerRuntimeError.default_message}"
    assert error.debug_info["original_message"] == "odd" and error.debug_info["error_type"] == "RuntimeError"
    assert set(error.debug_info) == {"class_name", "error_type", "original_message"}


def test_a_class_name_of_none_is_inferred():
    class FakeInvoker:
        def run(self):
            return BaseErrorExtractor([]).resolve(RuntimeError("odd"), None)

    assert FakeInvoker().run().class_name == "FakeInvoker"


def test_the_first_strategy_that_resolves_decides():
    calls = []

    class Recording(CommonExtractionStrategy):
        def parse(self, error, class_name):
            calls.append(class_name)
            return super().parse(error, class_name)

    extractor = BaseErrorExtractor([CommonExtractionStrategy(), Recording()])
    assert type(extractor.resolve(httpx.ConnectError("refused"), "I")) is APIConnectionError
    assert calls == []
    extractor.resolve(ValueError("x"), "I")
    assert calls == ["I"]


def test_the_list_is_kept_as_given_and_failures_of_parse_propagate():
    given = [CommonExtractionStrategy()]
    assert BaseErrorExtractor(given)._extractors is given

    class Failing(BaseExtractionStrategy):
        def parse(self, error, class_name):
            raise LookupError("broken")

    with pytest.raises(LookupError):
        BaseErrorExtractor([Failing(), CommonExtractionStrategy()]).resolve(ValueError(), "I")


def test_common_extractor():
    first, second = CommonErrorExtractor(), CommonErrorExtractor()
    assert strategies(first) == [CommonExtractionStrategy]
    assert first._extractors[0] is not second._extractors[0]
    assert type(first.resolve(httpx.ReadTimeout("slow"), "I")).__name__ == "APITimeoutError"


# --- make_provider_extractor --------------------------------------------------------------------------

def test_generated_classes():
    single = make_provider_extractor(OpenAIExtractionStrategy)
    listed = make_provider_extractor([OpenAIExtractionStrategy])
    assert single is not listed
    for cls in (single, listed):
        assert cls.__name__ == cls.__qualname__ == "OpenAIErrorExtractor"
        assert cls.__bases__ == (BaseErrorExtractor,)
        assert cls.__module__ == "vorn_inference.exceptions.error_extractor.error_extractor"
        assert strategies(cls()) == [OpenAIExtractionStrategy, CommonExtractionStrategy]
    a, b = single(), single()
    assert all(x is not y for x, y in zip(a._extractors, b._extractors))


def test_the_common_strategy_is_appended_once():
    given = [OpenAIExtractionStrategy, CommonExtractionStrategy, AnthropicExtractionStrategy]
    cls = make_provider_extractor(given)
    assert strategies(cls()) == given and len(given) == 3

    class MyCommon(CommonExtractionStrategy):
        pass

    assert strategies(make_provider_extractor([OpenAIExtractionStrategy, MyCommon])()) == [
        OpenAIExtractionStrategy, MyCommon]

    alone = make_provider_extractor([CommonExtractionStrategy])
    assert alone.__name__ == "CommonErrorExtractor" and alone is not CommonErrorExtractor

    caller = [OpenAIExtractionStrategy]
    make_provider_extractor(caller)
    assert caller == [OpenAIExtractionStrategy]


def test_naming():
    base = make_provider_extractor(BaseExtractionStrategy)
    assert base.__name__ == "BaseErrorExtractor" and base is not BaseErrorExtractor
    assert strategies(base()) == [BaseExtractionStrategy, CommonExtractionStrategy]

    class DoubleExtractionStrategyExtractionStrategy(BaseExtractionStrategy):
        pass

    assert make_provider_extractor(DoubleExtractionStrategyExtractionStrategy).__name__ == (
        "DoubleErrorExtractorErrorExtractor")


class Misnamed(BaseExtractionStrategy):
    pass


class NeedsArgument(BaseExtractionStrategy):
    def __init__(self, value):
        self.value = value


class RefusesToBuild(BaseExtractionStrategy):
    def __init__(self):
        raise ValueError("no")


@pytest.mark.parametrize(
    ("given", "error", "message"),
    [
        ([], ValueError, "strategy_classes cannot be empty."),
        ((OpenAIExtractionStrategy, AnthropicExtractionStrategy), TypeError,
         f"{(OpenAIExtractionStrategy, AnthropicExtractionStrategy)} must be a class, got tuple."),
        ([OpenAIExtractionStrategy, "openai"], TypeError, "openai must be a class, got str."),
        ([Misnamed, "openai"], TypeError, "openai must be a class, got str."),
        ([ValueError], TypeError, "ValueError must inherit from BaseExtractionStrategy."),
        ([NeedsArgument], TypeError, "NeedsArgument must be instantiable with no arguments."),
        ([Misnamed], ValueError, "Misnamed must end with 'ExtractionStrategy' for proper naming convention."),
    ],
)
def test_invalid_strategy_lists(given, error, message):
    with pytest.raises(error) as info:
        make_provider_extractor(given)
    assert str(info.value) == message


def test_construction_failures():
    with pytest.raises(TypeError) as info:
        make_provider_extractor([NeedsArgument])
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(ValueError, match="^no$"):
        make_provider_extractor([RefusesToBuild])
    assert strategies(make_provider_extractor([OpenAIExtractionStrategy, Misnamed])()) == [
        OpenAIExtractionStrategy, Misnamed, CommonExtractionStrategy]


# --- LangChain extractor --------------------------------------------------------------------------------

LANGCHAIN_ORDER = [
    LangChainExtractionStrategy, OpenAIExtractionStrategy, AnthropicExtractionStrategy, BedrockExtractionStrategy,
    CohereExtractionStrategy, GoogleExtractionStrategy, CommonExtractionStrategy,
]


def test_langchain_extractor():
    first, second = LangChainErrorExtractor(), LangChainErrorExtractor()
    assert strategies(first) == LANGCHAIN_ORDER
    assert all(x is not y for x, y in zip(first._extractors, second._extractors))

    failure = OutputParserException("Model not found: rate limit exceeded")
    failure.error_code = "MODEL_NOT_FOUND"
    assert type(first.resolve(failure, "LangChainLMInvoker")) is ModelNotFoundError

    odd = KeyError("odd")
    error = first.resolve(odd, "LangChainLMInvoker")
    assert type(error) is InvokerRuntimeError and error.class_name == "LangChainLMInvoker"
    assert error.debug_info["error_type"] == "KeyError"
    invoker_error = ProviderAuthError(class_name="x")
    assert first.resolve(invoker_error, "y") is invoker_error


# --- registry -----------------------------------------------------------------------------------------

REGISTRY = [
    ("ANTHROPIC", [AnthropicExtractionStrategy], "AnthropicErrorExtractor"),
    ("AZURE_OPENAI", [OpenAIExtractionStrategy], "OpenAIErrorExtractor"),
    ("BEDROCK", [BedrockExtractionStrategy], "BedrockErrorExtractor"),
    ("COHERE", [CohereExtractionStrategy], "CohereErrorExtractor"),
    ("DATASAUR", [OpenAIExtractionStrategy], "OpenAIErrorExtractor"),
    ("DEEPSEEK", [OpenAIExtractionStrategy], "OpenAIErrorExtractor"),
    ("GOOGLE", [GoogleExtractionStrategy], "GoogleErrorExtractor"),
    ("LANGCHAIN", LANGCHAIN_ORDER[:-1], "LangChainErrorExtractor"),
    ("LITELLM", ["LiteLLMExtractionStrategy"], "LiteLLMErrorExtractor"),
    ("OPENAI", [OpenAIExtractionStrategy], "OpenAIErrorExtractor"),
    ("OPENAI_CHAT_COMPLETIONS", [OpenAIExtractionStrategy], "OpenAIErrorExtractor"),
    ("OPENROUTER", [ZaraZidoExtractionStrategy, OpenRouterOpenAIExtractionStrategy], "ZaraZidoErrorExtractor"),
    ("PORTKEY", [OpenAIExtractionStrategy], "OpenAIErrorExtractor"),
    ("SEA_LION", [OpenAIExtractionStrategy], "OpenAIErrorExtractor"),
    ("TWELVELABS", ["TwelveLabsExtractionStrategy"], "TwelveLabsErrorExtractor"),
    ("ZARAZIDO", [ZaraZidoExtractionStrategy], "ZaraZidoErrorExtractor"),
    ("VOYAGE", ["VoyageExtractionStrategy"], "VoyageErrorExtractor"),
    ("XAI", ["XAIExtractionStrategy"], "XAIErrorExtractor"),
]
WITHOUT_ENTRY = ["ALIBABA", "DEEPINFRA", "GROQ", "HUGGINGFACE", "JINA", "MOONSHOTAI", "NOVITAAI", "SNOWFLAKE",
                 "TOGETHERAI", "VLLM", "ZAI"]


def names(classes):
    return [c if isinstance(c, str) else c.__name__ for c in classes]


def test_registry_table():
    assert [p.name for p in EXTRACTOR_MAP] == [member for member, _, _ in REGISTRY]
    for member, given, name in REGISTRY:
        cls = EXTRACTOR_MAP[ModelProvider[member]]
        assert cls.__name__ == name and issubclass(cls, BaseErrorExtractor)
        assert names(strategies(cls())) == names(given) + ["CommonExtractionStrategy"]
    assert len({id(c) for c in EXTRACTOR_MAP.values()}) == 18
    assert sorted(set(m.name for m in ModelProvider) - {m.name for m in EXTRACTOR_MAP}) == WITHOUT_ENTRY


def test_lookups():
    for member in ("VLLM", "JINA", "GROQ"):
        assert get_error_extractor(ModelProvider[member]) is CommonErrorExtractor
    openai, azure = get_error_extractor(ModelProvider.OPENAI), get_error_extractor(ModelProvider.AZURE_OPENAI)
    assert openai is not azure and openai is get_error_extractor(ModelProvider.OPENAI)
    assert strategies(azure()) == [OpenAIExtractionStrategy, CommonExtractionStrategy]
    assert EXTRACTOR_MAP[ModelProvider.LANGCHAIN] is not LangChainErrorExtractor

    first, second = get_all_provider_extractors(), get_all_provider_extractors()
    assert len(first) == 18 and type(first[0]).__name__ == "AnthropicErrorExtractor"
    assert type(first[-1]) is EXTRACTOR_MAP[ModelProvider.XAI]
    assert all(a is not b for a, b in zip(first, second))
    assert not any(type(e) is CommonErrorExtractor for e in first)


def test_openrouter_entry_prefers_the_zarazido_strategy():
    extractor = get_error_extractor(ModelProvider.OPENROUTER)()
    # both provider strategies would classify a 402 status error; the ZaraZido one reads `status`
    failure = zz.make_status_error(httpx.Response(402), {"error": {"message": "Insufficient credits"}})
    error = extractor.resolve(failure, "OpenRouterDMInvoker")
    assert type(error) is ProviderBillingError and error.debug_info["status_code"] == 402
    # the OpenAI client's failures reach the OpenRouter strategy
    error = extractor.resolve(oai.make_status_error(httpx.Response(408), {"error": {"message": "slow"}}), "I")
    assert type(error).__name__ == "APITimeoutError"


def test_every_entry_falls_back_to_the_common_strategy():
    for cls in EXTRACTOR_MAP.values():
        extractor = cls()
        assert [type(s) for s in extractor._extractors].count(CommonExtractionStrategy) == 1
        assert type(extractor._extractors[-1]) is CommonExtractionStrategy
        assert type(extractor.resolve(httpx.ConnectError("refused"), "I")) is APIConnectionError
        failure = httpx.HTTPStatusError("x", request=httpx.Request("GET", "https://x"), response=httpx.Response(401))
        assert type(extractor.resolve(failure, "I")) is ProviderAuthError


def test_anthropic_entry_end_to_end():
    extractor = get_error_extractor(ModelProvider.ANTHROPIC)()
    failure = ant.make_status_error(httpx.Response(529), {"type": "error", "error": {"type": "overloaded_error"}})
    assert type(extractor.resolve(failure, "AnthropicLMInvoker")).__name__ == "ProviderOverloadedError"
    assert type(extractor.resolve(ant.APITimeoutError(), "AnthropicLMInvoker")) is InvokerRuntimeError
