"""The extraction-strategy base: the four stages, their tables, hooks and the built errors."""

import asyncio
from http import HTTPStatus

import httpx
import pytest

from vorn_inference._clients.openai import errors as openai_errors
from vorn_inference.exceptions.exceptions import (
    APIConnectionError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vorn_inference.exceptions.extractor_strategy import extractor_strategy as es
from vorn_inference.exceptions.extractor_strategy.extractor_strategy import (
    HTTP_STATUS_TO_EXCEPTION_MAP,
    BaseExtractionStrategy,
    ErrorResolverType,
    ExtendedHTTPStatus,
)


def status_error(status, body=None):
    return openai_errors.make_status_error(httpx.Response(status), body)


class Tables(BaseExtractionStrategy):
    """Every stage resolves: code "quota", a pattern, status 429, class openai.RateLimitError."""

    response_detail_mapping = {"quota": ProviderRateLimitError}
    message_pattern_mapping = {".*overloaded.*": ProviderOverloadedError, ".*over.*": ProviderAuthError}
    status_code_mapping = {429: ProviderInvalidArgsError}
    exception_mapping = {"openai.RateLimitError": ModelNotFoundError}

    def _extract_response_detail(self, error):
        return getattr(error, "code", None)

    def _extract_status_code(self, error):
        return error.status_code


def test_unit_vocabulary():
    assert [(m.name, m.value) for m in ErrorResolverType] == [
        ("RESPONSE_DETAIL", "response_detail"),
        ("MESSAGE_PATTERN", "message"),
        ("STATUS_CODE", "status_code"),
        ("EXCEPTION_NAME", "exception_name"),
    ]
    assert ExtendedHTTPStatus.SERVICE_OVERLOADED == 529
    assert {529: "x"}[ExtendedHTTPStatus.SERVICE_OVERLOADED] == "x"
    assert BaseExtractionStrategy[ProviderAuthError] is BaseExtractionStrategy
    assert es.ErrorFactory[ProviderAuthError] is es.ErrorFactory
    stage = es.ResolutionStage(ErrorResolverType.STATUS_CODE, len, {})
    assert stage.resolver_type is ErrorResolverType.STATUS_CODE and stage.mapping == {}
    assert es.E.__bound__ is Exception


def test_base_status_table():
    assert list(HTTP_STATUS_TO_EXCEPTION_MAP.items()) == [
        (HTTPStatus.NOT_FOUND, ModelNotFoundError),
        (HTTPStatus.BAD_REQUEST, ProviderInvalidArgsError),
        (HTTPStatus.UNAUTHORIZED, ProviderAuthError),
        (HTTPStatus.PAYMENT_REQUIRED, ProviderAuthError),
        (HTTPStatus.FORBIDDEN, ProviderAuthError),
        (HTTPStatus.TOO_MANY_REQUESTS, ProviderRateLimitError),
        (HTTPStatus.INTERNAL_SERVER_ERROR, ProviderInternalError),
        (HTTPStatus.SERVICE_UNAVAILABLE, ProviderOverloadedError),
        (HTTPStatus.UNPROCESSABLE_ENTITY, ProviderInvalidArgsError),
        (ExtendedHTTPStatus.SERVICE_OVERLOADED, ProviderOverloadedError),
    ]
    table = BaseExtractionStrategy.status_code_mapping
    assert table == HTTP_STATUS_TO_EXCEPTION_MAP and table is not HTTP_STATUS_TO_EXCEPTION_MAP
    assert BaseExtractionStrategy.response_detail_mapping == {}
    assert BaseExtractionStrategy.message_pattern_mapping == {}
    assert BaseExtractionStrategy.exception_mapping == {}
    assert BaseExtractionStrategy.default_error_factory is None


def test_base_strategy_resolves_nothing():
    strategy = BaseExtractionStrategy()
    for failure in (status_error(429), openai_errors.APIConnectionError(), ValueError("rate limit exceeded")):
        assert strategy.parse(failure, "Inv") is None


@pytest.mark.parametrize(
    ("failure", "kind", "debug"),
    [
        # all four stages could resolve: the code wins
        (status_error(429, {"error": {"code": "quota", "message": "engine overloaded"}}), ProviderRateLimitError,
         {"response_detail": "quota"}),
        # no listed code: the message pattern stored first wins over the later one
        (status_error(429, {"error": {"code": "other", "message": "engine overloaded"}}), ProviderOverloadedError,
         {"message": ".*overloaded.*"}),
        # no pattern matches: the status wins over the class name
        (status_error(429, {"error": {"message": "slow down"}}), ProviderInvalidArgsError, {"status_code": 429}),
        # a status without a row: the class name decides
        (openai_errors.RateLimitError("slow down", response=httpx.Response(418)), ModelNotFoundError,
         {"exception_name": "openai.RateLimitError"}),
    ],
)
def test_earliest_stage_decides(failure, kind, debug):
    error = Tables().parse(failure, "MyInvoker")
    assert type(error) is kind
    assert error.class_name == "MyInvoker"
    assert error.message == f"[MyInvoker] {kind.default_message}"
    assert list(error.debug_info.items())[:2] == [*debug.items(), ("class_name", "MyInvoker")]
    assert error.debug_info["error_type"] == type(failure).__name__
    assert error.debug_info["original_message"] == str(failure)


def test_message_patterns_are_anchored_at_the_start_and_stop_at_a_line_break():
    class Patterns(BaseExtractionStrategy):
        message_pattern_mapping = {
            "rate limit": ProviderRateLimitError,
            r".*token\s+limit": ProviderInvalidArgsError,
            ".*quota": ProviderAuthError,
        }

    strategy = Patterns()

    def kind(text):
        error = strategy.parse(ValueError(text), "I")
        return error and type(error)

    assert kind("RATE LIMIT reached") is ProviderRateLimitError  # case ignored, need not reach the end
    assert kind("the rate limit") is None  # no leading wildcard: must begin the message
    assert kind("first line\nover quota") is None  # "." does not cross the line break
    assert kind("a token\nlimit") is ProviderInvalidArgsError  # a whitespace class does


def test_base_statuses():
    class Status(BaseExtractionStrategy):
        def _extract_status_code(self, error):
            return error.status_code

    s = Status()
    assert type(s.parse(status_error(402), "I")) is ProviderAuthError
    assert type(s.parse(status_error(503), "I")) is ProviderOverloadedError
    assert type(s.parse(status_error(529), "I")) is ProviderOverloadedError
    for status in (408, 502, 504):
        assert s.parse(status_error(status), "I") is None


class Values(BaseExtractionStrategy):
    """Returns whatever the failure's `value` holds, as code and as status."""

    response_detail_mapping = {"": ProviderAuthError, "x": ProviderAuthError}
    status_code_mapping = {0: ProviderAuthError, 429: ProviderRateLimitError}

    def _extract_response_detail(self, error):
        return error.value

    def _extract_status_code(self, error):
        return error.value


def failure_with(value):
    error = openai_errors.APIConnectionError()
    error.value = value
    return error


@pytest.mark.parametrize("value", ["", 0, False, None, "429", ["x"], {"x": 1}, "X"])
def test_values_that_find_no_row(value):
    # empty values give no lookup; text never finds an int key; unhashable values equal no key
    assert Values().parse(failure_with(value), "I") is None


def test_empty_pattern_matches_everything_but_resolves_nothing():
    class Empty(BaseExtractionStrategy):
        message_pattern_mapping = {"": ProviderAuthError, ".*": ProviderRateLimitError}

    assert Empty()._match_message_pattern(ValueError("anything")) == ""
    assert Empty().parse(ValueError("anything"), "I") is None


def test_exception_names_are_the_failures_own_class():
    class Names(BaseExtractionStrategy):
        exception_mapping = {"httpx.ConnectError": APIConnectionError}

    class Derived(httpx.ConnectError):
        pass

    assert Names()._extract_exception_name(httpx.ConnectError("x")) == "httpx.ConnectError"
    assert Names()._extract_exception_name(ValueError()) == "builtins.ValueError"
    assert type(Names().parse(httpx.ConnectError("x"), "I")) is APIConnectionError
    assert Names().parse(Derived("x"), "I") is None


def test_a_raising_hook_skips_only_its_stage():
    class Raising(BaseExtractionStrategy):
        exception_mapping = {"openai.RateLimitError": ProviderRateLimitError}
        message_pattern_mapping = {".*": ProviderAuthError}

        def _extract_status_code(self, error):
            raise RuntimeError("broken")

        def _extract_message(self, error):
            raise KeyError("no message")

    error = Raising().parse(status_error(429), "I")
    assert type(error) is ProviderRateLimitError
    assert error.debug_info["exception_name"] == "openai.RateLimitError"


def test_cancellation_in_a_hook_is_not_absorbed():
    class Cancelled(BaseExtractionStrategy):
        def _extract_status_code(self, error):
            raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        Cancelled().parse(ValueError("x"), "I")

    class Interrupted(BaseExtractionStrategy):
        message_pattern_mapping = {".*": ProviderAuthError}

        def _extract_message(self, error):
            raise KeyboardInterrupt()

    with pytest.raises(KeyboardInterrupt):
        Interrupted().parse(ValueError("x"), "I")


def test_a_pattern_that_does_not_compile_ends_the_message_stage():
    class Faulty(BaseExtractionStrategy):
        message_pattern_mapping = {"x(": ProviderAuthError, ".*": ProviderRateLimitError}

    for _ in range(2):  # also once it was met before
        assert Faulty()._match_message_pattern(ValueError("x(")) is None


def test_errors_of_the_factory_leave_parse():
    def factory(*, class_name, error, debug_info):
        raise LookupError("factory failed")

    class Broken(BaseExtractionStrategy):
        exception_mapping = {"builtins.ValueError": factory}

    with pytest.raises(LookupError):
        Broken().parse(ValueError(), "I")


def test_default_error_factory():
    seen = {}

    def factory(*, class_name, error, debug_info):
        seen.update(debug_info=debug_info)
        return InvokerRuntimeError(class_name=class_name, error=error, debug_info=debug_info)

    class Defaulted(BaseExtractionStrategy):
        default_error_factory = factory

    failure = ValueError("odd")
    error = Defaulted().parse(failure, "I")
    assert type(error) is InvokerRuntimeError and seen["debug_info"] == {}
    assert set(error.debug_info) == {"class_name", "error_type", "original_message"}


def test_the_most_derived_tables_and_hooks_are_used():
    class Parent(BaseExtractionStrategy):
        exception_mapping = {"builtins.ValueError": ProviderAuthError}

    class Child(Parent):
        exception_mapping = {"builtins.ValueError": ProviderRateLimitError}

    assert type(Child().parse(ValueError(), "I")) is ProviderRateLimitError
    assert Child.status_code_mapping is BaseExtractionStrategy.status_code_mapping

    class Reordered(Child):
        def _get_resolution_stages(self):
            return list(reversed(super()._get_resolution_stages()))

    stages = Reordered()._get_resolution_stages()
    assert [s.resolver_type for s in stages] == list(reversed(ErrorResolverType))
    assert stages[0].mapping is Child.exception_mapping


def test_map_error_and_build_error_can_be_overridden():
    calls = []

    class Recording(Tables):
        def _map_error(self, error, class_name, resolver_type, mapping, **extracted):
            calls.append((resolver_type, extracted))
            return super()._map_error(error, class_name, resolver_type, mapping, **extracted)

        def _build_error(self, error_factory, error, class_name, debug_info):
            return error_factory(class_name=class_name.upper(), error=error, debug_info=debug_info)

    error = Recording().parse(status_error(429, {"error": {"message": "slow"}}), "inv")
    assert error.class_name == "INV"
    assert calls == [(ErrorResolverType.STATUS_CODE, {"status_code": 429})]


def test_patterns_examine_the_head_of_a_long_message():
    from vorn_inference._clients.openai import errors as oai
    from vorn_inference.exceptions.extractor_strategy.openai_strategy import OpenAIExtractionStrategy

    strategy = OpenAIExtractionStrategy()
    # a provider error that echoes a long request: the phrase at its start still decides
    echoed = "Incorrect API key provided. " + "input request prompt " * 5000
    assert type(strategy.parse(oai.APIError(echoed), "I")) is ProviderAuthError
    # a phrase past the first 4096 characters is not looked for
    assert strategy._match_message_pattern(oai.APIError("x" * 4096 + " no healthy upstream")) is None
    assert strategy._match_message_pattern(oai.APIError("x" * 4000 + " no healthy upstream")) is not None
    throttle = oai.APIError("x" * 5000 + " exceeded token rate limit")
    assert strategy._matches_transient_throttle_prose(throttle) is False
