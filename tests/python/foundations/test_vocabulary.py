"""Shared enumerations, package constants and the OpenTelemetry provider names."""

import enum
import json
import pickle
import re

import pytest

import vorn_inference.constants as constants
from vorn_inference.schema import enums
from vorn_inference.schema.model_id import ModelProvider
from vorn_inference.schema.otel import OTEL_PROVIDER_MAPPING, OTelProvider

EXPECTED = {
    "AttachmentType": ["audio", "document", "image", "video"],
    "BatchStatus": ["in_progress", "finished", "failed", "canceling", "expired", "unknown"],
    "NativeToolType": ["code_interpreter", "data_store", "image_generation", "mcp_connector", "mcp_server", "skill",
                       "web_search"],
    "LMOutputType": ["text", "structured", "attachment", "tool_call", "thinking", "citation", "code_exec_result",
                     "mcp_call"],
    "DMQuestionType": ["noul", "choice", "score"],
    "InputTransformerType": ["filter_empty", "identity"],
    "OutputTransformerType": ["event_filter", "identity", "json", "think_tag", "validation"],
    "ValidationOutputMode": ["all", "any"],
    "OperationType": ["batch", "data_store", "file", "skill"],
    "ActivityType": ["find_in_page", "mcp_call", "mcp_list_tools", "open_page", "search", "web_search"],
    "MessageRole": ["system", "user", "assistant"],
    "VectorFuserType": ["average", "sum"],
    "TruncateSide": ["RIGHT", "LEFT"],
    "JinjaEnvType": ["jinja_default", "restricted"],
    "WebSearchKey": ["pattern", "query", "sources", "type", "url"],
    "ClientLifecycle": ["ephemeral", "persistent"],
}


def test_the_sixteen_enumerations_in_order():
    assert enums.__all__ == ["StrEnum", *EXPECTED]
    assert enums.StrEnum is enum.StrEnum
    for name, values in EXPECTED.items():
        cls = getattr(enums, name)
        assert issubclass(cls, enum.StrEnum)
        assert [m.value for m in cls] == values
        for m in cls:
            assert m.name == m.value.upper()


def test_members_are_their_value_strings():
    role = enums.MessageRole.ASSISTANT
    assert str(role) == "assistant" and f"{role}" == "assistant" and "-".join(["a", role]) == "a-assistant"
    assert json.dumps({"role": role}) == '{"role": "assistant"}'
    table = {"ephemeral": 1}
    assert table[enums.ClientLifecycle.EPHEMERAL] == 1 and {enums.ClientLifecycle.EPHEMERAL: 2}["ephemeral"] == 2
    assert enums.InputTransformerType("identity") is enums.InputTransformerType.IDENTITY
    assert enums.OutputTransformerType("identity") is enums.OutputTransformerType.IDENTITY
    assert pickle.loads(pickle.dumps(enums.BatchStatus.FAILED)) is enums.BatchStatus.FAILED


@pytest.mark.parametrize("cls, good, bad", [
    (enums.TruncateSide, "LEFT", "left"),
    (enums.TruncateSide, "RIGHT", "right"),
    (enums.AttachmentType, "audio", "Audio"),
])
def test_lookup_by_value_is_case_sensitive(cls, good, bad):
    assert cls(good) == good
    with pytest.raises(ValueError):
        cls(bad)


def test_constants_keep_their_types():
    c = constants
    assert c.INVOKER_DEFAULT_TIMEOUT == 30.0 and type(c.INVOKER_DEFAULT_TIMEOUT) is float
    assert c.UPLOAD_FILE_STATUS_CHECK_INTERVAL == 1.0 and type(c.UPLOAD_FILE_STATUS_CHECK_INTERVAL) is float
    assert c.REALTIME_SESSION_DEFAULT_TIMEOUT == 3600 and type(c.REALTIME_SESSION_DEFAULT_TIMEOUT) is int
    assert c.INVOKER_PROPAGATED_MAX_RETRIES == 0 and type(c.INVOKER_PROPAGATED_MAX_RETRIES) is int
    assert (c.BITS_PER_BYTE, c.BITS_PER_KBIT, c.SECONDS_TO_MILLISECONDS) == (8, 1000, 1000)
    assert c.DOCUMENT_MIME_TYPES == {"application", "text"} and "Application" not in c.DOCUMENT_MIME_TYPES
    assert len(c.GOOGLE_SCOPES) == 1 and c.GOOGLE_SCOPES[0].endswith("/auth/cloud-platform")
    assert c.OPENAI_DEFAULT_URL.endswith("/v1") and c.JINA_DEFAULT_URL.endswith("/v1")
    assert (c.AZURE_OPENAI_URL_SUFFIX, c.EMBEDDING_ENDPOINT, c.GRPC_ENABLE_RETRIES_KEY) == (
        "/openai/v1", "/embeddings", "grpc.enable_retries")
    assert isinstance(c.KEY_EXTRACTOR_REGEX, re.Pattern) and c.KEY_EXTRACTOR_REGEX.flags == re.UNICODE
    assert len(c.KEY_EXTRACTOR_REGEX.pattern) == 35
    assert len(c.__all__) == 15


@pytest.mark.parametrize("template, keys", [
    ("Hello {name}", ["name"]),
    ("{{name}}", []),
    ("{a} and {b}", ["a", "b"]),
    ("{x}{y}", ["x", "y"]),
    ("{}", [""]),
    ("{a}}", []),
    ("{{a}", []),
    ("{{{x}}}", []),
    ("{a:>10} {0}", ["a:>10", "0"]),
    ("{ spaced key }", [" spaced key "]),
    ("{a{b}", ["a{b"]),
    ("{a}} {b}", ["a}} {b"]),
    ("{line\nfeed}", []),
])
def test_key_extractor_regex(template, keys):
    assert constants.KEY_EXTRACTOR_REGEX.findall(template) == keys


def test_otel_provider_names():
    assert [k for k in vars(OTelProvider) if k.isupper()] == [
        "AZURE_OPENAI", "BEDROCK", "GOOGLE_GENAI", "GOOGLE_VERTEXAI", "XAI"]
    assert OTelProvider.__bases__ == (object,) and OTelProvider.XAI == "x_ai" and type(OTelProvider.XAI) is str
    assert OTEL_PROVIDER_MAPPING == {
        "azure-openai": "azure.ai.openai", "bedrock": "aws.bedrock", "openai-chat-completions": "openai", "xai": "x_ai"}
    assert all(type(k) is str and type(v) is str for k, v in OTEL_PROVIDER_MAPPING.items())

    def lookup(provider):
        return OTEL_PROVIDER_MAPPING.get(provider, provider)

    for provider in ModelProvider:
        assert lookup(provider) == lookup(provider.value)
    assert lookup(ModelProvider.ANTHROPIC) == "anthropic" and lookup(ModelProvider.GOOGLE) == "google"
