"""Streaming events: block factories, activity events and the type sets."""

import typing

import pydantic
import pytest

from vorn_core.constants import EventType
from vorn_core.schema import Event
from vorn_inference.schema import events
from vorn_inference.schema.activity import Activity
from vorn_inference.schema.events import (ActivityEvent, BlockBasedEvent, CodeEvent, ResponseEvent, ThinkingEvent)

FIELDS = ["id", "value", "level", "type", "timestamp", "metadata"]


def test_module_order_and_type_sets():
    assert events.__all__ == ["CodeEventType", "ResponseEventType", "ThinkingEventType", "ActivityEvent",
                              "BlockBasedEvent", "CodeEvent", "ResponseEvent", "ThinkingEvent"]
    assert typing.get_args(events.ResponseEventType) == ("response", "response_start", "response_end")
    assert typing.get_args(events.ThinkingEventType) == ("thinking", "thinking_start", "thinking_end")
    code = EventType.CODE
    assert typing.get_args(events.CodeEventType) == (code, code + "_start", code + "_end")
    for cls in (ActivityEvent, BlockBasedEvent, CodeEvent, ResponseEvent, ThinkingEvent):
        assert issubclass(cls, Event) and list(cls.model_fields) == FIELDS


@pytest.mark.parametrize("cls, name", [(ResponseEvent, "response"), (ThinkingEvent, "thinking"),
                                       (CodeEvent, EventType.CODE), (BlockBasedEvent, "")])
def test_block_factories(cls, name):
    start, piece, end = cls.start("b1"), cls.content("b1", "piece"), cls.end("b1")
    assert all(type(e) is cls and e.id == "b1" for e in (start, piece, end))
    assert (start.type, start.value) == (name + "_start", "")
    assert (piece.type, piece.value) == (name, "piece")
    assert (end.type, end.value) == (name + "_end", "")
    assert type(start.type) is str


def test_factory_defaults_and_independence():
    end = ThinkingEvent.end()
    assert end.id is None and end.type == "thinking_end" and end.value == ""
    assert ResponseEvent.content(id_="x").value == ""
    first, second = ResponseEvent.start("same"), ResponseEvent.start("same")
    assert first is not second and first.metadata is not second.metadata
    with pytest.raises(pydantic.ValidationError):
        ResponseEvent.content("x", 5)


def test_subclass_inherits_factories_with_its_own_type():
    class AnswerEvent(ResponseEvent):
        type: str = "answer"

    start = AnswerEvent.start("a")
    assert type(start) is AnswerEvent and start.type == "answer_start"


def test_type_sets_are_checked_on_construction():
    assert ResponseEvent(type="response_end").type == "response_end"
    with pytest.raises(pydantic.ValidationError):
        ResponseEvent(type="thinking")
    with pytest.raises(pydantic.ValidationError):
        ActivityEvent(value={}, type="response")
    with pytest.raises(pydantic.ValidationError):
        ActivityEvent()


def test_from_activity():
    empty = ActivityEvent.from_activity()
    assert empty.value == {} and empty.type == EventType.ACTIVITY and empty.id is None
    assert ActivityEvent.from_activity().value is not empty.value
    activity = Activity(type="mcp_call", server_name="s", args={"q": 1})
    event = ActivityEvent.from_activity("e1", activity)
    assert event.id == "e1" and event.value == {"type": "mcp_call", "server_name": "s", "args": {"q": 1}}
    activity.args["q"] = 2
    activity.server_name = "other"
    assert event.value == {"type": "mcp_call", "server_name": "s", "args": {"q": 1}}
    assert ActivityEvent.from_activity(activity=Activity()).value == {"type": ""}
    with pytest.raises(AttributeError):
        ActivityEvent.from_activity("e", {"type": "x"})

    class Mine(ActivityEvent):
        pass

    assert type(Mine.from_activity()) is Mine
