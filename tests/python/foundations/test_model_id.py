"""Model providers and model ids: parsing, printing back and the checks that refuse bad ids."""

import pickle

import pydantic
import pytest

from vorn_inference.schema.model_id import (
    PATH_SEPARATOR,
    PROVIDER_SEPARATOR,
    PROVIDERS_OPTIONAL_PATH,
    PROVIDERS_SUPPORT_PATH,
    URL_NAME_REGEX_PATTERN,
    ModelId,
    ModelProvider,
)

P = ModelProvider


def test_providers_are_listed_in_table_order_with_derived_values():
    names = [m.name for m in ModelProvider]
    assert len(names) == 29
    assert names[names.index("OPENAI") : names.index("OPENAI") + 3] == ["OPENAI", "PORTKEY", "OPENAI_CHAT_COMPLETIONS"]
    assert names[names.index("TWELVELABS") : names.index("TWELVELABS") + 3] == ["TWELVELABS", "ZARAZIDO", "VLLM"]
    assert names[-1] == "ZAI"
    for m in ModelProvider:
        assert m.value == m.name.lower().replace("_", "-")
    assert ModelProvider("sea-lion") is P.SEA_LION
    with pytest.raises(ValueError):
        ModelProvider("OpenAI")


def test_module_constants():
    assert (PROVIDER_SEPARATOR, PATH_SEPARATOR) == ("/", ":")
    assert URL_NAME_REGEX_PATTERN == r"^(https?://[^:\s/]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$"
    assert PROVIDERS_OPTIONAL_PATH == {P.COHERE, P.JINA, P.OPENAI, P.OPENAI_CHAT_COMPLETIONS, P.SNOWFLAKE, P.VLLM}
    assert PROVIDERS_SUPPORT_PATH == PROVIDERS_OPTIONAL_PATH | {P.AZURE_OPENAI, P.LANGCHAIN}
    assert P.DATASAUR not in PROVIDERS_SUPPORT_PATH


@pytest.mark.parametrize(
    "text, provider, name, path",
    [
        ("anthropic/claude-sonnet-4-20250514", P.ANTHROPIC, "claude-sonnet-4-20250514", None),
        ("huggingface/sentence-transformers/all-MiniLM-L6-v2", P.HUGGINGFACE, "sentence-transformers/all-MiniLM-L6-v2", None),
        ("litellm/openai/gpt-4o-mini", P.LITELLM, "openai/gpt-4o-mini", None),
        ("bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", P.BEDROCK, "us.anthropic.claude-sonnet-4-20250514-v1:0", None),
        ("langchain/langchain_openai.ChatOpenAI:gpt-4o-mini", P.LANGCHAIN, "gpt-4o-mini", "langchain_openai.ChatOpenAI"),
        ("langchain/a.B:c:d", P.LANGCHAIN, "c:d", "a.B"),
        ("langchain/:", P.LANGCHAIN, "", ""),
        ("openai/gpt-5-nano", P.OPENAI, "gpt-5-nano", None),
        ("openai/ft:gpt-4o:org", P.OPENAI, "ft:gpt-4o:org", None),
        ("openai/HTTPS://host/v1:m", P.OPENAI, "HTTPS://host/v1:m", None),
        ("openai/https://host/v1", P.OPENAI, "https://host/v1", None),
        ("vllm/http://localhost:8000/v1:Qwen/Qwen3-8B", P.VLLM, "Qwen/Qwen3-8B", "http://localhost:8000/v1"),
        ("openai/https://host/v1:a:b/c", P.OPENAI, "a:b/c", "https://host/v1"),
        ("openai/https://host:4o-mini", P.OPENAI, "4o-mini", "https://host"),
        ("azure-openai/https://res.openai.azure.com/openai/v1:my-deploy", P.AZURE_OPENAI, "my-deploy",
         "https://res.openai.azure.com/openai/v1"),
        ("datasaur/https://deploy.example/api/x", P.DATASAUR, None, "https://deploy.example/api/x"),
        ("datasaur/", P.DATASAUR, None, ""),
        ("groq/", P.GROQ, "", None),
        ("cohere/", P.COHERE, "", None),
    ],
)
def test_from_string_reads_each_provider_form(text, provider, name, path):
    mid = ModelId.from_string(text)
    assert (mid.provider, mid.name, mid.path) == (provider, name, path)
    assert type(mid.provider) is ModelProvider
    # Every id prints back to a text that parses into an equal id.
    assert ModelId.from_string(mid.to_string()) == mid


def test_printed_forms():
    mid = ModelId.from_string("azure-openai/https://res.openai.azure.com/openai/v1:dep")
    assert mid.to_string() == "azure-openai/https://res.openai.azure.com/openai/v1:dep"
    assert mid.to_log_string() == "azure-openai/dep"
    datasaur = ModelId.from_string("datasaur/https://d.example/x")
    assert (datasaur.to_string(), datasaur.to_log_string()) == ("datasaur/https://d.example/x", "datasaur")
    empty = ModelId.from_string("groq/")
    assert (empty.to_string(), empty.to_log_string()) == ("groq/", "groq")
    # An empty path keeps its separator so the id still parses back.
    assert ModelId(provider="langchain", path="", name="m").to_string() == "langchain/:m"
    assert ModelId(provider="langchain", path="a.B", name="").to_string() == "langchain/a.B:"


def test_a_trailing_line_feed_belongs_to_no_group():
    mid = ModelId.from_string("openai/https://host/v1:gpt\n")
    assert (mid.path, mid.name) == ("https://host/v1", "gpt")


@pytest.mark.parametrize(
    "text, message",
    [
        ("gpt-4o", "Invalid format: 'gpt-4o'. Expected 'provider/model-name'."),
        ("azure-openai/my-deploy", "Invalid format: 'my-deploy'. Expected 'base-url:name'."),
        ("azure-openai/", "Invalid format: ''. Expected 'base-url:name'."),
        ("langchain/langchain_openai.ChatOpenAI", "Invalid format: 'langchain_openai.ChatOpenAI'. Expected 'path:name'."),
        # A base URL with a port and no name is refused rather than split at the port.
        ("vllm/http://localhost:8000/v1", "Invalid format: 'http://localhost:8000/v1'. Expected 'base-url:name'."),
        ("openai/http://localhost:8000", "Invalid format: 'http://localhost:8000'. Expected 'base-url:name'."),
        ("azure-openai/https://h:443/", "Invalid format: 'https://h:443/'. Expected 'base-url:name'."),
    ],
)
def test_malformed_ids(text, message):
    with pytest.raises(ValueError) as info:
        ModelId.from_string(text)
    assert str(info.value) == message
    if "provider/model-name" in message:
        assert info.value.__cause__ is None
    else:
        assert isinstance(info.value.__cause__, Exception)


@pytest.mark.parametrize("text", ["OpenAI/gpt-4o", " openai/gpt-4o", "nope/x", "/x"])
def test_unknown_provider_texts_fail(text):
    with pytest.raises(ValueError):
        ModelId.from_string(text)


def test_validation_map():
    allowed = {"gpt-4o", "o3"}
    assert ModelId.from_string("openai/o3", {P.OPENAI: allowed}).name == "o3"
    assert ModelId.from_string("groq/anything", {"openai": allowed}).name == "anything"
    with pytest.raises(ValueError) as info:
        ModelId.from_string("openai/gpt-5", {"openai": {"gpt-4o"}})
    assert str(info.value) == "Invalid 'openai' model: 'gpt-5'. Valid model names: {'gpt-4o'}."
    with pytest.raises(ValueError, match=r"Valid model names: \{\}\.$"):
        ModelId.from_string("openai/gpt-5", {"openai": set()})
    with pytest.raises(ValueError, match=r"^Invalid 'datasaur' model: None\. "):
        ModelId.from_string("datasaur/https://d.example", {"datasaur": {"x"}})
    # A key that is no provider fails before the id is read.
    with pytest.raises(ValueError):
        ModelId.from_string("no slash", {"not-a-provider": {"x"}})


def test_record_validation_equality_and_pickle():
    mid = ModelId(provider="openai", name="gpt-4o")
    assert mid.provider is P.OPENAI and mid.path is None
    assert mid == ModelId(provider=P.OPENAI, name="gpt-4o")
    assert mid != ModelId(provider=P.OPENAI, name="gpt-4o", path="https://x")
    assert pickle.loads(pickle.dumps(mid)) == mid
    assert pickle.loads(pickle.dumps(P.VLLM)) is P.VLLM
    with pytest.raises(pydantic.ValidationError):
        ModelId(provider="OPENAI")
    with pytest.raises(ValueError):
        ModelId(name="x")
