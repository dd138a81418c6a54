"""Message contents, messages, LM input and the shared type aliases."""

import typing

import pydantic
import pytest

from vorn_core.schema import Tool
from vorn_inference.schema.enums import MessageRole
from vorn_inference.schema.lm_input import LMInput
from vorn_inference.schema.message import Message
from vorn_inference.schema.native_tool import NativeTool
from vorn_inference.schema.thinking import Thinking
from vorn_inference.schema.tool_call import ToolCall
from vorn_inference.schema.tool_result import ToolResult
from vorn_inference.schema import type_alias
from vorn_inference.schema.type_alias import DMValue, EMContent, LMTool, MessageContent, ResponseSchema, Vector


# --- contents ---------------------------------------------------------------------------------


def test_content_records_defaults_and_forms():
    assert Thinking().model_dump() == {"id": "", "thinking": "", "type": "", "data": ""}
    call = ToolCall(id="c1", name="f", args={})
    assert call.data is None
    assert repr(call) == "ToolCall(id='c1', name='f', args={}, data=None)"
    assert str(call) == "id='c1' name='f' args={} data=None"
    signed = ToolCall(id="c1", name="f", args={"q": [1, 2]}, data=b"\x00sig")
    assert signed.model_dump() == {"id": "c1", "name": "f", "args": {"q": [1, 2]}, "data": b"\x00sig"}
    result = ToolResult(id="c1", output="42", extra="dropped")
    assert result.model_dump() == {"id": "c1", "output": "42"}
    assert not hasattr(result, "extra")


@pytest.mark.parametrize("build", [
    lambda: ToolResult(id="c1"),
    lambda: ToolResult(id="c1", output=42),
    lambda: ToolResult(id="c1", output={"a": 1}),
    lambda: ToolCall(id="c1", name="f"),
    lambda: ToolCall(id="c1", name="f", args={1: "x"}),
    lambda: ToolCall(id=1, name="f", args={}),
])
def test_content_records_refuse_wrong_kinds(build):
    with pytest.raises(pydantic.ValidationError):
        build()


def test_content_records_are_mutable_without_revalidation():
    call = ToolCall(id="c1", name="f", args={})
    call.args = "repaired later"
    assert call.args == "repaired later"


# --- messages ---------------------------------------------------------------------------------


def test_factories_wrap_one_content_and_keep_lists(attachment):
    user = Message.user("Hi")
    assert (user.role, user.contents, user.metadata) == (MessageRole.USER, ["Hi"], {})
    assert Message.user(["a", "b"]).contents == ["a", "b"]
    call = ToolCall(id="c1", name="f", args={})
    assert Message.assistant(call).contents == [call]
    assert Message.assistant(call).contents[0] is call
    assert Message.user(("a", attachment)).contents == ["a", attachment]
    assert Message.user([]).contents == []
    system = Message.system(["one", "two"])
    assert system.role is MessageRole.SYSTEM and system.contents == ["one", "two"]


@pytest.mark.parametrize("contents", [None, 3, {"text": "hi"}])
def test_factories_leave_refusal_to_the_record(contents):
    with pytest.raises(pydantic.ValidationError):
        Message.user(contents)


def test_direct_construction_validates():
    assert Message(role="user", contents=["x"]).role is MessageRole.USER
    for bad in [dict(role="USER", contents=["x"]), dict(role="user", contents="x"),
                dict(role="user", contents=[1]), dict(role="user", contents=[None]),
                dict(role="user", contents=[Message.user("x")]), dict(role="user", contents=["x"], metadata=[])]:
        with pytest.raises(pydantic.ValidationError):
            Message(**bad)


def test_metadata_maps_are_never_shared():
    given = {}
    first, second = Message.user("a", given), Message.user("b")
    first.metadata["k"] = 1
    assert second.metadata == {} and given == {}
    assert Message.user("a", {"k": 1}).metadata == {"k": 1}
    assert Message(role="user", contents=[]).metadata is not Message(role="user", contents=[]).metadata


def test_contents_keep_their_class_and_identity(url_attachment, attachment):
    thinking = Thinking(thinking="hm")
    message = Message.user([url_attachment, attachment, thinking, ToolResult(id="c1", output="ok")])
    assert type(message.contents[0]).__name__ == "URLAttachment"
    assert message.contents[0] is url_attachment
    assert message.contents[1] is attachment and message.contents[2] is thinking


def test_factories_build_derived_classes_and_route_through_create_message():
    calls = []

    class Tagged(Message):
        @classmethod
        def _create_message(cls, role, contents, metadata=None):
            calls.append((role, contents, metadata))
            return super()._create_message(role, contents, metadata)

    message = Tagged.assistant("x", {"a": 1})
    assert type(message) is Tagged
    assert calls == [(MessageRole.ASSISTANT, "x", {"a": 1})]


def test_copy_and_dump(attachment):
    call = ToolCall(id="c1", name="f", args={})
    message = Message.user(["hi", call])
    copy = message.model_copy(update={"contents": ["other"]})
    assert message.contents == ["hi", call] and copy.contents == ["other"]
    dumped = message.model_dump()
    assert list(dumped) == ["role", "contents", "metadata"]
    assert dumped["contents"] == ["hi", {"id": "c1", "name": "f", "args": {}, "data": None}]


def test_a_dumped_message_validates_back(attachment):
    message = Message.assistant(["t", ToolCall(id="c1", name="f", args={"a": 1}), ToolResult(id="c1", output="o"),
                                 Thinking(thinking="hm", type="thinking")])
    again = Message.model_validate(message.model_dump())
    assert again == message


# --- LM input and aliases ---------------------------------------------------------------------


def test_lm_input_forms():
    adapter = pydantic.TypeAdapter(LMInput)
    conversation = [Message.user("hi")]
    assert adapter.validate_python(conversation) == conversation
    assert adapter.validate_python(["a", ToolResult(id="1", output="x")])[1] == ToolResult(id="1", output="x")
    assert adapter.validate_python("hello") == "hello"
    with pytest.raises(pydantic.ValidationError):
        adapter.validate_python(3)


def test_alias_members():
    assert typing.get_args(MessageContent)[0] is str
    assert typing.get_args(LMTool)[:2] == (Tool, NativeTool)
    assert [n for n in type_alias.__all__] == ["LMTool", "ResponseSchema", "MessageContent", "EMContent", "Vector",
                                              "DMValue"]
    tools = pydantic.TypeAdapter(list[LMTool]).validate_python(["web_search", {"type": "mcp_server"}])
    assert tools == ["web_search", {"type": "mcp_server"}]
    assert pydantic.TypeAdapter(Vector).validate_python([1, 2.5]) == [1.0, 2.5]


def test_response_schema_is_a_record_type_not_an_instance():
    class Answer(pydantic.BaseModel):
        x: int

    adapter = pydantic.TypeAdapter(ResponseSchema)
    assert adapter.validate_python(Answer) is Answer
    assert adapter.validate_python({"type": "object"}) == {"type": "object"}
    with pytest.raises(pydantic.ValidationError):
        adapter.validate_python(Answer(x=1))


def test_em_content_tuples(attachment, url_attachment):
    adapter = pydantic.TypeAdapter(EMContent)
    mixed = adapter.validate_python(("text", attachment))
    assert mixed == ("text", attachment) and mixed[1] is attachment
    assert adapter.validate_python(()) == ()
    assert adapter.validate_python(url_attachment) is url_attachment
    with pytest.raises(pydantic.ValidationError):
        adapter.validate_python(("text", 3))


def test_dm_value_keeps_kinds_and_nests():
    class State(pydantic.BaseModel):
        value: DMValue

    assert DMValue.__name__ == "DMValue"
    value = State(value={"a": [True, 1, 1.0, {"b": [None, "x", {"c": [[]]}]}]}).value
    flag, one, real = value["a"][:3]
    assert (type(flag), type(one), type(real)) == (bool, int, float)
    assert value["a"][3] == {"b": [None, "x", {"c": [[]]}]}
    with pytest.raises(pydantic.ValidationError):
        State(value={1: "x"})
