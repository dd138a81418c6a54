"""Code execution results, MCP calls and activities."""

import pydantic
import pytest

from vorn_inference.schema.activity import Activity
from vorn_inference.schema.code_exec_result import CodeExecResult
from vorn_inference.schema.enums import ActivityType
from vorn_inference.schema.mcp import MCPCall


def test_defaults_and_text_forms():
    assert repr(CodeExecResult()) == "CodeExecResult(id='', code='', output=[])"
    assert str(CodeExecResult()) == "id='' code='' output=[]"
    assert repr(MCPCall()) == "MCPCall(id='', server_name='', tool_name='', args={}, output=None)"
    assert repr(Activity(type="mcp_call", server_name="s")) == "Activity(type='mcp_call', server_name='s')"
    assert str(Activity(type="t", n=1)) == "type='t' n=1"


def test_default_containers_are_per_record():
    first, second = CodeExecResult(), CodeExecResult()
    first.output.append("log")
    assert second.output == []
    a, b = MCPCall(), MCPCall()
    a.args["k"] = 1
    assert b.args == {} and b.output is None


def test_code_output_keeps_order_and_attachments(attachment):
    result = CodeExecResult(id="x", code="print(1)", output=["1\n", attachment])
    assert result.output[0] == "1\n" and result.output[1] is attachment
    from_map = CodeExecResult(output=[attachment.model_dump()])
    assert type(from_map.output[0]).__name__ == "Attachment" and from_map.output[0].data == attachment.data
    dumped = result.model_dump()
    assert dumped["output"][1] == attachment.model_dump()
    dumped["output"].append("later")
    assert len(result.output) == 2


@pytest.mark.parametrize("build", [
    lambda: CodeExecResult(output=[1]),
    lambda: CodeExecResult(code=None),
    lambda: MCPCall(output=3),
    lambda: MCPCall(args={1: "x"}),
    lambda: MCPCall(server_name=None),
    lambda: Activity(type=5),
])
def test_wrong_kinds_are_refused(build):
    with pytest.raises(pydantic.ValidationError):
        build()


def test_mcp_call_drops_unknown_keys_and_refuses_new_attributes():
    call = MCPCall(id="m", server_name="s", tool_name="t", args={"a": 1}, output="o", extra=1)
    assert call.model_dump() == {"id": "m", "server_name": "s", "tool_name": "t", "args": {"a": 1}, "output": "o"}
    with pytest.raises(ValueError):
        call.extra = 1
    with pytest.raises(ValueError):
        CodeExecResult().extra = 1


def test_activity_extra_fields():
    assert Activity().model_dump() == {"type": ""}
    tools = [{"name": "n", "description": "d"}]
    activity = Activity(server_name="s", tool_name="t", args={"q": 1}, type="mcp_call", tools=tools)
    assert list(activity.model_dump()) == ["type", "server_name", "tool_name", "args", "tools"]
    assert activity.tools is tools  # extra values are held unvalidated, as given
    assert Activity(server_name="s").type == ""
    assert Activity(type=ActivityType.MCP_CALL) == Activity(type="mcp_call")
    assert Activity(type="x", count=3).count == 3
    activity.later = "added"
    assert list(activity.model_dump())[-1] == "later"
    assert Activity.model_validate({"type": "search", "query": "q"}).query == "q"


def test_records_complete_in_place():
    result = CodeExecResult(id="run", code="x")
    result.id = ""
    result.output.append("done")
    assert result == CodeExecResult(id="", code="x", output=["done"])
    assert result != MCPCall()
