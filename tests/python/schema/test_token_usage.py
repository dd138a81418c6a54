"""Token usage: breakdown checks, derivation from provider counts, sums and the text form."""

import pydantic
import pytest

from vorn_inference.schema.token_usage import InputTokenDetails, OutputTokenDetails, TokenUsage

EXAMPLE = ("TokenUsage(input_tokens=10, output_tokens=4, input_token_details=InputTokenDetails(cache_write_tokens=0, "
           "cached_tokens=3, uncached_tokens=7), output_token_details=OutputTokenDetails(thinking_tokens=1, "
           "response_tokens=3))")


def test_defaults_and_field_order():
    usage = TokenUsage()
    assert (usage.input_tokens, usage.output_tokens, usage.input_token_details, usage.output_token_details) == \
        (0, 0, None, None)
    assert list(TokenUsage.model_fields) == ["input_tokens", "output_tokens", "input_token_details",
                                             "output_token_details"]
    assert list(InputTokenDetails.model_fields) == ["cache_write_tokens", "cached_tokens", "uncached_tokens"]
    assert list(OutputTokenDetails.model_fields) == ["thinking_tokens", "response_tokens"]
    assert TokenUsage(input_tokens=7, output_tokens=900).model_dump() == {
        "input_tokens": 7, "output_tokens": 900, "input_token_details": None, "output_token_details": None}
    nested = TokenUsage(input_tokens=3, input_token_details={"cached_tokens": 3})
    assert nested.input_token_details == InputTokenDetails(cached_tokens=3)


@pytest.mark.parametrize("kwargs, message", [
    (dict(input_tokens=5, input_token_details=InputTokenDetails()), "Input token details must sum to input tokens."),
    (dict(output_tokens=2, output_token_details=OutputTokenDetails(thinking_tokens=1)),
     "Output token details must sum to output tokens."),
    (dict(input_tokens=1, output_tokens=1, input_token_details=InputTokenDetails(),
          output_token_details=OutputTokenDetails()), "Input token details must sum to input tokens."),
])
def test_breakdowns_must_sum_to_totals(kwargs, message):
    with pytest.raises(pydantic.ValidationError) as info:
        TokenUsage(**kwargs)
    assert message in str(info.value)
    assert len(info.value.errors()) == 1


@pytest.mark.parametrize("build", [
    lambda: TokenUsage(input_tokens=-1),
    lambda: TokenUsage(output_tokens="many"),
    lambda: InputTokenDetails(cached_tokens=-2),
    lambda: OutputTokenDetails(response_tokens=1.5),
])
def test_counts_are_non_negative_integers(build):
    with pytest.raises(pydantic.ValidationError):
        build()


def test_assignment_is_not_validated_again():
    usage = TokenUsage(input_tokens=3, input_token_details=InputTokenDetails(uncached_tokens=3))
    usage.input_tokens = -5
    assert usage.input_tokens == -5


def test_from_token_details():
    empty = TokenUsage.from_token_details()
    assert empty == TokenUsage(input_tokens=0, output_tokens=0, input_token_details=InputTokenDetails(),
                               output_token_details=OutputTokenDetails())
    full = TokenUsage.from_token_details(input_tokens=10, cached_tokens=4, cache_write_tokens=6)
    assert full.input_token_details == InputTokenDetails(cache_write_tokens=6, cached_tokens=4, uncached_tokens=0)
    thinking = TokenUsage.from_token_details(output_tokens=5, thinking_tokens=5)
    assert thinking.output_token_details == OutputTokenDetails(thinking_tokens=5, response_tokens=0)
    assert repr(TokenUsage.from_token_details(10, 4, 3, None, 1)) == EXAMPLE


@pytest.mark.parametrize("kwargs, message", [
    (dict(input_tokens=10, cached_tokens=4, cache_write_tokens=7),
     "Cached tokens (4) plus cache write tokens (7) cannot be greater than input tokens (10)."),
    (dict(cached_tokens=3), "Cached tokens (3) plus cache write tokens (0) cannot be greater than input tokens (0)."),
    (dict(output_tokens=5, thinking_tokens=6), "Thinking tokens (6) cannot be greater than output tokens (5)."),
    (dict(cached_tokens=1, thinking_tokens=1),
     "Cached tokens (1) plus cache write tokens (0) cannot be greater than input tokens (0)."),
    # A negative count is named as such, before the comparisons.
    (dict(input_tokens=-1), "Input tokens (-1) cannot be negative."),
    (dict(input_tokens=5, output_tokens=-2, cached_tokens=9), "Output tokens (-2) cannot be negative."),
    (dict(input_tokens=5, cached_tokens=-1), "Cached tokens (-1) cannot be negative."),
    (dict(input_tokens=5, cache_write_tokens=-3), "Cache write tokens (-3) cannot be negative."),
    (dict(output_tokens=5, thinking_tokens=-1), "Thinking tokens (-1) cannot be negative."),
])
def test_from_token_details_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        TokenUsage.from_token_details(**kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_from_token_details_builds_the_calling_class():
    class Mine(TokenUsage):
        pass

    assert type(Mine.from_token_details(1, 1)) is Mine


def test_sums():
    a = TokenUsage.from_token_details(10, 4, 3, 2, 1)
    b = TokenUsage.from_token_details(5, 6, 1, 1, 2)
    total = a + b
    assert total == TokenUsage(input_tokens=15, output_tokens=10,
                               input_token_details=InputTokenDetails(cache_write_tokens=3, cached_tokens=4,
                                                                     uncached_tokens=8),
                               output_token_details=OutputTokenDetails(thinking_tokens=3, response_tokens=7))
    assert a == TokenUsage.from_token_details(10, 4, 3, 2, 1)  # operands unchanged
    only_output = TokenUsage(input_tokens=1, output_tokens=2, output_token_details=OutputTokenDetails(response_tokens=2))
    mixed = a + only_output
    assert mixed.input_token_details is None
    assert mixed.output_token_details == OutputTokenDetails(thinking_tokens=1, response_tokens=5)
    bare = TokenUsage() + a
    assert (bare.input_tokens, bare.output_tokens, bare.input_token_details, bare.output_token_details) == \
        (10, 4, None, None)


def test_sum_of_derived_records_is_a_token_usage_and_uses_detail_addition():
    class Mine(TokenUsage):
        pass

    assert type(Mine() + Mine()) is TokenUsage
    assert InputTokenDetails(cached_tokens=1) + InputTokenDetails(uncached_tokens=2) == \
        InputTokenDetails(cached_tokens=1, uncached_tokens=2)


def test_sum_needs_a_usage_on_both_sides():
    usage = TokenUsage(input_tokens=1)
    with pytest.raises(AttributeError):
        usage + 5
    with pytest.raises(TypeError):
        5 + usage
    with pytest.raises(TypeError):
        sum([usage, usage])


def test_text_forms():
    assert repr(TokenUsage()) == str(TokenUsage()) == \
        "TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, output_token_details=None)"
    usage = TokenUsage.from_token_details(10, 4, 3, 0, 1)
    assert str(usage) == repr(usage) == EXAMPLE

    class Mine(TokenUsage):
        pass

    assert repr(Mine()).startswith("Mine(input_tokens=0, ")
