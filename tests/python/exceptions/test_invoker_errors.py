"""The invoker error family: message form, class-name inference, debug info and dumps."""

import _thread
import asyncio
import logging
import pickle
import threading

import pytest

from vorn_inference.exceptions import exceptions as ex
from vorn_inference.exceptions.exceptions import (
    APIConnectionError,
    APITimeoutError,
    BaseInvokerError,
    ErrorStrMode,
    InvokerRuntimeError,
    ProviderAuthError,
    ProviderRateLimitError,
)

ALL_CLASSES = [
    ("ProviderInvalidArgsError", "Invalid model parameters format or structure. Check your request and try again."),
    ("ContextOverflowError", "The input size is too large. Please reduce the input size and try again."),
    ("ProviderAuthError", "Authorization failed due to issue with API Key. Check your API key and try again."),
    ("ProviderRateLimitError", "The request was rate limited. Please try again later."),
    (
        "ProviderBillingError",
        "The provider account cannot be billed. Prepaid credits are exhausted or a spend limit has been reached. "
        "Update the account billing details and try again.",
    ),
    ("ProviderInternalError", "Internal server error from the model provider. Please try again later."),
    ("ProviderOverloadedError", "The model provider engine is currently overloaded. Please try again later."),
    ("ModelNotFoundError", "Model not found. Please check your model configuration and try again."),
    (
        "APIConnectionError",
        "Unable to connect to the provider due to network issues or service downtime. Please try again later.",
    ),
    ("APITimeoutError", "The request to the model provider timed out. Try again or adjust the timeout setting."),
    (
        "ProviderConflictError",
        "The request could not be completed due to a conflict with the current state of the resource.",
    ),
    (
        "InvokerRuntimeError",
        "An unexpected error occurred during model invocation. Please try again or contact support if the problem "
        "persists.",
    ),
    ("MissingOutputItemError", "Language model output is missing required output item types."),
    ("FileOperationError", "File operation failed. Check the file and operation status."),
    ("SkillOperationError", "Skill operation failed. Please check the skill and operation status and try again."),
    ("OperationUnsupportedError", "Operation is unsupported. Please use a supported operation or provider and try again."),
]


@pytest.fixture(autouse=True)
def restore_mode():
    yield
    BaseInvokerError.str_mode = ErrorStrMode.VERBOSE
    BaseInvokerError._verbose_warned = False
    for name, _ in ALL_CLASSES:
        getattr(ex, name).__dict__.get("str_mode") and delattr(getattr(ex, name), "str_mode")


def test_sixteen_classes_in_order_with_their_default_messages():
    names = [n for n in ex.__all__ if n not in ("ErrorStrMode", "BaseInvokerError")]
    assert names == [n for n, _ in ALL_CLASSES]
    for name, default in ALL_CLASSES:
        cls = getattr(ex, name)
        assert cls.__bases__ == (BaseInvokerError,)
        assert cls.default_message == default
        assert cls(class_name="C").message == f"[C] {default}"
    assert not issubclass(APITimeoutError, TimeoutError)
    assert not issubclass(APIConnectionError, ConnectionError)


def run_without_receivers(fn):
    """Runs `fn` on a bare thread, whose only frame is `fn`'s own (pytest's frames all have receivers)."""
    done = threading.Event()
    result = []

    def target():
        try:
            result.append(fn())
        finally:
            done.set()

    _thread.start_new_thread(target, ())
    done.wait(5)
    return result[0]


def test_no_receiver_gives_an_empty_class_name_and_no_prefix():
    err = run_without_receivers(BaseInvokerError)
    assert err.class_name == ""
    assert err.message == "An error occurred during model invocation."
    assert err.debug_info == {"class_name": ""}
    assert err.args == (err.message,)


def test_class_name_is_inferred_preferring_the_invoker():
    class BaseLMInvoker:  # the inference compares class names, not identities
        pass

    class Helper:
        def fail(self):
            return ProviderRateLimitError()

    class MyInvoker(BaseLMInvoker):
        def call(self):
            return Helper().fail()

    assert MyInvoker().call().class_name == "MyInvoker"
    assert Helper().fail().class_name == "Helper"
    assert Helper().fail().message.startswith("[Helper] ")


async def test_class_name_comes_from_the_active_native_invoker_calls():
    class BaseEMInvoker:
        pass

    class Embedder(BaseEMInvoker):
        pass

    def plain():
        return InvokerRuntimeError()

    async def in_child_task():
        return plain()

    token = ex._ACTIVE_INVOKERS.set((Embedder(),))
    try:
        assert plain().class_name == "Embedder"
        assert (await asyncio.create_task(in_child_task())).class_name == "Embedder"
    finally:
        ex._ACTIVE_INVOKERS.reset(token)
    assert plain().class_name != "Embedder"


def test_a_failing_inference_gives_an_empty_name():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__mro__":
                raise RuntimeError("no mro")
            return super().__getattribute__(name)

    class Weird(metaclass=Meta):
        def build(self):
            return BaseInvokerError()

    assert Weird().build().class_name == ""


@pytest.mark.parametrize(
    "kwargs, class_name, entry",
    [
        ({"class_name": ""}, "", ""),
        ({"class_name": "C", "debug_info": {"class_name": "X"}}, "C", "X"),
        ({"class_name": "C", "debug_info": {"class_name": ""}}, "C", "C"),
        ({"class_name": "C", "debug_info": {"class_name": None}}, "C", "C"),
    ],
)
def test_class_name_entry_of_debug_info(kwargs, class_name, entry):
    err = BaseInvokerError(**kwargs)
    assert err.class_name == class_name
    assert err.debug_info["class_name"] == entry
    assert err.message.startswith(f"[{class_name}] ") == bool(class_name)


def test_debug_info_entries_keep_the_raisers_order_and_a_key_named_error_is_fine():
    given = {"b": 1, "error": "x", "original_message": "old"}
    err = BaseInvokerError(class_name="C", debug_info=given, error=KeyError("k"))
    assert list(err.debug_info) == ["b", "error", "original_message", "class_name", "error_type"]
    assert err.debug_info["original_message"] == "'k'"
    assert err.debug_info["error_type"] == "KeyError"
    assert given == {"b": 1, "error": "x", "original_message": "old"}


def test_verbose_dump_matches_the_documented_shape():
    err = ProviderRateLimitError(class_name="OpenAILMInvoker", error=TimeoutError("T"))
    assert err.verbose() == (
        "ProviderRateLimitError: [OpenAILMInvoker] The request was rate limited. Please try again later.\n"
        "Debug Info:\n"
        "  class_name: OpenAILMInvoker\n"
        "  error_type: TimeoutError\n"
        "  original_message: T"
    )
    err.debug_info = {}
    assert err.verbose() == "ProviderRateLimitError: [OpenAILMInvoker] The request was rate limited. Please try again later."


def test_a_raised_failure_adds_an_indented_traceback():
    try:
        raise ValueError("inner")
    except ValueError as e:
        err = APIConnectionError(class_name="C", error=e)
    tb = err.debug_info["traceback"]
    assert tb.startswith("Traceback (most recent call last):") and tb.endswith("ValueError: inner\n")
    dump = err.verbose()
    assert dump.endswith("\n    ")
    assert "\n      File " in dump


def test_string_forms_follow_str_mode_and_warn_once(caplog):
    err = ProviderAuthError(class_name="C")
    with caplog.at_level(logging.WARNING, logger="vorn_inference.exceptions.exceptions"):
        assert str(err) == err.verbose() == repr(err)
        str(err), repr(InvokerRuntimeError())
        err.verbose()
    warnings = [r for r in caplog.records if "`str()` and `repr()`" in r.message]
    assert len(warnings) == 1

    BaseInvokerError.str_mode = "message"
    assert str(err) == err.message
    assert repr(err) == "ProviderAuthError('[C] Authorization failed due to issue with API Key. Check your API key and try again.')"
    BaseInvokerError.str_mode = "anything else"
    assert str(err) == err.message
    BaseInvokerError.str_mode = "verbose"
    assert str(err) == err.verbose()


def test_message_mode_logs_nothing_and_a_later_switch_warns(caplog):
    BaseInvokerError.str_mode = ErrorStrMode.MESSAGE
    with caplog.at_level(logging.WARNING):
        str(BaseInvokerError())
        assert not caplog.records
        assert BaseInvokerError._verbose_warned is False
        BaseInvokerError.str_mode = ErrorStrMode.VERBOSE
        str(BaseInvokerError())
    assert len(caplog.records) == 1


def test_str_mode_on_a_subclass_stays_in_that_subclass():
    ProviderAuthError.str_mode = ErrorStrMode.MESSAGE
    try:
        assert str(ProviderAuthError(class_name="C")) == ProviderAuthError(class_name="C").message
        assert str(APITimeoutError(class_name="C")).startswith("APITimeoutError: ")
    finally:
        del ProviderAuthError.str_mode


@pytest.mark.parametrize(
    "args, kwargs, class_name, message",
    [
        (("Read the docs",), {}, "Read the docs", "[Read the docs] An error occurred during model invocation."),
        (("C", None), {"message": "kw"}, "C", "[C] kw"),
        (("C", "pos"), {"message": "kw"}, "C", "[C] pos"),
    ],
)
def test_deprecated_positional_form_warns_each_time(caplog, args, kwargs, class_name, message):
    with caplog.at_level(logging.WARNING):
        err = BaseInvokerError(*args, **kwargs)
    assert (err.class_name, err.message) == (class_name, message)
    assert [r.message for r in caplog.records if "positional" in r.message] == [
        "Passing class_name as first positional argument will be removed in v0.7. Use keyword arguments instead."
    ]


def test_three_positional_arguments_fail_after_the_warning(caplog):
    with caplog.at_level(logging.WARNING), pytest.raises(TypeError) as info:
        ProviderAuthError("a", "b", "c")
    assert str(info.value) == "BaseInvokerError() takes at most 2 positional arguments but 3 were given."
    assert any("positional" in r.message for r in caplog.records)


def test_factories():
    err = run_without_receivers(ProviderAuthError.no_organization)
    assert type(err) is ProviderAuthError
    assert err.message == "Ensure the API key belongs to a valid organization."
    quota = ProviderRateLimitError.insufficient_quota(class_name="", error=RuntimeError("q"))
    assert type(quota) is ProviderRateLimitError
    assert quota.message == "The account has insufficient quota. Check your plan and billing details."
    assert quota.debug_info["original_message"] == "q"
    assert ProviderAuthError.no_organization("Cls").class_name == "Cls"

    class Sub(ProviderAuthError):
        pass

    assert type(Sub.no_organization(class_name="C")) is Sub


def test_errors_pickle_with_their_state():
    err = ProviderRateLimitError(class_name="C", debug_info={"k": 1})
    copy = pickle.loads(pickle.dumps(err))
    assert type(copy) is ProviderRateLimitError
    assert (copy.message, copy.class_name, copy.debug_info, copy.args) == (
        err.message,
        err.class_name,
        err.debug_info,
        err.args,
    )


def test_a_handler_for_the_base_catches_every_kind():
    with pytest.raises(BaseInvokerError):
        raise APITimeoutError(class_name="C")
