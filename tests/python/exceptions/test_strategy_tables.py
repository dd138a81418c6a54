"""Every classification table, row by row and in order, and how each strategy class holds it."""

import importlib

import pytest

from vorn_inference.exceptions import exceptions as ex
from vorn_inference.exceptions.extractor_strategy.extractor_strategy import BaseExtractionStrategy

UNIT = "vorn_inference.exceptions.extractor_strategy."

BASE_STATUS = [
    (404, "ModelNotFoundError"),
    (400, "ProviderInvalidArgsError"),
    (401, "ProviderAuthError"),
    (402, "ProviderAuthError"),
    (403, "ProviderAuthError"),
    (429, "ProviderRateLimitError"),
    (500, "ProviderInternalError"),
    (503, "ProviderOverloadedError"),
    (422, "ProviderInvalidArgsError"),
    (529, "ProviderOverloadedError"),
]
OPENROUTER_STATUS = [
    (k, "ProviderBillingError" if k == 402 else v) for k, v in BASE_STATUS
] + [(408, "APITimeoutError")]

OPENAI_DETAILS = [
    ("context_length_exceeded", "ContextOverflowError"),
    ("insufficient_quota", "ProviderBillingError"),
    ("model_not_found", "ModelNotFoundError"),
    ("no_organization", "ProviderAuthError.no_organization"),
    ("rate_limit_exceeded", "ProviderRateLimitError"),
]

TABLES = {
    ("common_strategy", "HTTP_ERROR_MAPPING"): [
        ("httpx.RemoteProtocolError", "APIConnectionError"),
        ("httpx.ConnectError", "APIConnectionError"),
        ("httpx.ReadError", "APIConnectionError"),
        ("httpx.WriteError", "APIConnectionError"),
        ("httpx.CloseError", "APIConnectionError"),
        ("httpx.ProxyError", "APIConnectionError"),
        ("httpx.ConnectTimeout", "APITimeoutError"),
        ("httpx.ReadTimeout", "APITimeoutError"),
        ("httpx.WriteTimeout", "APITimeoutError"),
        ("httpx.PoolTimeout", "APITimeoutError"),
    ],
    ("openai_strategy", "OPENAI_EXCEPTION_MAPPING"): [
        ("openai.AuthenticationError", "ProviderAuthError"),
        ("openai.BadRequestError", "ProviderInvalidArgsError"),
        ("openai.ConflictError", "ProviderOverloadedError"),
        ("openai.ContentFilterFinishReasonError", "ProviderInvalidArgsError"),
        ("openai.InternalServerError", "ProviderInternalError"),
        ("openai.NotFoundError", "ModelNotFoundError"),
        ("openai.PermissionDeniedError", "ProviderAuthError"),
        ("openai.RateLimitError", "ProviderRateLimitError"),
        ("openai.UnprocessableEntityError", "ProviderInvalidArgsError"),
        ("openai.APITimeoutError", "APITimeoutError"),
        ("openai.APIConnectionError", "APIConnectionError"),
    ],
    ("openai_strategy", "OPENAI_RESPONSE_DETAIL_MAPPING"): OPENAI_DETAILS,
    ("openai_strategy", "OPENAI_MESSAGE_PATTERN_MAPPING"): [
        (r"(?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*", "ProviderAuthError"),
        (r"(?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*",
         "ProviderAuthError"),
        (r"(?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*", "ProviderAuthError"),
        (r"(?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*", "ContextOverflowError"),
        (r"(?i).*maximum\s+context\s+length.*requested.*tokens.*", "ContextOverflowError"),
        (r"(?i).*billing hard limit has been reached.*", "ProviderBillingError"),
        (r"(?i).*exceeded your current quota.*plan and billing details.*", "ProviderBillingError"),
        (r"(?i).*\benforced spend limit\b.*", "ProviderBillingError"),
        (r"(?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*", "ProviderBillingError"),
        (r"(?i).*\binsufficient balance\b.*", "ProviderBillingError"),
        (r"(?i).*\binsufficient credits\b.*", "ProviderBillingError"),
        (r"(?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*", "ProviderRateLimitError"),
        (r"(?i).*rate\s*limit.*not\s*set.*", "ProviderInvalidArgsError"),
        (r"(?i).*exceeded.*(current )?quota.*", "ProviderRateLimitError"),
        (r"(?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*",
         "ProviderRateLimitError"),
        (r"(?i).*\brate[\s_-]*limit(ed|ing)?\b.*", "ProviderRateLimitError"),
        (r"(?i).*token.*(per\s*min(ute)?|tpm)\b.*", "ProviderRateLimitError"),
        (r"(?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow"
         r"|limit(?:ed)?|reached.*limit)\b.*", "ContextOverflowError"),
        (r"(?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+"
         r"(?P<max>\d+)\s+tokens).*", "ContextOverflowError"),
        (r"(?i).*no\s+healthy\s+upstream.*", "ProviderInternalError"),
    ],
    ("openrouter_strategy", "OPENROUTER_STATUS_CODE_MAPPING"): [
        (402, "ProviderBillingError"),
        (408, "APITimeoutError"),
    ],
    ("openrouter_strategy", "OPENROUTER_RESPONSE_DETAIL_MAPPING"): [
        ("openrouter_in_flight_budget", "ProviderRateLimitError"),
    ],
    ("anthropic_strategy", "ANTHROPIC_EXCEPTION_MAPPING"): [
        ("anthropic.AnthropicError", "ModelNotFoundError"),
        ("anthropic.AuthenticationError", "ProviderAuthError"),
        ("anthropic.BadRequestError", "ProviderInvalidArgsError"),
        ("anthropic.InternalServerError", "ProviderInternalError"),
        ("anthropic.NotFoundError", "ModelNotFoundError"),
        ("anthropic.RateLimitError", "ProviderRateLimitError"),
        ("anthropic.ServiceUnavailableError", "ProviderOverloadedError"),
        ("anthropic.UnprocessableEntityError", "ProviderInvalidArgsError"),
    ],
    ("anthropic_strategy", "ANTHROPIC_MESSAGE_PATTERN_MAPPING"): [
        (r".*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*", "ContextOverflowError"),
        (r".*credit balance is too low.*", "ProviderBillingError"),
    ],
    ("anthropic_strategy", "ANTHROPIC_RESPONSE_DETAIL_MAPPING"): [
        ("overloaded_error", "ProviderOverloadedError"),
        ("api_error", "ProviderInternalError"),
    ],
    ("zarazido_strategy", "ZARAZIDO_STATUS_CODE_MAPPING"): OPENROUTER_STATUS,
    ("zarazido_strategy", "ZARAZIDO_EXCEPTION_MAPPING"): [
        ("zarazido_sdk._core.errors.ZaraZidoAPIConnectionError", "APIConnectionError"),
        ("zarazido_sdk._core.errors.ZaraZidoAPITimeoutError", "APITimeoutError"),
        ("zarazido_sdk._core.errors.ZaraZidoInternalServerError", "ProviderInternalError"),
        ("zarazido_sdk._core.errors.ZaraZidoAPIResponseValidationError", "ProviderInternalError"),
    ],
    ("bedrock_strategy", "BEDROCK_MESSAGE_PATTERN_MAPPING"): [
        (r".*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*", "ContextOverflowError"),
        (r".*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*", "ContextOverflowError"),
        (r".*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*",
         "ModelNotFoundError"),
    ],
    ("google_strategy", "GOOGLE_STATUS_CODE_MAPPING"): BASE_STATUS + [(504, "APITimeoutError")],
    ("google_strategy", "GOOGLE_EXCEPTION_MAPPING"): [
        ("google.genai.errors.Aborted", "ProviderInvalidArgsError"),
        ("google.genai.errors.AlreadyExists", "ProviderInvalidArgsError"),
        ("google.genai.errors.BadGateway", "ProviderInternalError"),
        ("google.genai.errors.DataLoss", "ProviderInternalError"),
        ("google.genai.errors.DeadlineExceeded", "APITimeoutError"),
        ("google.genai.errors.FailedPrecondition", "ProviderInvalidArgsError"),
        ("google.genai.errors.Forbidden", "ProviderAuthError"),
        ("google.genai.errors.GatewayTimeout", "APITimeoutError"),
        ("google.genai.errors.InternalServerError", "ProviderInternalError"),
        ("google.genai.errors.InvalidArgument", "ProviderInvalidArgsError"),
        ("google.genai.errors.NotFound", "ModelNotFoundError"),
        ("google.genai.errors.OutOfRange", "ProviderInvalidArgsError"),
        ("google.genai.errors.PermissionDenied", "ProviderAuthError"),
        ("google.genai.errors.ResourceExhausted", "ProviderRateLimitError"),
        ("google.genai.errors.TooManyRequests", "ProviderRateLimitError"),
        ("google.genai.errors.Unauthenticated", "ProviderAuthError"),
    ],
    ("google_strategy", "GOOGLE_MESSAGE_PATTERN_MAPPING"): [
        (r".*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*", "ContextOverflowError"),
        (r".*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*", "ContextOverflowError"),
        (r"(?i).*exceeded your current quota.*plan and billing details.*", "ProviderBillingError"),
    ],
    ("xai_strategy", "GRPC_STATUS_CODE_MAPPING"): [
        ("StatusCode.UNAVAILABLE", "APIConnectionError"),
        ("StatusCode.INTERNAL", "ProviderInternalError"),
        ("StatusCode.DEADLINE_EXCEEDED", "APITimeoutError"),
        ("StatusCode.INVALID_ARGUMENT", "ProviderInvalidArgsError"),
        ("StatusCode.NOT_FOUND", "ModelNotFoundError"),
        ("StatusCode.PERMISSION_DENIED", "ProviderAuthError"),
        ("StatusCode.UNAUTHENTICATED", "ProviderAuthError"),
        ("StatusCode.RESOURCE_EXHAUSTED", "ProviderRateLimitError"),
        ("StatusCode.OUT_OF_RANGE", "ProviderInvalidArgsError"),
        ("StatusCode.ALREADY_EXISTS", "ProviderConflictError"),
        ("StatusCode.ABORTED", "ProviderConflictError"),
        ("StatusCode.FAILED_PRECONDITION", "ProviderConflictError"),
        ("StatusCode.UNIMPLEMENTED", "ProviderInvalidArgsError"),
        ("StatusCode.DATA_LOSS", "ProviderInternalError"),
    ],
    ("litellm_strategy", "LITELLM_EXCEPTION_MAPPING"): [
        ("litellm.AuthenticationError", "ProviderAuthError"),
        ("litellm.BadRequestError", "ProviderInvalidArgsError"),
        ("litellm.BudgetExceededError", "ProviderRateLimitError"),
        ("litellm.ContentPolicyViolationError", "ProviderInvalidArgsError"),
        ("litellm.ContextWindowExceededError", "ProviderInvalidArgsError"),
        ("litellm.InternalServerError", "ProviderInternalError"),
        ("litellm.InvalidRequestError", "ProviderInvalidArgsError"),
        ("litellm.JSONSchemaValidationError", "ProviderInvalidArgsError"),
        ("litellm.LiteLLMUnknownProvider", "ModelNotFoundError"),
        ("litellm.NotFoundError", "ModelNotFoundError"),
        ("litellm.RateLimitError", "ProviderRateLimitError"),
        ("litellm.ServiceUnavailableError", "ProviderOverloadedError"),
        ("litellm.UnprocessableEntityError", "ProviderInvalidArgsError"),
        ("litellm.UnsupportedParamsError", "ProviderInvalidArgsError"),
    ],
    ("cohere_strategy", "COHERE_MESSAGE_PATTERN_MAPPING"): [
        (r".*(input.*too\s+long|text.*too\s+long).*", "ContextOverflowError"),
        (r".*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*", "ContextOverflowError"),
    ],
    ("cohere_strategy", "COHERE_EXCEPTION_MAPPING"): [
        ("cohere.errors.bad_request_error.BadRequestError", "ProviderInvalidArgsError"),
        ("cohere.errors.client_closed_request_error.ClientClosedRequestError", "ProviderInvalidArgsError"),
        ("cohere.errors.forbidden_error.ForbiddenError", "ProviderAuthError"),
        ("cohere.errors.gateway_timeout_error.GatewayTimeoutError", "ProviderOverloadedError"),
        ("cohere.errors.internal_server_error.InternalServerError", "ProviderInternalError"),
        ("cohere.errors.invalid_token_error.InvalidTokenError", "ProviderAuthError"),
        ("cohere.errors.not_found_error.NotFoundError", "ProviderInvalidArgsError"),
        ("cohere.errors.not_implemented_error.NotImplementedError", "ProviderInvalidArgsError"),
        ("cohere.errors.service_unavailable_error.ServiceUnavailableError", "ProviderOverloadedError"),
        ("cohere.errors.too_many_requests_error.TooManyRequestsError", "ProviderRateLimitError"),
        ("cohere.errors.unauthorized_error.UnauthorizedError", "ProviderAuthError"),
        ("cohere.errors.unprocessable_entity_error.UnprocessableEntityError", "ProviderInvalidArgsError"),
    ],
    ("langchain_strategy", "LANGCHAIN_RESPONSE_DETAIL_MAPPING"): [
        ("INVALID_PROMPT_INPUT", "ProviderInvalidArgsError"),
        ("INVALID_TOOL_RESULTS", "ProviderInvalidArgsError"),
        ("MESSAGE_COERCION_FAILURE", "ProviderInvalidArgsError"),
        ("MODEL_AUTHENTICATION", "ProviderAuthError"),
        ("MODEL_NOT_FOUND", "ModelNotFoundError"),
        ("MODEL_RATE_LIMIT", "ProviderRateLimitError"),
        ("OUTPUT_PARSING_FAILURE", "ProviderInternalError"),
    ],
    ("twelvelabs_strategy", "TWELVELABS_EXCEPTION_MAPPING"): [
        ("twelvelabs.APIConnectionError", "APIConnectionError"),
        ("twelvelabs.APIError", "ProviderInternalError"),
        ("twelvelabs.APITimeoutError", "APITimeoutError"),
        ("twelvelabs.AuthenticationError", "ProviderAuthError"),
        ("twelvelabs.BadRequestError", "ProviderInvalidArgsError"),
        ("twelvelabs.ConflictError", "ProviderInvalidArgsError"),
        ("twelvelabs.InternalServerError", "ProviderInternalError"),
        ("twelvelabs.NotFoundError", "ModelNotFoundError"),
        ("twelvelabs.PermissionDeniedError", "ProviderAuthError"),
        ("twelvelabs.RateLimitError", "ProviderRateLimitError"),
        ("twelvelabs.UnprocessableEntityError", "ProviderInvalidArgsError"),
    ],
    ("twelvelabs_strategy", "TWELVELABS_MESSAGE_PATTERN_MAPPING"): [
        (r".*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*", "ContextOverflowError"),
        (r".*(text|input).*(token\s+length).*(less\s+than).*", "ContextOverflowError"),
    ],
    ("voyage_strategy", "VOYAGE_EXCEPTION_MAPPING"): [
        ("voyageai.error.APIConnectionError", "APIConnectionError"),
        ("voyageai.error.APIError", "ProviderInternalError"),
        ("voyageai.error.AuthenticationError", "ProviderAuthError"),
        ("voyageai.error.InvalidRequestError", "ProviderInvalidArgsError"),
        ("voyageai.error.MalformedRequestError", "ProviderInvalidArgsError"),
        ("voyageai.error.RateLimitError", "ProviderRateLimitError"),
        ("voyageai.error.ServerError", "ProviderInternalError"),
        ("voyageai.error.ServiceUnavailableError", "ProviderOverloadedError"),
        ("voyageai.error.Timeout", "APITimeoutError"),
        ("voyageai.error.TryAgain", "ProviderRateLimitError"),
    ],
    ("voyage_strategy", "VOYAGE_MESSAGE_PATTERN_MAPPING"): [
        (r".*(too\s+long|exceeds?\s+.*token|maximum.*token).*", "ContextOverflowError"),
    ],
}

BEDROCK_NAMES = """
AliasConflictParameterError ApiVersionNotFoundError BaseEndpointResolverError CapacityNotAvailableError ConfigNotFound
ConfigParseError ConnectionClosedError ConnectionError ConnectTimeoutError CredentialRetrievalError DataNotFoundError
EndpointConnectionError EndpointProviderError EndpointResolutionError EndpointVariantError InvalidChecksumConfigError
InvalidConfigError InvalidDefaultsMode InvalidDNSNameError InvalidEndpointConfigurationError
InvalidEndpointDiscoveryConfigurationError InvalidHostLabelError InvalidIMDSEndpointError InvalidIMDSEndpointModeError
InvalidMaxRetryAttemptsError InvalidProxiesConfigError InvalidRegionError InvalidRetryConfigurationError
InvalidRetryModeError InvalidS3AddressingStyleError InvalidS3UsEast1RegionalEndpointConfigError
InvalidSTSRegionalEndpointsConfigError MetadataRetrievalError MissingParametersError MissingServiceIdError
NoAuthTokenError NoCredentialsError NoRegionError ParamValidationError PartialCredentialsError ProfileNotFound
ProxyConnectionError RangeError ReadTimeoutError ResponseStreamingError SSLError SSOError SSOTokenLoadError
StubAssertionError StubResponseError TokenRetrievalError UndefinedModelAttributeError UnauthorizedSSOTokenError
UnknownCredentialError UnknownEndpointError UnknownEndpointResolutionBuiltInName UnknownFIPSEndpointError
UnknownKeyError UnknownParameterError UnknownRegionError UnknownServiceError UnknownServiceStyle
UnStubbedResponseError UnsupportedServiceProtocolsError ValidationError WaiterConfigError WaiterError
""".split()
BEDROCK_KINDS = {
    "ProviderRateLimitError": {"CapacityNotAvailableError"},
    "APITimeoutError": {"ConnectTimeoutError", "ReadTimeoutError"},
    "ProviderAuthError": {
        "CredentialRetrievalError", "NoAuthTokenError", "NoCredentialsError", "PartialCredentialsError", "SSOError",
        "SSOTokenLoadError", "TokenRetrievalError", "UnauthorizedSSOTokenError", "UnknownCredentialError",
    },
    "ProviderInternalError": {
        "ConnectionClosedError", "ConnectionError", "EndpointConnectionError", "EndpointProviderError",
        "EndpointResolutionError", "InvalidIMDSEndpointError", "InvalidIMDSEndpointModeError", "MetadataRetrievalError",
        "MissingServiceIdError", "ProxyConnectionError", "ResponseStreamingError", "SSLError", "StubAssertionError",
        "StubResponseError", "UndefinedModelAttributeError", "UnknownEndpointResolutionBuiltInName",
        "UnStubbedResponseError", "UnsupportedServiceProtocolsError", "WaiterConfigError", "WaiterError",
    },
}
TABLES[("bedrock_strategy", "BEDROCK_EXCEPTION_MAPPING")] = [
    (f"botocore.exceptions.{name}",
     next((kind for kind, names in BEDROCK_KINDS.items() if name in names), "ProviderInvalidArgsError"))
    for name in BEDROCK_NAMES
]


def factory(name):
    kind, _, method = name.partition(".")
    return getattr(getattr(ex, kind), method) if method else getattr(ex, kind)


def rows(table):
    return [(k, v) for k, v in table.items()]


def expected(entries):
    return [(key, factory(name)) for key, name in entries]


@pytest.mark.parametrize(("unit", "name"), list(TABLES), ids=[n for _, n in TABLES])
def test_module_tables(unit, name):
    table = getattr(importlib.import_module(UNIT + unit), name)
    assert rows(table) == expected(TABLES[(unit, name)])


def test_bedrock_exception_table_counts():
    kinds = [v.__name__ for v in importlib.import_module(UNIT + "bedrock_strategy").BEDROCK_EXCEPTION_MAPPING.values()]
    assert len(kinds) == 67
    assert {k: kinds.count(k) for k in set(kinds)} == {
        "ProviderInvalidArgsError": 35, "ProviderInternalError": 20, "ProviderAuthError": 9, "APITimeoutError": 2,
        "ProviderRateLimitError": 1,
    }


# For each strategy class: the table each attribute holds. A unit constant: a copy of it (own, equal);
# a list: a table written in the class; None: inherited from the parent (not in the class's own namespace).
STRATEGY_TABLES = {
    ("common_strategy", "CommonExtractionStrategy"): {"exception_mapping": "HTTP_ERROR_MAPPING"},
    ("openai_strategy", "OpenAIExtractionStrategy"): {
        "exception_mapping": "OPENAI_EXCEPTION_MAPPING",
        "response_detail_mapping": "OPENAI_RESPONSE_DETAIL_MAPPING",
        "message_pattern_mapping": "OPENAI_MESSAGE_PATTERN_MAPPING",
    },
    ("openrouter_strategy", "OpenRouterOpenAIExtractionStrategy"): {
        "response_detail_mapping": OPENAI_DETAILS + [("openrouter_in_flight_budget", "ProviderRateLimitError")],
        "status_code_mapping": OPENROUTER_STATUS,
    },
    ("anthropic_strategy", "AnthropicExtractionStrategy"): {
        "exception_mapping": "ANTHROPIC_EXCEPTION_MAPPING",
        "message_pattern_mapping": "ANTHROPIC_MESSAGE_PATTERN_MAPPING",
        "response_detail_mapping": "ANTHROPIC_RESPONSE_DETAIL_MAPPING",
    },
    ("zarazido_strategy", "ZaraZidoExtractionStrategy"): {
        "response_detail_mapping": [("openrouter_in_flight_budget", "ProviderRateLimitError")],
        "status_code_mapping": "ZARAZIDO_STATUS_CODE_MAPPING",
        "exception_mapping": "ZARAZIDO_EXCEPTION_MAPPING",
    },
    ("bedrock_strategy", "BedrockExtractionStrategy"): {
        "exception_mapping": "BEDROCK_EXCEPTION_MAPPING",
        "message_pattern_mapping": "BEDROCK_MESSAGE_PATTERN_MAPPING",
        "status_code_mapping": [
            (400, "ProviderInvalidArgsError"),
            (401, "ProviderAuthError"),
            (403, "ProviderAuthError"),
            (404, "ProviderInvalidArgsError"),
            (429, "ProviderRateLimitError"),
            (500, "ProviderInternalError"),
            (503, "ProviderInternalError"),
        ],
    },
    ("google_strategy", "GoogleExtractionStrategy"): {
        "exception_mapping": "GOOGLE_EXCEPTION_MAPPING",
        "message_pattern_mapping": "GOOGLE_MESSAGE_PATTERN_MAPPING",
        "status_code_mapping": "GOOGLE_STATUS_CODE_MAPPING",
    },
    ("xai_strategy", "XAIExtractionStrategy"): {"response_detail_mapping": "GRPC_STATUS_CODE_MAPPING"},
    ("litellm_strategy", "LiteLLMExtractionStrategy"): {"exception_mapping": "LITELLM_EXCEPTION_MAPPING"},
    ("cohere_strategy", "CohereExtractionStrategy"): {
        "message_pattern_mapping": "COHERE_MESSAGE_PATTERN_MAPPING",
        "exception_mapping": "COHERE_EXCEPTION_MAPPING",
    },
    ("langchain_strategy", "LangChainExtractionStrategy"): {
        "response_detail_mapping": "LANGCHAIN_RESPONSE_DETAIL_MAPPING",
    },
    ("twelvelabs_strategy", "TwelveLabsExtractionStrategy"): {
        "exception_mapping": "TWELVELABS_EXCEPTION_MAPPING",
        "message_pattern_mapping": "TWELVELABS_MESSAGE_PATTERN_MAPPING",
    },
    ("voyage_strategy", "VoyageExtractionStrategy"): {
        "exception_mapping": "VOYAGE_EXCEPTION_MAPPING",
        "message_pattern_mapping": "VOYAGE_MESSAGE_PATTERN_MAPPING",
    },
}
ATTRIBUTES = ["response_detail_mapping", "message_pattern_mapping", "status_code_mapping", "exception_mapping"]


@pytest.mark.parametrize(("unit", "name"), list(STRATEGY_TABLES), ids=[n for _, n in STRATEGY_TABLES])
def test_strategy_class_tables(unit, name):
    module = importlib.import_module(UNIT + unit)
    cls = getattr(module, name)
    own = STRATEGY_TABLES[(unit, name)]
    assert issubclass(cls, BaseExtractionStrategy) and cls.default_error_factory is None
    for attribute in ATTRIBUTES:
        table = getattr(cls, attribute)
        spec = own.get(attribute)
        if spec is None:
            # inherited: the very table of the parent
            assert attribute not in vars(cls)
            assert table is getattr(cls.__mro__[1], attribute)
        elif isinstance(spec, str):
            constant = getattr(module, spec)
            assert table == constant and table is not constant
            assert list(table) == list(constant)
        else:
            assert rows(table) == expected(spec)


def test_extended_tables_are_separate_objects():
    from vorn_inference.exceptions.extractor_strategy import openai_strategy, openrouter_strategy, zarazido_strategy

    router = openrouter_strategy.OpenRouterOpenAIExtractionStrategy
    assert router.response_detail_mapping is not openai_strategy.OPENAI_RESPONSE_DETAIL_MAPPING
    assert router.status_code_mapping is not BaseExtractionStrategy.status_code_mapping
    assert BaseExtractionStrategy.status_code_mapping[402] is ex.ProviderAuthError  # the parent is untouched
    assert (zarazido_strategy.ZaraZidoExtractionStrategy.response_detail_mapping
            is not openrouter_strategy.OPENROUTER_RESPONSE_DETAIL_MAPPING)
    assert router.exception_mapping is openai_strategy.OpenAIExtractionStrategy.exception_mapping
    assert openai_strategy.OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS == [
        r"(?i).*exceeded token rate limit.*",
        r"(?i).*token.*(per\s*min(ute)?|tpm)\b.*",
    ]
    assert openrouter_strategy.OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE == "openrouter_in_flight_budget"


def test_every_stored_pattern_compiles():
    import re

    for (unit, name), entries in TABLES.items():
        if "PATTERN" in name:
            for pattern, _ in entries:
                re.compile(pattern, re.IGNORECASE)
