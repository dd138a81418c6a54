"""The history formatter."""

import pydantic
import pytest

from vorn_inference.schema.enums import MessageRole
from vorn_inference.schema.formatter import HistoryFormatter
from vorn_inference.schema.message import Message
from vorn_inference.schema.tool_call import ToolCall
from vorn_inference.schema.tool_result import ToolResult


def test_empty_history_gives_a_new_list():
    history = []
    assert HistoryFormatter().format_history(history) == [] and HistoryFormatter().format_history(history) \
        is not history


def test_default_formatter_rebuilds_user_and_assistant_messages():
    system = Message.system("sys", {"s": 1})
    user, assistant = Message.user("hi"), Message.assistant(["a", "b"])
    result = HistoryFormatter().format_history([system, user, assistant])
    assert result[0] is system and result[0].metadata == {"s": 1}
    assert result[1] is not user and result[1] == user
    assert result[2] is not assistant and result[2].contents == ["a", "b"]


def test_prefixes_and_suffixes_wrap_each_text(attachment):
    formatter = HistoryFormatter(prefix_user_message="<u>", suffix_user_message="</u>",
                                 prefix_assistant_message="[", suffix_assistant_message="]")
    result_of = ToolResult(id="c", output="raw")
    user = Message.user(["T1", attachment, "T2", "", result_of])
    call = ToolCall(id="c", name="f", args={})
    assistant = Message.assistant(["ok", call])
    system = Message.system("plain")
    out = formatter.format_history([user, assistant, system])
    assert out[0].role is MessageRole.USER
    assert out[0].contents == ["<u>T1</u>", attachment, "<u>T2</u>", "<u></u>", result_of]
    assert out[0].contents[1] is attachment and out[0].contents[4] is result_of
    assert result_of.output == "raw"
    assert out[1].role is MessageRole.ASSISTANT and out[1].contents == ["[ok]", call]
    assert out[2] is system and system.contents == ["plain"]
    assert user.contents[0] == "T1"  # the given messages are unchanged


def test_metadata_is_carried_to_the_rebuilt_message():
    metadata = {"source": "db", "turn": 3}
    user = Message.user("hi", metadata)
    out = HistoryFormatter(prefix_user_message="> ").format_history([user, Message.assistant("yo")])
    assert out[0].metadata == {"source": "db", "turn": 3}
    assert out[0].metadata is not user.metadata
    out[0].metadata["turn"] = 4
    assert user.metadata["turn"] == 3
    assert out[1].metadata == {}


def test_empty_messages_come_back_new():
    user = Message.user([])
    out = HistoryFormatter().format_history([user])
    assert out[0] is not user and out[0].contents == [] and out[0].role is MessageRole.USER


def test_hooks_are_called_through_the_instance():
    class Shouting(HistoryFormatter):
        def _format_user_message(self, contents):
            return Message.user([c.upper() for c in contents], {"shouted": True})

    out = Shouting().format_history([Message.user("hi", {"turn": 1}), Message.assistant("yo")])
    assert out[0].contents == ["HI"] and out[0].metadata == {"turn": 1, "shouted": True}
    assert out[1].contents == ["yo"]


def test_hooks_take_contents():
    formatter = HistoryFormatter(prefix_assistant_message="A:")
    message = formatter._format_assistant_message(["x"])
    assert message.role is MessageRole.ASSISTANT and message.contents == ["A:x"] and message.metadata == {}


def test_fields_are_strings():
    assert list(HistoryFormatter.model_fields) == ["prefix_user_message", "suffix_user_message",
                                                   "prefix_assistant_message", "suffix_assistant_message"]
    assert HistoryFormatter(**{"prefix_user_message": "P", "other": 1}).prefix_user_message == "P"
    with pytest.raises(pydantic.ValidationError):
        HistoryFormatter(prefix_user_message=1)
