"""The Anthropic, Bedrock, Google, xAI, LiteLLM, Cohere, LangChain, TwelveLabs and Voyage strategies
against the client layers' own errors."""

import httpx
import pytest
from langchain_core.exceptions import ErrorCode, OutputParserException

from vorn_inference._clients.anthropic import errors as ant
from vorn_inference._clients.botocore import errors as boto
from vorn_inference._clients.cohere import errors as co
from vorn_inference._clients.google import errors as gg
from vorn_inference._clients.grpc import errors as grpc
from vorn_inference._clients.litellm import errors as lite
from vorn_inference._clients.openai import errors as oai
from vorn_inference._clients.twelvelabs import errors as tl
from vorn_inference._clients.voyage import errors as vo
from vorn_inference.exceptions.exceptions import (
    APIConnectionError,
    APITimeoutError,
    ContextOverflowError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderBillingError,
    ProviderConflictError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from vorn_inference.exceptions.extractor_strategy import (
    AnthropicExtractionStrategy,
    BedrockExtractionStrategy,
    CohereExtractionStrategy,
    GoogleExtractionStrategy,
    LangChainExtractionStrategy,
    LiteLLMExtractionStrategy,
    TwelveLabsExtractionStrategy,
    VoyageExtractionStrategy,
    XAIExtractionStrategy,
)


def kind(strategy, failure):
    error = strategy.parse(failure, "Invoker")
    return error and type(error)


def debug(strategy, failure):
    return {k: v for k, v in strategy.parse(failure, "Invoker").debug_info.items()
            if k in ("response_detail", "message", "status_code", "exception_name")}


# --- Anthropic ---------------------------------------------------------------------------------------

def anthropic(status, error_type="invalid_request_error", message="failed", body=None):
    if body is None:
        body = {"type": "error", "error": {"type": error_type, "message": message}}
    return ant.make_status_error(httpx.Response(status), body)


PROMPT_TOO_LONG = "prompt is too long: 208310 tokens > 200000 maximum"


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (anthropic(400, "overloaded_error", PROMPT_TOO_LONG), ProviderOverloadedError),  # the body's type first
        (anthropic(429, "api_error", "Internal server error"), ProviderInternalError),
        (anthropic(400, "invalid_request_error", PROMPT_TOO_LONG), ContextOverflowError),
        (anthropic(400, message="Your CREDIT BALANCE IS TOO LOW to access the API."), ProviderBillingError),
        # after a line break (a body's repr in the message form never holds one)
        (ant.BadRequestError("Error\n" + PROMPT_TOO_LONG, response=httpx.Response(400)), ProviderInvalidArgsError),
        (anthropic(400, message="prompt is too long"), ProviderInvalidArgsError),  # without the token counts
        (anthropic(529, body={"error": "Overloaded"}), ProviderOverloadedError),  # the base status row
        (anthropic(402, body=["x"]), ProviderAuthError),
        (anthropic(418, body="teapot"), None),
        (anthropic(418, body={"error": {"type": ["overloaded_error"]}}), None),
        (anthropic(418, body={"error": {"type": 529}}), None),
        (ant.AnthropicError("Could not resolve the request"), ModelNotFoundError),  # the base-error row
        (ant.APIConnectionError(), None),
    ],
)
def test_anthropic(failure, expected):
    assert kind(AnthropicExtractionStrategy(), failure) is expected


def test_anthropic_status_is_not_converted():
    failure = anthropic(429, body={})
    failure.status_code = "429"
    assert AnthropicExtractionStrategy()._extract_status_code(failure) == "429"
    assert debug(AnthropicExtractionStrategy(), failure) == {"exception_name": "anthropic.RateLimitError"}
    assert AnthropicExtractionStrategy()._extract_response_detail(anthropic(400, body={"type": "overloaded_error"})) is None


# --- Bedrock -----------------------------------------------------------------------------------------

def client_error(status, code="ValidationException", message="failed"):
    return boto.modeled_error_class(code)(
        {"Error": {"Code": code, "Message": message}, "ResponseMetadata": {"HTTPStatusCode": status}}, "Converse")


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (client_error(404, "ResourceNotFoundException"), ProviderInvalidArgsError),
        (client_error(503, "ServiceUnavailableException"), ProviderInternalError),
        (client_error(429, "ThrottlingException", "Too many requests, please wait before trying again."),
         ProviderRateLimitError),
        (client_error(402), None),
        (client_error(422), None),
        (client_error(504), None),
        (client_error(529), None),
        (boto.NoCredentialsError(), ProviderAuthError),
        (boto.ReadTimeoutError(endpoint_url="https://bedrock-runtime.us-east-1.amazonaws.com"), APITimeoutError),
        (boto.CapacityNotAvailableError(), ProviderRateLimitError),
        (client_error(429, message="Input is too long for requested model."), ContextOverflowError),
        (client_error(400, message="The provided model identifier is invalid."), ModelNotFoundError),
        (client_error(400, message="Invalid model identifier"), ModelNotFoundError),
        (client_error(400, message="1 validation error detected: expected maxLength: 2048, actual: 9000"),
         ContextOverflowError),
        (client_error(404, message="Not here\ninput is too long"), ProviderInvalidArgsError),
    ],
)
def test_bedrock(failure, expected):
    assert kind(BedrockExtractionStrategy(), failure) is expected


def test_bedrock_status_hook_tolerates_any_response():
    strategy = BedrockExtractionStrategy()
    failure = boto.NoCredentialsError()
    assert strategy._extract_status_code(failure) is None
    for response in (None, {"ResponseMetadata": None}, {"ResponseMetadata": {}}, ["x"]):
        failure.response = response
        assert strategy._extract_status_code(failure) is None
        assert kind(strategy, failure) is ProviderAuthError
    failure.response = {"ResponseMetadata": {"HTTPStatusCode": "404"}}
    assert kind(strategy, failure) is ProviderAuthError  # a text status finds no row
    failure.response = {"ResponseMetadata": {"HTTPStatusCode": 400}}
    assert kind(strategy, failure) is ProviderInvalidArgsError  # the status decides before the class name
    assert debug(strategy, failure) == {"status_code": 400}


# --- Google ------------------------------------------------------------------------------------------

def google(code, status="", message="failed"):
    return gg.make_api_error(code, {"error": {"code": code, "message": message, "status": status}})


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (google(504, "DEADLINE_EXCEEDED"), APITimeoutError),
        (google(503, "UNAVAILABLE", "The model is overloaded."), ProviderOverloadedError),
        (google(529), ProviderOverloadedError),
        (google(402), ProviderAuthError),
        (google(422), ProviderInvalidArgsError),
        (google(429, "RESOURCE_EXHAUSTED", "You exceeded your current quota, please check your plan and billing details."),
         ProviderBillingError),
        (google(400, "INVALID_ARGUMENT", "Request payload size exceeds the limit: 20971520 bytes."), ContextOverflowError),
        (google(400, "INVALID_ARGUMENT", "The input token count (1200000) exceeds the maximum number of tokens allowed "
                                         "(1048576). Exceeded your current quota, plan and billing details."),
         ContextOverflowError),
        (gg.ResourceExhausted(429, "Quota hit.\nYou exceeded your current quota, check your plan and billing details."),
         ProviderRateLimitError),
        (google(409, "ABORTED"), ProviderInvalidArgsError),  # no row for 409: the class name decides
        (google(500, "ABORTED"), ProviderInternalError),
        (oai.APIError("proxy", body={"code": 429}), ProviderRateLimitError),  # any integer `code` attribute
    ],
)
def test_google(failure, expected):
    assert kind(GoogleExtractionStrategy(), failure) is expected


def test_google_without_a_usable_code():
    failure = google(504, "DEADLINE_EXCEEDED")
    assert type(failure) is gg.DeadlineExceeded
    del failure.code
    assert debug(GoogleExtractionStrategy(), failure) == {"exception_name": "google.genai.errors.DeadlineExceeded"}
    failure = google(404, "NOT_FOUND")
    failure.code = "404"
    assert debug(GoogleExtractionStrategy(), failure) == {"exception_name": "google.genai.errors.NotFound"}


# --- xAI ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("code", "expected"),
    [
        ("UNAVAILABLE", APIConnectionError),
        ("DEADLINE_EXCEEDED", APITimeoutError),
        ("RESOURCE_EXHAUSTED", ProviderRateLimitError),
        ("PERMISSION_DENIED", ProviderAuthError),
        ("UNAUTHENTICATED", ProviderAuthError),
        ("NOT_FOUND", ModelNotFoundError),
        ("ALREADY_EXISTS", ProviderConflictError),
        ("ABORTED", ProviderConflictError),
        ("FAILED_PRECONDITION", ProviderConflictError),
        ("UNIMPLEMENTED", ProviderInvalidArgsError),
        ("OUT_OF_RANGE", ProviderInvalidArgsError),
        ("INVALID_ARGUMENT", ProviderInvalidArgsError),
        ("INTERNAL", ProviderInternalError),
        ("DATA_LOSS", ProviderInternalError),
        ("CANCELLED", None),
        ("UNKNOWN", None),
    ],
)
def test_xai(code, expected):
    failure = grpc.AioRpcError(grpc.StatusCode[code], details="rpc failed", debug_error_string="UNKNOWN:Error")
    assert kind(XAIExtractionStrategy(), failure) is expected


def test_xai_reads_only_a_callable_code():
    strategy = XAIExtractionStrategy()
    failure = grpc.AioRpcError(grpc.StatusCode.UNAVAILABLE, details="down")
    assert debug(strategy, failure) == {"response_detail": "StatusCode.UNAVAILABLE"}
    assert kind(strategy, httpx.ConnectError("refused")) is None
    assert kind(strategy, google(503)) is None  # `code` is an attribute, not an operation
    assert kind(strategy, grpc.AioRpcError(14)) is None  # "14"
    assert kind(strategy, grpc.AioRpcError("statuscode.unavailable")) is None


# --- LiteLLM -----------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (lite.RateLimitError("slow down", llm_provider="openai", model="gpt-4o"), ProviderRateLimitError),
        (lite.ContextWindowExceededError("This model's maximum context length is 8192 tokens"), ProviderInvalidArgsError),
        (lite.BudgetExceededError(current_cost=2.0, max_budget=1.0), ProviderRateLimitError),
        (lite.ServiceUnavailableError("down"), ProviderOverloadedError),
        (lite.LiteLLMUnknownProvider("Unmapped LLM provider for this endpoint."), ModelNotFoundError),
        (lite.NotFoundError("no model"), ModelNotFoundError),
        (lite.AuthenticationError("Incorrect API key provided: rate limit exceeded"), ProviderAuthError),
        (lite.Timeout("Request timed out"), None),
        (oai.RateLimitError("slow", response=httpx.Response(418)), None),
    ],
)
def test_litellm(failure, expected):
    assert kind(LiteLLMExtractionStrategy(), failure) is expected


def test_litellm_matches_only_the_own_class():
    class Derived(lite.RateLimitError):
        pass

    assert debug(LiteLLMExtractionStrategy(), lite.RateLimitError("x")) == {"exception_name": "litellm.RateLimitError"}
    assert kind(LiteLLMExtractionStrategy(), Derived("x")) is None


# --- Cohere ------------------------------------------------------------------------------------------

COHERE_LENGTH = r".*(input.*too\s+long|text.*too\s+long).*"
COHERE_TOKENS = r".*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*"


@pytest.mark.parametrize(
    ("text", "pattern"),
    [
        ("invalid request: Input is too long", COHERE_LENGTH),
        ("Text too long", COHERE_LENGTH),
        ("Context too long", COHERE_LENGTH),
        ("inputs too long", COHERE_LENGTH),
        ("input too\nlong", COHERE_LENGTH),
        ("input too long, token limit reached", COHERE_LENGTH),
        ("request exceeds maximum context", COHERE_TOKENS),
        ("you exceed maximum", COHERE_TOKENS),
        ("MAX TOKENS", COHERE_TOKENS),
        ("max token", COHERE_TOKENS),
        ("token limit reached", COHERE_TOKENS),
        ("Prompt too long", None),
        ("tokens limit", None),
        ("input toolong", None),
        ("invalid max_tokens value", None),
        ("Error\ninput too long", None),
    ],
)
def test_cohere_patterns(text, pattern):
    failure = co.BadRequestError(text)
    assert str(failure).startswith("status_code: 400, body: ")
    if pattern is None:
        assert debug(CohereExtractionStrategy(), failure) == {
            "exception_name": "cohere.errors.bad_request_error.BadRequestError"}
    else:
        assert debug(CohereExtractionStrategy(), failure) == {"message": pattern}
        assert kind(CohereExtractionStrategy(), failure) is ContextOverflowError


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (co.make_api_error(429, {"message": "You are using a Trial key"}), ProviderRateLimitError),
        (co.make_api_error(404, {"message": "model 'x' not found"}), ProviderInvalidArgsError),
        (co.make_api_error(504, {"message": "upstream"}), ProviderOverloadedError),
        (co.make_api_error(498, {"message": "bad"}), ProviderAuthError),
        (co.make_api_error(418, {"message": "teapot"}), None),  # the API error base is not listed
        (oai.APIError("token limit reached"), ContextOverflowError),  # any class, by its text
    ],
)
def test_cohere_classes(failure, expected):
    assert kind(CohereExtractionStrategy(), failure) is expected


# --- LangChain ---------------------------------------------------------------------------------------

def langchain_failure(code):
    failure = OutputParserException("Could not parse the model output")
    if code is not None:
        failure.error_code = code
    return failure


@pytest.mark.parametrize(
    ("code", "expected"),
    [
        ("MODEL_RATE_LIMIT", ProviderRateLimitError),
        ("INVALID_PROMPT_INPUT", ProviderInvalidArgsError),
        ("INVALID_TOOL_RESULTS", ProviderInvalidArgsError),
        ("MESSAGE_COERCION_FAILURE", ProviderInvalidArgsError),
        ("MODEL_AUTHENTICATION", ProviderAuthError),
        ("MODEL_NOT_FOUND", ModelNotFoundError),
        ("OUTPUT_PARSING_FAILURE", ProviderInternalError),
        ("model_not_found", None),
        ("", None),
        (ErrorCode.MODEL_NOT_FOUND, None),  # the enum member is not its text
        (["MODEL_NOT_FOUND"], None),
        (None, None),
    ],
)
def test_langchain(code, expected):
    assert kind(LangChainExtractionStrategy(), langchain_failure(code)) is expected


def test_langchain_reads_only_the_error_code():
    strategy = LangChainExtractionStrategy()
    assert debug(strategy, langchain_failure("MODEL_RATE_LIMIT")) == {"response_detail": "MODEL_RATE_LIMIT"}
    assert kind(strategy, oai.make_status_error(httpx.Response(429), {"error": {"message": "rate limit"}})) is None

    class Unreadable(OutputParserException):
        @property
        def error_code(self):
            raise RuntimeError("unreadable")

    assert strategy.parse(Unreadable("x"), "I") is None


# --- TwelveLabs --------------------------------------------------------------------------------------

TL_LENGTH = r".*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*"
TL_TOKEN_LENGTH = r".*(text|input).*(token\s+length).*(less\s+than).*"


def twelvelabs(status, message):
    return tl.make_status_error(httpx.Response(status), {"code": "parameter_invalid", "message": message})


@pytest.mark.parametrize(
    ("failure", "expected", "decided_by"),
    [
        (twelvelabs(429, "Too many requests"), ProviderRateLimitError, "exception_name"),
        (twelvelabs(400, "The input is too long."), ContextOverflowError, TL_LENGTH),
        (twelvelabs(400, "The text token length should be less than or equal to 77."), ContextOverflowError,
         TL_TOKEN_LENGTH),
        (twelvelabs(400, "Input exceeds the maximum length"), ContextOverflowError, TL_LENGTH),
        (tl.BadRequestError("The input is too long.\nDetails: max 77 tokens", response=httpx.Response(400)),
         ContextOverflowError, TL_LENGTH),
        (twelvelabs(409, "Index exists"), ProviderInvalidArgsError, "exception_name"),
        (tl.APIError("Unexpected failure"), ProviderInternalError, "exception_name"),
    ],
)
def test_twelvelabs(failure, expected, decided_by):
    result = TwelveLabsExtractionStrategy().parse(failure, "I")
    assert type(result) is expected
    key = "exception_name" if decided_by == "exception_name" else "message"
    assert result.debug_info[key] == (f"twelvelabs.{type(failure).__name__}" if key == "exception_name" else decided_by)


def test_twelvelabs_declines():
    class Derived(tl.RateLimitError):
        pass

    strategy = TwelveLabsExtractionStrategy()
    assert kind(strategy, tl.APIStatusError("Bad\ninput is too long", response=httpx.Response(400))) is None
    assert kind(strategy, tl.make_status_error(httpx.Response(418), {"message": "no"})) is None
    assert kind(strategy, Derived("x", response=httpx.Response(429))) is None
    assert kind(strategy, tl.APIStatusError("Slow down", response=httpx.Response(429))) is None


# --- Voyage ------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (vo.TryAgain("Please retry"), ProviderRateLimitError),
        (vo.ServiceUnavailableError("Unavailable"), ProviderOverloadedError),
        (vo.Timeout("Timed out"), APITimeoutError),
        (vo.MalformedRequestError("Bad JSON"), ProviderInvalidArgsError),
        (vo.make_error(400, "The request is too long"), ContextOverflowError),
        (vo.make_error(400, "Input exceeds the maximum length"), ProviderInvalidArgsError),
        (vo.make_error(400, "The MAXIMUM allowed TOKENS per batch is 120000"), ContextOverflowError),
        (vo.make_error(400, "Bad batch\nmaximum tokens reached"), ProviderInvalidArgsError),
        (vo.make_error(429, "slow", headers={"request-id": "req_1"}), ProviderRateLimitError),
        (vo.VoyageError("Server failed", http_status=503), None),
    ],
)
def test_voyage(failure, expected):
    assert kind(VoyageExtractionStrategy(), failure) is expected


def test_voyage_matches_only_its_module():
    class Elsewhere(vo.RateLimitError):
        pass

    Elsewhere.__module__ = "voyageai"
    Elsewhere.__name__ = "RateLimitError"
    assert VoyageExtractionStrategy()._extract_exception_name(Elsewhere("x")) == "voyageai.RateLimitError"
    assert kind(VoyageExtractionStrategy(), Elsewhere("x")) is None
