"""The three exceptions packages: their exported names, in order, and that they are the units' own objects."""

import importlib

import vorn_inference.exceptions as package
from vorn_inference.exceptions import error_extractor, extractor_strategy


def test_exceptions_package():
    assert package.__doc__ == "Provides custom exception classes, error handling and parsing utilities."
    assert package.__all__ == [
        "APIConnectionError", "APITimeoutError", "BaseInvokerError", "InvokerErrorTranslator", "ContextOverflowError",
        "ErrorStrMode", "FileOperationError", "InvokerRuntimeError", "MissingOutputItemError", "ModelNotFoundError",
        "OperationUnsupportedError", "ProviderAuthError", "ProviderBillingError", "ProviderConflictError",
        "ProviderInternalError", "ProviderInvalidArgsError", "ProviderOverloadedError", "ProviderRateLimitError",
        "SkillOperationError", "get_all_provider_extractors", "get_error_extractor",
    ]
    units = importlib.import_module("vorn_inference.exceptions.exceptions")
    for name in package.__all__:
        if name[0].isupper() and name != "InvokerErrorTranslator":
            assert getattr(package, name) is getattr(units, name)
    registry = importlib.import_module("vorn_inference.exceptions.error_extractor.error_extractor_registry")
    assert package.get_error_extractor is error_extractor.get_error_extractor is registry.get_error_extractor
    translator = importlib.import_module("vorn_inference.exceptions.error_translator")
    assert package.InvokerErrorTranslator is translator.InvokerErrorTranslator
    assert all(hasattr(package, name) for name in package.__all__)
    for absent in ("EXTRACTOR_MAP", "CommonErrorExtractor", "BaseErrorExtractor", "make_provider_extractor",
                   "BaseExtractionStrategy", "OpenAIExtractionStrategy"):
        assert not hasattr(package, absent)


def test_error_extractor_package():
    assert error_extractor.__doc__ == "Provider-specific error extractor modules."
    assert error_extractor.__all__ == ["EXTRACTOR_MAP", "CommonErrorExtractor", "get_all_provider_extractors",
                                       "get_error_extractor"]
    common = importlib.import_module("vorn_inference.exceptions.error_extractor.common_extractor")
    assert error_extractor.CommonErrorExtractor is common.CommonErrorExtractor
    for absent in ("BaseErrorExtractor", "make_provider_extractor", "LangChainErrorExtractor"):
        assert not hasattr(error_extractor, absent)


def test_extractor_strategy_package():
    assert extractor_strategy.__doc__ == "Extraction method modules for provider-specific error parsing."
    units = ["anthropic", "bedrock", "cohere", "common", "google", "langchain", "litellm", "openai", "twelvelabs",
             "zarazido", "voyage", "xai"]
    exported = [getattr(importlib.import_module(f"{extractor_strategy.__name__}.{u}_strategy"), n)
                for u, n in zip(units, extractor_strategy.__all__)]
    assert [c.__name__ for c in exported] == extractor_strategy.__all__
    assert extractor_strategy.__all__ == [
        "AnthropicExtractionStrategy", "BedrockExtractionStrategy", "CohereExtractionStrategy",
        "CommonExtractionStrategy", "GoogleExtractionStrategy", "LangChainExtractionStrategy",
        "LiteLLMExtractionStrategy", "OpenAIExtractionStrategy", "TwelveLabsExtractionStrategy",
        "ZaraZidoExtractionStrategy", "VoyageExtractionStrategy", "XAIExtractionStrategy",
    ]
    assert all(getattr(extractor_strategy, c.__name__) is c for c in exported)
    for absent in ("OpenRouterOpenAIExtractionStrategy", "BaseExtractionStrategy", "extract_openrouter_limit_source"):
        assert not hasattr(extractor_strategy, absent)
