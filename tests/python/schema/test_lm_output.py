"""LM output: items, accessors, kind-checked builders and the text forms."""

import pydantic
import pytest

from vorn_core.schema import Chunk
from vorn_core.utils import get_value_repr
from vorn_inference.schema.code_exec_result import CodeExecResult
from vorn_inference.schema.enums import LMOutputType
from vorn_inference.schema.lm_output import LMOutput, LMOutputItem
from vorn_inference.schema.mcp import MCPCall
from vorn_inference.schema.thinking import Thinking
from vorn_inference.schema.token_usage import TokenUsage
from vorn_inference.schema.tool_call import ToolCall

LISTS = ["texts", "structured_outputs", "attachments", "tool_calls", "thinkings", "citations", "code_exec_results",
         "mcp_calls"]


class Answer(pydantic.BaseModel):
    value: int


def test_new_output():
    output = LMOutput()
    assert (output.outputs, output.token_usage, output.duration, output.finish_details, output.metadata) == \
        ([], None, None, {}, {})
    assert output.text == "" and output.structured_output is None
    assert all(getattr(output, name) == [] for name in LISTS)
    assert repr(output) == str(output) == "LMOutput()"
    other = LMOutput()
    assert other.outputs is not output.outputs and other.metadata is not output.metadata
    assert other.finish_details is not output.finish_details
    assert list(output.model_dump()) == ["outputs", "token_usage", "duration", "finish_details", "metadata"]


def test_builders_chain_and_keep_order(attachment):
    output = LMOutput()
    call = ToolCall(id="c1", name="f", args={})
    assert output.add_text("a") is output
    assert output.add_tool_call(call).add_text(["b", "c"]).add_attachment(attachment) is output
    assert output.texts == ["a", "b", "c"] and output.text == "a"
    assert [item.type for item in output.outputs] == ["text", "tool_call", "text", "text", "attachment"]
    assert output.tool_calls[0] is call and output.attachments[0] is attachment
    assert output.add_thinking([]) is output and len(output.outputs) == 5


def test_every_builder_and_accessor(attachment):
    thinking, chunk = Thinking(thinking="hm"), Chunk(content="c")
    code, mcp = CodeExecResult(code="x"), MCPCall(tool_name="t")
    answer = Answer(value=1)
    output = (LMOutput().add_structured([{"a": 1}, answer]).add_thinking(thinking).add_citation([chunk])
              .add_code_exec_result(code).add_mcp_call(mcp))
    assert output.structured_output == {"a": 1}
    assert output.structured_outputs[1] is answer
    assert output.thinkings[0] is thinking and output.citations[0] is chunk
    assert output.code_exec_results[0] is code and output.mcp_calls[0] is mcp
    assert [item.type for item in output.outputs] == [
        "structured", "structured", "thinking", "citation", "code_exec_result", "mcp_call"]


def test_payloads_keep_identity_and_class(url_attachment):
    output = LMOutput().add_attachment(url_attachment)
    assert output.attachments[0] is url_attachment
    assert type(output.outputs[0].output).__name__ == "URLAttachment"
    data = {"k": [1]}
    output.add_structured(data)
    assert output.structured_output == data


def test_a_map_given_to_add_tool_call_becomes_a_tool_call():
    output = LMOutput().add_tool_call([{"id": "c1", "name": "f", "args": {"x": 1}}, ToolCall(id="c2", name="g", args={})])
    assert output.tool_calls == [ToolCall(id="c1", name="f", args={"x": 1}), ToolCall(id="c2", name="g", args={})]
    assert all(type(call) is ToolCall for call in output.tool_calls)


@pytest.mark.parametrize("builder, payload", [
    ("add_tool_call", {"id": "c1"}),
    ("add_tool_call", "text"),
    ("add_text", 3),
    ("add_text", ("a", "b")),
    ("add_attachment", "file.png"),
    ("add_thinking", ToolCall(id="c", name="f", args={})),
    ("add_citation", {"content": 3}),
    ("add_code_exec_result", {"output": [1]}),
    ("add_mcp_call", None),
    ("add_structured", ["ok", 1][1:]),
    ("add_structured", ({"a": 1},)),
])
def test_builders_refuse_payloads_of_another_kind(builder, payload):
    output = LMOutput().add_text("kept")
    with pytest.raises(pydantic.ValidationError):
        getattr(output, builder)(payload)
    assert output.texts == ["kept"] and len(output.outputs) == 1


def test_a_failing_element_adds_nothing():
    output = LMOutput()
    with pytest.raises(pydantic.ValidationError):
        output.add_structured([{"a": 1}, 2])
    with pytest.raises(pydantic.ValidationError):
        output.add_text(["a", None])
    assert output.outputs == []


def test_maps_are_validated_into_their_kind():
    output = LMOutput().add_thinking({"thinking": "hm"}).add_citation({"id": "1", "content": "c"})
    output.add_mcp_call({"tool_name": "t"}).add_code_exec_result({"code": "x"})
    assert output.thinkings == [Thinking(thinking="hm")]
    assert type(output.citations[0]) is Chunk and output.citations[0].content == "c"
    assert output.mcp_calls == [MCPCall(tool_name="t")] and output.code_exec_results == [CodeExecResult(code="x")]
    assert output.add_structured([[("a", 1)], {"b": 2}][1]).structured_output == {"b": 2}


def test_add_output_is_the_one_hook_and_extends_in_place():
    seen = []

    class Traced(LMOutput):
        def _add_output(self, type_, output):
            seen.append((type_, output))
            return super()._add_output(type_, output)

    traced = Traced()
    items = traced.outputs
    call = ToolCall(id="c1", name="f", args={})
    traced.add_text(["a", "b"]).add_tool_call(call)
    assert seen == [(LMOutputType.TEXT, ["a", "b"]), (LMOutputType.TOOL_CALL, call)]
    assert seen[1][1] is call
    assert traced.outputs is items and len(items) == 3
    assert type(traced.outputs[0].type) is str


def test_add_output_directly():
    output = LMOutput()
    assert output._add_output(LMOutputType.STRUCTURED, {"a": 1}) is output
    with pytest.raises(pydantic.ValidationError):
        output._add_output(LMOutputType.TEXT, {1, 2})
    with pytest.raises(AttributeError):
        output._add_output("text", "x")
    assert len(output.outputs) == 1


def test_selection_by_type_string():
    output = LMOutput(outputs=[LMOutputItem(type=LMOutputType.TEXT, output="a"), LMOutputItem(type="text", output="b"),
                               LMOutputItem(type="custom", output="c")])
    assert output.texts == ["a", "b"]
    assert "custom" in repr(output)


def test_accessor_lists_are_new_but_payloads_are_shared():
    output = LMOutput().add_text("a").add_code_exec_result(CodeExecResult())
    output.texts.append("b")
    assert output.texts == ["a"]
    output.code_exec_results[0].output.append("log")
    assert output.code_exec_results[0].output == ["log"]


def test_item_text_forms():
    item = LMOutputItem(type="text", output="Hello")
    assert repr(item) == str(item) == "LMOutputItem(type='text', output='Hello')"

    class Special(LMOutputItem):
        pass

    assert repr(Special(type="text", output="x")) == "Special(type='text', output='x')"

    class Loud(LMOutputItem):
        def __repr__(self):
            return "LOUD"

    assert str(Loud(type="text", output="x")) == "LOUD"


def test_output_text_form_golden():
    usage = TokenUsage.from_token_details(10, 4, 3, 0, 1)
    output = LMOutput(duration=1.5, token_usage=usage).add_text("Hello").add_thinking(Thinking(thinking="it's"))
    assert repr(output) == (
        "LMOutput(\n"
        "    outputs=[\n"
        "        LMOutputItem(type='text', output='Hello'),\n"
        "        LMOutputItem(type='thinking', output=Thinking(id='', thinking=\"it's\", type='', data=''))\n"
        "    ],\n"
        "    token_usage=TokenUsage(input_tokens=10, output_tokens=4, input_token_details=InputTokenDetails("
        "cache_write_tokens=0, cached_tokens=3, uncached_tokens=7), output_token_details=OutputTokenDetails("
        "thinking_tokens=1, response_tokens=3)),\n"
        "    duration=1.5\n"
        ")")
    assert str(output) == repr(output)


def test_output_text_form_pieces():
    assert repr(LMOutput(duration=0.0, finish_details={})) == "LMOutput()"
    assert repr(LMOutput(token_usage=TokenUsage())) == (
        "LMOutput(\n    token_usage=TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, "
        "output_token_details=None)\n)")
    metadata = {"status": "x" * 80, "n": 1}
    assert repr(LMOutput(metadata=metadata)) == f"LMOutput(\n    metadata={get_value_repr(metadata)}\n)"
    assert repr(LMOutput(finish_details={"reason": "stop"}, duration=2)) == \
        "LMOutput(\n    duration=2.0,\n    finish_details={'reason': 'stop'}\n)"
    call = ToolCall(id="c1", name="f", args={"a": "b\n"}, data=b"\x01")
    assert repr(LMOutput().add_tool_call(call)) == (
        "LMOutput(\n    outputs=[\n        LMOutputItem(type='tool_call', output=ToolCall(id='c1', name='f', "
        "args={'a': 'b\\n'}, data=b'\\x01'))\n    ]\n)")


def test_derived_output_prints_lm_output_and_str_follows_repr():
    class Mine(LMOutput):
        pass

    assert repr(Mine().add_text("x")).startswith("LMOutput(\n")

    class Short(LMOutput):
        def __repr__(self):
            return "short"

    assert str(Short()) == "short"


def test_fields_change_in_place_without_validation():
    output = LMOutput().add_text("a")
    output.outputs[0].output = "b"
    output.duration = "soon"
    assert output.text == "b" and output.duration == "soon"
