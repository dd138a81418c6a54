"""The OpenAI, OpenRouter and ZaraZido strategies against the client layers' own errors."""

import httpx
import pytest

from vorn_inference._clients.openai import errors as oai
from vorn_inference._clients.zarazido import errors as zz
from vorn_inference.exceptions.exceptions import (
    APIConnectionError,
    APITimeoutError,
    ContextOverflowError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderBillingError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vorn_inference.exceptions.extractor_strategy.openai_strategy import OpenAIExtractionStrategy
from vorn_inference.exceptions.extractor_strategy.openrouter_strategy import (
    OpenRouterOpenAIExtractionStrategy,
    extract_openrouter_limit_source,
)
from vorn_inference.exceptions.extractor_strategy.zarazido_strategy import ZaraZidoExtractionStrategy
from vorn_inference.utils.openai import build_openai_embedded_error

QUOTA_TEXT = "You exceeded your current quota, please check your plan and billing details."
AZURE_THROTTLE = (
    "Requests to the ChatCompletions_Create Operation under Azure OpenAI API version 2024-02-01 have exceeded "
    "token rate limit of your current OpenAI S0 pricing tier. Please retry after 6 seconds."
)


def api_status(status, message="failed", **error):
    """An OpenAI status error as the client layer builds it from a response."""
    return oai.make_status_error(httpx.Response(status), {"error": {"message": message, **error}})


def plain(message="failed", **attrs):
    """An OpenAI API error without a response, with the given attributes."""
    error = oai.APIError(message, body=None)
    for name, value in attrs.items():
        setattr(error, name, value)
    return error


def kind(strategy, failure):
    error = strategy.parse(failure, "OpenAILMInvoker")
    return error and type(error)


openai = OpenAIExtractionStrategy()
router = OpenRouterOpenAIExtractionStrategy()
zarazido = ZaraZidoExtractionStrategy()


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        # the error code decides first
        (api_status(400, "This model's maximum context length is 8192 tokens.", code="context_length_exceeded"),
         ContextOverflowError),
        (api_status(429, QUOTA_TEXT, type="insufficient_quota", code="insufficient_quota"), ProviderBillingError),
        (api_status(404, "The model `gpt-9` does not exist", code="model_not_found"), ModelNotFoundError),
        (api_status(429, "Rate limit reached for gpt-4o", code="rate_limit_exceeded"), ProviderRateLimitError),
        # the Azure throttle carries the same code: the message tells it apart
        (api_status(429, AZURE_THROTTLE, code="insufficient_quota"), ProviderRateLimitError),
        (build_openai_embedded_error("Limit 30000 tokens per min (TPM) reached", "insufficient_quota", 429),
         ProviderRateLimitError),
        # throttle prose only after the first line: billing
        (build_openai_embedded_error("Quota exhausted.\n" + AZURE_THROTTLE, "insufficient_quota"), ProviderBillingError),
        # a numeric code is a status
        (plain("upstream failed", code=429), ProviderRateLimitError),
        (plain("upstream failed", code="429"), ProviderRateLimitError),
        (plain("upstream failed", status_code="503"), ProviderOverloadedError),
        (plain("upstream failed", status_code=True, code=404), ModelNotFoundError),
        (plain("upstream failed", status_code=0, code=400), ProviderInvalidArgsError),
        # the conflict row of the client's class table
        (api_status(409, "conflict"), ProviderOverloadedError),
        # 402 keeps the base status table's row
        (api_status(402, "payment needed"), ProviderAuthError),
        # message patterns
        (plain("Incorrect API key provided: sk-abc."), ProviderAuthError),
        (plain("You have exceeded your quota."), ProviderRateLimitError),
        (plain(QUOTA_TEXT), ProviderBillingError),
        (plain("Your organization rate limit is not set for this model"), ProviderInvalidArgsError),
        (plain("Requested 9000 tokens, max 8192 tokens per request"), ContextOverflowError),
        (plain("Limit 30000, Requested 50000 tokens per min, max 30000 tokens"), ProviderRateLimitError),
        (plain("no healthy upstream"), ProviderInternalError),
        (plain("INSUFFICIENT BALANCE on the account"), ProviderBillingError),
        # transport failures of the client itself
        (oai.APITimeoutError(), APITimeoutError),
        (oai.APIConnectionError(), APIConnectionError),
        (oai.ContentFilterFinishReasonError(), ProviderInvalidArgsError),
    ],
)
def test_openai_classification(failure, expected):
    assert kind(openai, failure) is expected


def test_codes_are_exact_and_only_text():
    assert openai._extract_response_detail(plain(code="Insufficient_Quota")) == "Insufficient_Quota"
    assert kind(openai, plain("Upstream failed.", code="Insufficient_Quota")) is None
    for code in (["x"], {"error": "x"}, 1.5, True):
        assert openai._extract_response_detail(plain(code=code)) is None
    assert openai._extract_response_detail(plain()) is None  # the client's API error has code None
    assert openai._extract_status_code(plain(status_code=0, code="insufficient_quota")) is None
    assert openai._extract_status_code(plain(status_code="0", code="0")) == 0


def test_no_organization_uses_its_factory():
    error = openai.parse(plain("no org", code="no_organization"), "OpenAILMInvoker")
    assert type(error) is ProviderAuthError
    assert error.message == "[OpenAILMInvoker] Ensure the API key belongs to a valid organization."
    assert error.debug_info["response_detail"] == "no_organization"


def test_a_subclass_under_another_name_is_left_to_its_status():
    class ProxyBadRequest(oai.BadRequestError):
        pass

    failure = ProxyBadRequest("odd", response=httpx.Response(418))
    assert openai._extract_exception_name(failure).endswith(".ProxyBadRequest")
    assert kind(openai, failure) is None
    assert kind(openai, ProxyBadRequest("odd", response=httpx.Response(401))) is ProviderAuthError


@pytest.mark.parametrize(
    ("body", "source"),
    [
        ({"error": {"metadata": {"limit_source": "openrouter_in_flight_budget"}}}, "openrouter_in_flight_budget"),
        ({"metadata": {"limit_source": "openrouter_in_flight_budget"}}, "openrouter_in_flight_budget"),
        ({"error": {"message": "x"}, "metadata": {"limit_source": "top"}}, None),  # "error" hides the top
        ({"error": "text", "metadata": {"limit_source": "top"}}, "top"),
        ({"metadata": {"limit_source": ""}}, ""),
        ({"metadata": {"limit_source": 5}}, None),
        ({"metadata": ["limit_source"]}, None),
        ("limit_source", None),
        (["metadata"], None),
        (None, None),
    ],
)
def test_openrouter_limit_source(body, source):
    assert extract_openrouter_limit_source(body) == source


IN_FLIGHT = {"metadata": {"limit_source": "openrouter_in_flight_budget"}}


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (api_status(402, "Insufficient funds"), ProviderBillingError),
        (api_status(401, "No auth"), ProviderAuthError),
        (api_status(403, "Forbidden"), ProviderAuthError),
        (api_status(408, "Timed out"), APITimeoutError),
        # the in-flight budget is a transient rate limit, whatever the code and status
        (api_status(402, "Budget", code="insufficient_quota", **IN_FLIGHT), ProviderRateLimitError),
        # another limit source hides the code; the message decides
        (api_status(400, "maximum context length is 4096 tokens", code="context_length_exceeded",
                    metadata={"limit_source": "other"}), ContextOverflowError),
        (api_status(402, "x", code="context_length_exceeded", metadata={"limit_source": "other"}), ProviderBillingError),
        # an empty limit source falls back to the code
        (api_status(400, "x", code="context_length_exceeded", metadata={"limit_source": ""}), ContextOverflowError),
        (plain("no org", code="no_organization"), ProviderAuthError),
        (api_status(429, "Slow"), ProviderRateLimitError),
        (api_status(409, "Busy"), ProviderOverloadedError),
    ],
)
def test_openrouter_classification(failure, expected):
    assert kind(router, failure) is expected


def zz_status(status, body=None):
    return zz.make_status_error(httpx.Response(status), body)


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (zz_status(402), ProviderBillingError),
        (zz_status(401), ProviderAuthError),
        (zz_status(403), ProviderAuthError),
        (zz_status(408), APITimeoutError),
        (zz_status(529), ProviderOverloadedError),
        (zz_status(503), ProviderOverloadedError),  # the server-error class, decided by its status
        (zz_status(429), ProviderRateLimitError),
        (zz_status(402, {"error": IN_FLIGHT}), ProviderRateLimitError),
        (zz_status(402, IN_FLIGHT), ProviderRateLimitError),
        (zz_status(402, {"error": {"message": "x"}, **IN_FLIGHT}), ProviderBillingError),
        (zz_status(418, {"metadata": {"limit_source": "other"}}), None),
        (zz_status(418, {"metadata": {"limit_source": 1}}), None),
        (zz.ZaraZidoAPITimeoutError(), APITimeoutError),
        (zz.ZaraZidoAPIConnectionError(), APIConnectionError),
        (zz_status(500), ProviderInternalError),
        (zz.ZaraZidoAPIResponseValidationError(httpx.Response(200), {"answers": None}), ProviderInternalError),
        (zz.ZaraZidoAPIError("rate limit exceeded: 402 payment required"), None),
    ],
)
def test_zarazido_classification(failure, expected):
    assert kind(zarazido, failure) is expected


def test_zarazido_status_is_read_only_as_an_int():
    failure = zz_status(402)
    assert failure.status == 402
    failure.status = "402"
    assert zarazido._extract_status_code(failure) is None
    assert kind(zarazido, failure) is None
    assert zarazido.parse(zz_status(402), "ZaraZidoDMInvoker").debug_info["status_code"] == 402


def test_an_unrecognised_failure_goes_on_to_the_next_strategy():
    assert openai.parse(ValueError("something odd"), "I") is None
    assert isinstance(InvokerRuntimeError(class_name="I"), Exception)
