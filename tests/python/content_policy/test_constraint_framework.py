"""The enforcement road every constraint takes, its lazy loader and the bounds validation."""

import enum
import logging

import pydantic
import pytest

from vorn_inference.schema.content_policy.constraint import BaseConstraint, OnViolation, _LazyLoad
from vorn_inference.schema.content_policy.text_constraint import TextConstraint

LOGGER = "vorn_inference.schema.content_policy.constraint"


class Unit(enum.StrEnum):
    WIDGETS = "widgets"


class Measured(BaseConstraint):
    """Items are dicts {"size": n}; decoding is counted, the transform halves the size."""

    unit: Unit = Unit.WIDGETS
    loads: list = []
    seen: list = []
    gets_per_measure: int = 1

    def _load(self, item):
        self.loads.append(item)
        return {"decoded": item["size"]}

    def _measure(self, item, loaded):
        decoded = None
        for _ in range(self.gets_per_measure):
            decoded = loaded.get()
        return decoded["decoded"] if decoded else item["size"]

    def _default_transform(self, item, loaded):
        self.seen.append(loaded.get())
        return {"size": item["size"] // 2}


def test_lazy_load_memoises_and_retries_failures():
    assert _LazyLoad.__slots__ == ("_loader", "_value", "_is_loaded")
    calls = []

    def loader():
        calls.append(1)
        if len(calls) == 1:
            raise RuntimeError("first call fails")
        return None

    lazy = _LazyLoad(loader)
    assert (lazy._value, lazy._is_loaded) == (None, False)
    with pytest.raises(RuntimeError):
        lazy.get()
    assert lazy._is_loaded is False
    assert lazy.get() is None and lazy.get() is None
    assert len(calls) == 2  # a None result is remembered like any other


def test_within_bounds_returns_the_item_itself_without_logging(caplog):
    c = Measured(max_size=10, min_size=10, gets_per_measure=0)
    item = {"size": 10}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert c.enforce(item) is item
    assert caplog.records == [] and c.loads == []


def test_one_decode_per_enforcement_shared_with_the_transform(caplog):
    c = Measured(max_size=10, gets_per_measure=2)
    item = {"size": 16}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert c.enforce(item) == {"size": 8}
    assert c.seen == [{"decoded": 16}]
    # One decode for the item (measure twice, transform once), one for the transformed item.
    assert c.loads == [{"size": 16}, {"size": 8}]
    assert [r.getMessage() for r in caplog.records] == [
        "Content size 16 violates Measured constraint (max_size=10, min_size=None, unit=widgets); transforming."]


@pytest.mark.parametrize("on_violation", [OnViolation.RAISE, "raise"])
def test_rejecting_constraint_neither_logs_nor_transforms(caplog, on_violation):
    c = TextConstraint(max_size=100, on_violation=on_violation, transform_func=lambda s: pytest.fail("called"))
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(ValueError) as info:
        c.enforce("x" * 250)
    assert str(info.value) == "Content violates TextConstraint constraint: max_size=100 (chars), actual size=250."
    assert caplog.records == []
    with pytest.raises(ValueError, match=r"^Content violates TextConstraint constraint: min_size=5 \(chars\), "
                                         r"actual size=2\.$"):
        TextConstraint(min_size=5, max_size=9, on_violation="raise").enforce("ab")


def test_float_sizes_print_in_their_shortest_form():
    class Seconds(Measured):
        def _measure(self, item, loaded):
            return item["size"] / 2

    with pytest.raises(ValueError, match=r"actual size=2\.5\.$"):
        Seconds(max_size=1, on_violation="raise").enforce({"size": 5})
    with pytest.raises(ValueError, match=r"^Size is now 100\.0 \(widgets\), still outside \[min_size=None, "
                                         r"max_size=99\]\.$"):
        Seconds(max_size=99).enforce({"size": 400})


def test_transform_func_gets_the_item_and_its_result_is_checked_again():
    received = []

    def shorten(item):
        received.append(item)
        return item[:12]

    c = TextConstraint(max_size=10, transform_func=shorten)
    with pytest.raises(ValueError) as info:
        c.enforce("y" * 15)
    assert received == ["y" * 15]
    assert str(info.value) == "Size is now 12 (chars), still outside [min_size=None, max_size=10]."
    # Never decoded: the measure does not ask for the decoded form and the function replaces the transform.
    m = Measured(max_size=10, gets_per_measure=0, transform_func=lambda item: {"size": 3})
    assert m.enforce({"size": 40}) == {"size": 3} and m.loads == []


def test_a_shrinking_transform_cannot_cure_a_minimum():
    with pytest.raises(ValueError, match=r"^Size is now 3 \(chars\), still outside \[min_size=5, max_size=None\]\.$"):
        TextConstraint(min_size=5).enforce("abc")


@pytest.mark.parametrize("kwargs, message", [
    ({}, "At least one of `max_size` or `min_size` must be set."),
    ({"min_size": 5, "max_size": 3}, "min_size (5) cannot be greater than max_size (3)."),
    ({"max_size": 0}, "greater than or equal to 1"),
    ({"min_size": 1.5}, "valid integer"),
    ({"max_size": 3, "on_violation": "ignore"}, "'transform' or 'raise'"),
    ({"max_size": 3, "transform_func": 42}, "callable"),
])
def test_bounds_validation(kwargs, message):
    with pytest.raises(pydantic.ValidationError) as info:
        TextConstraint(**kwargs)
    assert message in str(info.value)


def test_axis_names_in_the_bounds_message():
    BaseConstraint._validate_axis_bounds(3, 3)
    BaseConstraint._validate_axis_bounds(None, 1, "width")
    with pytest.raises(ValueError, match=r"^min_size width \(5\) cannot be greater than max_size width \(3\)\.$"):
        BaseConstraint._validate_axis_bounds(5, 3, "width")


def test_record_shape():
    c = TextConstraint.model_validate({"max_size": 4, "maxsize": 9, "transform_func": str.upper})
    assert (c.max_size, c.min_size, c.on_violation) == (4, None, OnViolation.TRANSFORM)
    assert "transform_func" not in c.model_dump()
    assert "transform_func" not in TextConstraint.model_json_schema()["properties"]
    assert TextConstraint(min_size=3, max_size=3).enforce("abc") == "abc"
    with pytest.raises(TypeError):
        BaseConstraint(max_size=3)
    with pytest.raises(NotImplementedError):
        BaseConstraint._load(TextConstraint(max_size=1), "x")
