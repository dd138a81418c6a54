"""ClientConfig and the invoker configuration records."""

import pydantic
import pytest

from vorn_inference.client_management import ClientManager
from vorn_inference.schema.config import (
    AutoUploadConfig,
    ClientConfig,
    PromptSelectionConfig,
    ThinkingConfig,
    TruncationConfig,
)
from vorn_inference.schema.enums import ClientLifecycle, TruncateSide
from vorn_inference.schema.model_id import ModelProvider

OWNERSHIP = ("client_config with an injected `http_client` or `manager` requires lifecycle=ClientLifecycle.PERSISTENT; "
             "ephemeral ownership would close a client it does not own.")


def test_default_client_config_is_ephemeral_without_injections():
    config = ClientConfig()
    assert (config.lifecycle, config.http_client, config.manager) == (ClientLifecycle.EPHEMERAL, None, None)


@pytest.mark.parametrize("kwargs", [{"http_client": object()}, {"manager": ClientManager()},
                                    {"lifecycle": "ephemeral", "http_client": object(), "manager": ClientManager()}])
def test_ephemeral_ownership_of_injected_clients_is_refused(kwargs):
    with pytest.raises(pydantic.ValidationError, match=r"client_config with an injected") as info:
        ClientConfig(**kwargs)
    assert OWNERSHIP in str(info.value)


def test_persistent_config_accepts_any_combination():
    transport, manager = object(), ClientManager()
    config = ClientConfig(lifecycle="persistent", http_client=transport, manager=manager)
    assert config.lifecycle is ClientLifecycle.PERSISTENT
    assert config.http_client is transport and config.manager is manager


@pytest.mark.parametrize("kwargs", [{"timeout": 5}, {"lifecycle": "forever"},
                                    {"lifecycle": "persistent", "manager": "not a manager"}])
def test_invalid_fields_fail_validation(kwargs):
    with pytest.raises(pydantic.ValidationError):
        ClientConfig(**kwargs)


def test_client_configs_compare_and_hash_by_identity():
    a, b = ClientConfig(), ClientConfig()
    assert a == a and a != b and hash(a) != hash(b)
    assert len({a, b, a}) == 2
    assert a != {"lifecycle": "ephemeral", "http_client": None, "manager": None}


def test_model_validate_keeps_a_record_and_builds_one_per_dictionary():
    config = ClientConfig(lifecycle="persistent")
    assert ClientConfig.model_validate(config) is config
    one = ClientConfig.model_validate({"lifecycle": "persistent"})
    two = ClientConfig.model_validate({"lifecycle": "persistent"})
    assert one is not two and one != two


def test_client_config_is_frozen():
    config = ClientConfig()
    with pytest.raises(pydantic.ValidationError):
        config.lifecycle = ClientLifecycle.PERSISTENT
    assert config.lifecycle is ClientLifecycle.EPHEMERAL


def test_thinking_config_defaults_and_keys():
    a, b = ThinkingConfig(), ThinkingConfig()
    assert (a.enabled, a.effort, a.kwargs) == (True, None, {})
    assert a.kwargs is not b.kwargs
    assert ThinkingConfig(effort=" ").effort == " "
    with pytest.raises(pydantic.ValidationError):
        ThinkingConfig.model_validate({"enabled": True, "budget": 10})
    with pytest.raises(pydantic.ValidationError):
        ThinkingConfig(effort="")


@pytest.mark.parametrize("record", [TruncationConfig, AutoUploadConfig, PromptSelectionConfig])
def test_other_records_drop_unknown_keys(record):
    data = {"max_length": 3} if record is TruncationConfig else {}
    built = record.model_validate({**data, "unknown": 1})
    assert "unknown" not in built.model_dump() and not hasattr(built, "unknown")


def test_auto_upload_bounds():
    config = AutoUploadConfig()
    assert (config.enabled, config.max_concurrency) == (True, 8)
    with pytest.raises(pydantic.ValidationError):
        AutoUploadConfig(max_concurrency=0)


def test_truncation_config_bounds_and_sides():
    with pytest.raises(pydantic.ValidationError):
        TruncationConfig()
    with pytest.raises(pydantic.ValidationError):
        TruncationConfig(max_length=0)
    assert TruncationConfig(max_length=5).truncate_side is TruncateSide.RIGHT
    assert TruncationConfig(max_length=5, truncate_side=None).truncate_side is None
    assert TruncationConfig(max_length=5, truncate_side="LEFT").truncate_side is TruncateSide.LEFT
    with pytest.raises(pydantic.ValidationError):
        TruncationConfig(max_length=5, truncate_side="left")


def test_records_are_mutable_and_not_revalidated():
    config = TruncationConfig(max_length=5)
    config.max_length = 0
    assert config.max_length == 0
    assert TruncationConfig.model_validate(config) is config


def test_prompt_selection_names_and_providers():
    config = PromptSelectionConfig(
        model_id_prompt_names={"openai/gpt-4o": "  chat  "},
        provider_prompt_names={"openai": "plain"},
        default_prompt_name=" fallback",
    )
    assert config.model_id_prompt_names == {"openai/gpt-4o": "chat"}
    assert config.provider_prompt_names == {ModelProvider.OPENAI: "plain"}
    assert config.default_prompt_name == "fallback"
    assert PromptSelectionConfig().provider_prompt_names is not PromptSelectionConfig().provider_prompt_names
    with pytest.raises(pydantic.ValidationError):
        PromptSelectionConfig(default_prompt_name="   ")
    with pytest.raises(pydantic.ValidationError):
        PromptSelectionConfig(provider_prompt_names={"nobody": "x"})
