"""Text constraint: length in code points, cut from either side, never padded."""

import logging

import pydantic
import pytest

from vorn_inference.schema.content_policy.text_constraint import TextConstraint, TextUnit
from vorn_inference.schema.enums import TruncateSide


@pytest.mark.parametrize("side, expected", [
    ({}, "abcd"),
    ({"truncate_side": TruncateSide.LEFT}, "cdef"),
    ({"truncate_side": "LEFT"}, "cdef"),
    ({"truncate_side": "RIGHT"}, "abcd"),
    ({"truncate_side": None}, "abcd"),
])
def test_cut_from_the_configured_side(side, expected):
    assert TextConstraint(max_size=4, **side).enforce("abcdef") == expected


def test_a_text_at_the_bound_is_passed_on_itself(caplog):
    c = TextConstraint(max_size=5)
    text = "".join(["abc", "de"])
    with caplog.at_level(logging.INFO):
        assert c.enforce(text) is text
        assert caplog.records == []
        assert c.enforce(text + "f") == "abcde"
    assert len(caplog.records) == 1


@pytest.mark.parametrize("text, size", [("a😀b", 3), ("e\u0301", 2), ("日本語", 3)])
def test_length_counts_code_points(text, size):
    c = TextConstraint(max_size=size)
    assert c.enforce(text) is text
    with pytest.raises(ValueError, match=f"actual size={size}"):
        TextConstraint(max_size=size - 1, on_violation="raise").enforce(text)


def test_a_cut_never_splits_a_character():
    assert TextConstraint(max_size=2).enforce("😀😁😂") == "😀😁"
    assert TextConstraint(max_size=2, truncate_side="LEFT").enforce("😀😁😂") == "😁😂"


def test_short_texts_are_rejected_or_fail_after_the_transform(caplog):
    with pytest.raises(ValueError, match=r"^Content violates TextConstraint constraint: min_size=1 \(chars\), "
                                         r"actual size=0\.$"):
        TextConstraint(min_size=1, on_violation="raise").enforce("")
    with caplog.at_level(logging.INFO), pytest.raises(ValueError) as info:
        TextConstraint(min_size=1).enforce("")
    assert str(info.value) == "Size is now 0 (chars), still outside [min_size=1, max_size=None]."
    assert caplog.records[0].getMessage() == (
        "Content size 0 violates TextConstraint constraint (max_size=None, min_size=1, unit=chars); transforming.")
    long_text = "z" * 1000
    assert TextConstraint(min_size=3).enforce(long_text) is long_text


@pytest.mark.parametrize("kwargs", [{}, {"max_size": 5, "truncate_side": "left"}, {"max_size": 5, "unit": "bytes"}])
def test_invalid_configurations(kwargs):
    with pytest.raises(pydantic.ValidationError):
        TextConstraint(**kwargs)


def test_unit_default_and_value():
    assert TextConstraint(max_size=1).unit is TextUnit.CHARS
    assert TextConstraint(max_size=1, unit="chars").unit is TextUnit.CHARS
