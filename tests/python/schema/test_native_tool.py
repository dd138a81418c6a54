"""Skills and native tools: constructors, dictionary forms and the MCP connector's token."""

import json

import pydantic
import pytest

from vorn_inference.schema.attachment_store import AttachmentStore
from vorn_inference.schema.credentials import OAuthCredentials
from vorn_inference.schema.enums import NativeToolType
from vorn_inference.schema.native_tool import Key, NativeTool
from vorn_inference.schema.skill import Skill


# --- skills ----------------------------------------------------------------------------------


def test_skill_record():
    skill = Skill(id="s1", provider="anthropic", skill_type="custom", unknown=1)
    assert (skill.name, skill.version, skill.metadata) == (None, None, {})
    assert list(skill.model_dump()) == ["id", "name", "provider", "skill_type", "version", "metadata"]
    skill.metadata["k"] = 1
    assert Skill(id="s2", provider="p", skill_type="t").metadata == {}
    with pytest.raises(pydantic.ValidationError):
        Skill(id="s", provider="p", name="n", version="1", metadata={})


# --- native tools ----------------------------------------------------------------------------


def test_key_constants():
    assert [Key.ALLOWED_TOOLS, Key.AUTH, Key.CONNECTOR_ID, Key.DATA_STORES, Key.EXTRA_PARAMS, Key.NAME, Key.SKILL_ID,
            Key.TYPE, Key.URL, Key.VERSION] == ["allowed_tools", "auth", "connector_id", "data_stores", "extra_params",
                                                "name", "skill_id", "type", "url", "version"]
    assert repr(Key.TYPE) == "'type'"


@pytest.mark.parametrize("ctor, kind", [("code_interpreter", NativeToolType.CODE_INTERPRETER),
                                        ("image_generation", NativeToolType.IMAGE_GENERATION),
                                        ("web_search", NativeToolType.WEB_SEARCH)])
def test_flat_constructors(ctor, kind):
    assert getattr(NativeTool, ctor)() == NativeTool(type=kind, kwargs={})
    tool = getattr(NativeTool, ctor)(size="1024", extra_params=1)
    assert tool.type is kind and tool.kwargs == {"size": "1024", "extra_params": 1}


def test_typed_constructors_nest_further_arguments():
    stores = [AttachmentStore(id="vs_1", provider="openai")]
    tool = NativeTool.data_store(stores, max_results=3)
    assert tool.kwargs == {"data_stores": stores, "extra_params": {"max_results": 3}}
    assert tool.kwargs["data_stores"] is stores
    assert NativeTool.data_store(["anything"]).kwargs["data_stores"] == ["anything"]
    server = NativeTool.mcp_server("https://mcp.example", "docs", extra_params={"a": 1})
    assert list(server.kwargs.items()) == [("url", "https://mcp.example"), ("name", "docs"), ("allowed_tools", None),
                                           ("extra_params", {"extra_params": {"a": 1}})]
    assert NativeTool.mcp_server(url="", name="", allowed_tools=["t"]).kwargs["allowed_tools"] == ["t"]


@pytest.mark.parametrize("stores", [[], None])
def test_data_store_needs_a_store(stores):
    with pytest.raises(ValueError, match="^The `data_store` native tool must have at least one data store.$"):
        NativeTool.data_store(stores)


def test_skill_tool():
    tool = NativeTool.skill(skill_id="pdf", type_="anthropic", beta=True)
    assert list(tool.kwargs.items()) == [("skill_id", "pdf"), ("type", "anthropic"), ("version", None),
                                         ("extra_params", {"beta": True})]
    record = Skill(id="s1", provider="anthropic", skill_type="custom", version="3")
    from_record = NativeTool.skill(record, skill_id="ignored", version="9")
    assert from_record.kwargs == {"skill_id": "s1", "type": "custom", "version": "3", "extra_params": {}}
    for kwargs in [dict(skill_id="pdf", type_=""), dict(type_="custom"), {}]:
        with pytest.raises(ValueError, match="^Either skill or both skill_id and type_ must be provided.$"):
            NativeTool.skill(**kwargs)


def test_constructors_build_the_calling_class():
    class Mine(NativeTool):
        pass

    assert type(Mine.web_search()) is Mine
    assert type(Mine.from_str_or_dict("skill")) is Mine
    assert type(Mine.mcp_connector("c", "n")) is Mine


def test_from_str_or_dict():
    assert NativeTool.from_str_or_dict("web_search") == NativeTool(type=NativeToolType.WEB_SEARCH)
    given = {"type": "mcp_server", "url": "u", "name": "n"}
    tool = NativeTool.from_str_or_dict(given)
    assert tool.type is NativeToolType.MCP_SERVER and tool.kwargs == {"url": "u", "name": "n"}
    assert given["type"] == "mcp_server"
    assert NativeTool.from_str_or_dict({"type": "data_store", "data_stores": []}).kwargs == {"data_stores": []}
    assert NativeTool.from_str_or_dict({"type": "skill", "skill_id": "pdf"}).kwargs == {"skill_id": "pdf"}


def test_from_str_or_dict_refusals():
    with pytest.raises(ValueError, match="^Missing the 'type' key in the native tool configuration.$"):
        NativeTool.from_str_or_dict({"url": "u"})
    with pytest.raises(ValueError) as info:
        NativeTool.from_str_or_dict("telepathy")
    assert not isinstance(info.value, pydantic.ValidationError)  # refused by the enum check, before any record


@pytest.mark.parametrize("kwargs", [dict(type="telepathy"), dict(kwargs={}), dict(type="skill", kwargs={1: 2})])
def test_direct_construction_is_validated(kwargs):
    with pytest.raises(pydantic.ValidationError):
        NativeTool(**kwargs)


def test_mcp_connector_token_is_hidden_from_printed_and_dumped_forms():
    token = "sk-live-abc123"
    tool = NativeTool.mcp_connector("connector_gmail", "mail", token, scope="read")
    assert list(tool.kwargs) == ["connector_id", "name", "auth", "extra_params"]
    assert tool.kwargs["extra_params"] == {"scope": "read"}
    for text in (repr(tool), str(tool), str(tool.model_dump()), repr(tool.kwargs),
                 json.dumps(tool.model_dump(mode="json")), json.dumps(tool.model_dump(), default=str)):
        assert token not in text
    # Request builders read the real value.
    assert tool.kwargs["auth"].get_secret_value() == token
    as_dict = NativeTool.from_str_or_dict({"type": "mcp_connector", "connector_id": "c", "name": "n", "auth": token})
    assert token not in repr(as_dict) and as_dict.kwargs["auth"].get_secret_value() == token
    again = NativeTool.model_validate(tool.model_dump())
    assert again.kwargs["auth"].get_secret_value() == token


def test_other_auth_kinds_are_stored_unchanged():
    credentials = OAuthCredentials(client_id="i", client_secret="s", refresh_token="r")

    async def token():
        return "t"

    assert NativeTool.mcp_connector("c", "n", credentials).kwargs["auth"] is credentials
    assert NativeTool.mcp_connector("c", "n", token).kwargs["auth"] is token
    assert NativeTool.mcp_connector("c", "n").kwargs["auth"] is None
    # Only a connector's auth is a token: other tools keep their settings as given.
    assert NativeTool.web_search(auth="plain").kwargs["auth"] == "plain"
