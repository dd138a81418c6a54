"""The stream buffer and its block kinds."""

import pydantic
import pytest

from vorn_core.schema import Chunk
from vorn_inference.schema.stream_buffer import StreamBuffer, StreamBufferType


def test_kinds_are_plain_strings():
    assert [StreamBufferType.CITATION, StreamBufferType.TEXT, StreamBufferType.THINKING, StreamBufferType.TOOL_CALL] \
        == ["citation", "text", "thinking", "tool_call"]
    assert type(StreamBufferType.TEXT) is str and StreamBufferType.__bases__ == (object,)


def test_defaults_are_fresh_per_buffer():
    first, second = StreamBuffer(), StreamBuffer()
    assert (first.id, first.type, first.text, first.thinking, first.tool_call, first.citations) == \
        ("", "", "", "", {}, [])
    first.tool_call["id"] = "0"
    first.citations.append(Chunk(content="c"))
    assert second.tool_call == {} and second.citations == []
    assert list(StreamBuffer().model_dump()) == ["id", "type", "text", "thinking", "tool_call", "citations"]


def test_assignments_are_stored_as_given():
    buffer = StreamBuffer(type="anything", ignored=1)
    assert not hasattr(buffer, "ignored")
    buffer.type = StreamBufferType.CITATION
    assert buffer.type == "citation"
    call = {"id": "0", "function": {"name": "f", "arguments": "{"}}
    buffer.tool_call = call
    buffer.tool_call["function"]["arguments"] += "}"
    assert call["function"]["arguments"] == "{}" and buffer.tool_call is call
    held, cites = buffer.tool_call, buffer.citations
    buffer.tool_call.clear()
    buffer.citations.clear()
    assert buffer.tool_call is held and buffer.citations is cites
    buffer.text = 3
    assert buffer.text == 3


@pytest.mark.parametrize("kwargs", [dict(id=1), dict(text=None), dict(tool_call=[]), dict(citations=["c"])])
def test_construction_is_validated(kwargs):
    with pytest.raises(pydantic.ValidationError):
        StreamBuffer(**kwargs)
