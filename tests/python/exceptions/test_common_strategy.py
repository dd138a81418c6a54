"""The common strategy: HTTP-client transport failures and failures that carry an HTTP response."""

import httpx
import pytest

from vorn_inference._clients.openai import errors as oai
from vorn_inference.exceptions.exceptions import (
    APIConnectionError,
    APITimeoutError,
    ProviderAuthError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vorn_inference.exceptions.extractor_strategy.common_strategy import CommonExtractionStrategy

REQUEST = httpx.Request("POST", "https://api.example.com/v1/embed")


def status_error(status):
    return httpx.HTTPStatusError(f"Server error '{status}'", request=REQUEST, response=httpx.Response(status))


def parse(failure):
    return CommonExtractionStrategy().parse(failure, "VLLMEMInvoker")


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (httpx.ConnectError("All connection attempts failed"), APIConnectionError),
        (httpx.RemoteProtocolError("Server disconnected without sending a response."), APIConnectionError),
        (httpx.ProxyError("proxy refused"), APIConnectionError),
        (httpx.ReadError("reset"), APIConnectionError),
        (httpx.ReadTimeout("timed out"), APITimeoutError),
        (httpx.PoolTimeout("no slot"), APITimeoutError),
        (httpx.ConnectTimeout("slow"), APITimeoutError),
        (status_error(401), ProviderAuthError),
        (status_error(503), ProviderOverloadedError),
        (oai.make_status_error(httpx.Response(429), None), ProviderRateLimitError),  # any class with a response
        (status_error(502), None),
        (httpx.TooManyRedirects("loop"), None),
    ],
)
def test_classification(failure, expected):
    error = parse(failure)
    assert (error and type(error)) is expected


def test_debug_info_names_the_deciding_value():
    assert parse(httpx.ConnectError("refused")).debug_info["exception_name"] == "httpx.ConnectError"
    error = parse(status_error(401))
    assert error.debug_info["status_code"] == 401 and "exception_name" not in error.debug_info
    assert error.class_name == "VLLMEMInvoker"


def test_the_status_wins_over_a_listed_class():
    failure = httpx.ReadTimeout("timed out")
    failure.response = httpx.Response(429)
    assert type(parse(failure)) is ProviderRateLimitError


def test_only_the_own_class_is_listed():
    class Derived(httpx.ConnectError):
        pass

    assert parse(Derived("refused")) is None


class FalseResponse:
    status_code = 401

    def __bool__(self):
        return False


class NoStatus:
    pass


@pytest.mark.parametrize("response", [None, FalseResponse(), NoStatus()])
def test_without_a_usable_response_only_the_class_name_counts(response):
    failure = httpx.ConnectError("refused")
    failure.response = response
    assert CommonExtractionStrategy()._extract_status_code(failure) is None
    assert type(parse(failure)) is APIConnectionError


def test_a_text_status_finds_no_row():
    failure = oai.make_status_error(httpx.Response(401), None)
    failure.response = type("R", (), {"status_code": "401"})()
    assert CommonExtractionStrategy()._extract_status_code(failure) == "401"
    assert parse(failure) is None
