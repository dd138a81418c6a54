"""The Python face built from C++: call semantics, records, enums, ABC hooks, modules."""

import abc
import inspect
import pickle
import subprocess
import sys

import pydantic
import pytest

import vorn_core.utils
from vorn_core.constants import EventType
from vorn_core.event import EventEmitter, EventHandler
from vorn_core.logging import LoggerManager
from vorn_core.retry import RetryConfig
from vorn_core.schema import Event, Tool


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vorn_core.utils.cosine([1]), "cosine() missing 1 required positional argument: 'candidates'"),
        (lambda: vorn_core.utils.cosine(), "cosine() missing 2 required positional arguments: 'vector' and 'candidates'"),
        (lambda: vorn_core.utils.cosine([1], [[1]], 3), "cosine() takes 2 positional arguments but 3 were given"),
        (lambda: vorn_core.utils.cosine([1], [[1]], x=1), "cosine() got an unexpected keyword argument 'x'"),
        (lambda: vorn_core.utils.cosine([1], vector=[1]), "cosine() got multiple values for argument 'vector'"),
        (
            lambda: LoggerManager().get_logger("a", "b"),
            "LoggerManager.get_logger() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (lambda: Tool.from_function(), "Tool.from_function() missing 1 required positional argument: 'func'"),
        (
            lambda: vorn_core.utils.deprecated(),
            "deprecated() missing 2 required positional arguments: 'deprecated_in' and 'removed_in'",
        ),
    ],
)
def test_type_errors_read_like_pythons(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_and_positional_binding():
    assert vorn_core.utils.cosine(candidates=[[2.0, 0.0]], vector=[1.0, 0.0]) == [1.0]
    assert LoggerManager().get_logger(name="x").name == "x"


def test_functions_have_signatures_names_and_pickle_by_reference():
    f = vorn_core.utils.cosine
    assert str(inspect.signature(f)) == "(vector, candidates)"
    assert str(inspect.signature(LoggerManager.get_logger)) == "(self, name=None)"
    assert str(inspect.signature(LoggerManager().get_logger)) == "(name=None)"
    assert str(inspect.signature(EventEmitter)) == "(handlers=None)"
    assert (f.__name__, f.__qualname__, f.__module__) == ("cosine", "cosine", "vorn_core.utils.vectors")
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(LoggerManager.get_logger)) is LoggerManager.get_logger
    assert f.__doc__.startswith("Cosine similarity")


def test_a_record_validates_dumps_copies_and_pickles():
    config = RetryConfig(timeout=2, max_retries=1)
    assert isinstance(config, pydantic.BaseModel)
    assert config.timeout == 2.0 and isinstance(config.timeout, float)
    assert config.model_dump()["max_retries"] == 1
    translator = lambda e: e  # noqa: E731
    copy = config.model_copy(update={"error_translators": [translator]})
    assert copy.error_translators == [translator] and config.error_translators == []
    assert RetryConfig.model_validate({"timeout": 5}).timeout == 5.0
    restored = pickle.loads(pickle.dumps(config))
    assert restored == config and type(restored) is RetryConfig
    with pytest.raises(pydantic.ValidationError):
        RetryConfig(max_retries=-1)
    with pytest.raises(pydantic.ValidationError):
        RetryConfig(retries=3)
    assert "max_retries" in RetryConfig.model_json_schema()["properties"]
    assert (RetryConfig.__module__, RetryConfig.__qualname__) == ("vorn_core.retry", "RetryConfig")


def test_records_subclass_from_python():
    class MyEvent(Event):
        extra_field: int = 3

    event = MyEvent(value="v")
    assert event.extra_field == 3 and event.type == "status"
    assert list(MyEvent.model_fields)[:6] == ["id", "value", "level", "type", "timestamp", "metadata"]


def test_an_enum_is_a_str_enum():
    import enum

    assert issubclass(EventType, enum.StrEnum)
    assert EventType.RESPONSE == "response" and hash(EventType.RESPONSE) == hash("response")
    assert f"{EventType.CODE}" == "code" and str(EventType.CODE) == "code"
    assert EventType("thinking") is EventType.THINKING
    assert EventType.RESPONSE + "_start" == "response_start"
    assert pickle.loads(pickle.dumps(EventType.ACTIVITY)) is EventType.ACTIVITY
    with pytest.raises(ValueError):
        EventType("RESPONSE")


async def test_cxx_calls_a_hook_overridden_in_python():
    assert inspect.isabstract(EventHandler)
    with pytest.raises(TypeError, match="abstract"):
        EventHandler()

    class Collect(EventHandler):
        def __init__(self):
            self.values = []

        async def emit(self, event):
            self.values.append(event.value)

    handler = Collect()
    await EventEmitter([handler]).emit(Event(value="x"))
    assert handler.values == ["x"]

    class Loud(EventEmitter):
        async def emit(self, event):
            await super().emit(event.model_copy(update={"value": event.value.upper()}))

    await Loud([handler]).emit(Event(value="y"))
    assert handler.values == ["x", "Y"]
    assert isinstance(EventHandler.__dict__["emit"], object) and getattr(EventHandler.emit, "__isabstractmethod__")


def test_classes_have_module_qualname_and_pickle():
    emitter = EventEmitter([])
    assert (EventEmitter.__module__, EventEmitter.__qualname__) == ("vorn_core.event", "EventEmitter")
    assert type(pickle.loads(pickle.dumps(emitter))) is EventEmitter
    assert isinstance(EventHandler, abc.ABCMeta)


def test_submodules_are_created_lazily_on_first_import():
    code = (
        "import sys, vorn_core\n"
        "assert 'vorn_core.retry' not in sys.modules\n"
        "import vorn_core.retry as r\n"
        "assert sys.modules['vorn_core.retry'] is r and vorn_core.retry is r\n"
        "assert r.__name__ == 'vorn_core.retry' and r.__package__ == 'vorn_core'\n"
        "assert r.__all__ == ['RetryConfig', 'retry'] and r.__doc__\n"
        "import vorn_core.utils as u, vorn_core.utils.validation as v\n"
        "assert u.__path__ == [] and u.is_valid_url is v.is_valid_url\n"
        "from importlib import import_module\n"
        "try:\n"
        "    import_module('vorn_core.nope')\n"
        "except ModuleNotFoundError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
