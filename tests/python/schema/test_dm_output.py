"""Decision-model answers: strict typed records chosen by their type, and the output of a call."""

import pydantic
import pytest

from vorn_inference.schema.dm_output import ChoiceAnswer, DMOutput, NoulAnswer, ScoreAnswer
from vorn_inference.schema.enums import DMQuestionType
from vorn_inference.schema.token_usage import TokenUsage


def test_answers_and_their_defaults():
    assert NoulAnswer(noul=0.0).type is DMQuestionType.NOUL and NoulAnswer(noul=1.0).noul == 1.0
    a, b = ChoiceAnswer(choice="red"), ChoiceAnswer(choice="blue")
    assert (a.confidence, a.probabilities) == (None, {}) and a.probabilities is not b.probabilities
    # Nothing relates the fields to one another.
    assert ChoiceAnswer(choice="green", probabilities={"red": 0.7, "blue": 0.7}).choice == "green"
    score = ScoreAnswer(score=4.5, legend={1: "low", 5: {"note": ["high"]}}, probabilities={1: 0.25})
    assert (score.type, list(score.legend), score.confidence) == (DMQuestionType.SCORE, [1, 5], None)


@pytest.mark.parametrize("build", [
    lambda: NoulAnswer(noul=1.0000001),
    lambda: NoulAnswer(noul=-0.1),
    lambda: NoulAnswer(),
    lambda: NoulAnswer(type=DMQuestionType.CHOICE, noul=0.5),
    lambda: NoulAnswer(noul=0.5, extra=1),
    lambda: NoulAnswer.model_validate({"type": "noul", "noul": 0.5, "choice": "a"}),
    lambda: ChoiceAnswer(choice="a", confidence=2),
    lambda: ChoiceAnswer(choice="a", probabilities={"a": 1.5}),
    lambda: ChoiceAnswer(choice=3),
    lambda: ScoreAnswer(score="3"),
    # Keys of JSON text are strings; the records take integers only.
    lambda: ScoreAnswer(score=1, legend={"1": "low"}),
    lambda: ScoreAnswer(score=1, probabilities={"1": 0.5}),
])
def test_invalid_answers(build):
    with pytest.raises(pydantic.ValidationError):
        build()


def test_a_mapping_validates_as_the_record_its_type_names():
    assert NoulAnswer.model_validate({"type": "noul", "noul": 0.5}) == NoulAnswer(noul=0.5)
    output = DMOutput.model_validate({"answers": {
        "late": {"type": "noul", "noul": 0.2},
        "colour": {"type": "choice", "choice": "red", "probabilities": {"red": 0.9}},
        "grade": {"type": "score", "score": 3, "legend": {3: "ok"}},
    }})
    assert [type(a) for a in output.answers.values()] == [NoulAnswer, ChoiceAnswer, ScoreAnswer]
    for answers in [{"q": {"type": "maybe"}}, {"q": {"type": "noul", "choice": "a"}}, {"q": {"noul": 0.5}}]:
        with pytest.raises(pydantic.ValidationError):
            DMOutput.model_validate({"answers": answers})


def test_outputs():
    empty = DMOutput(answers={})
    assert (empty.token_usage, empty.duration, empty.metadata) == (None, None, {})
    assert DMOutput(answers={}).metadata is not empty.metadata
    assert DMOutput(answers={}, duration=0.0).duration == 0.0
    usage = TokenUsage(input_tokens=3, output_tokens=1)
    assert DMOutput(answers={"q": NoulAnswer(noul=0.5)}, token_usage=usage).token_usage == usage
    empty.duration = 1.5  # the invoker base completes it after the call
    assert empty.duration == 1.5
    for bad in [{}, {"answers": {}, "duration": -1.0}, {"answers": {}, "cost": 1}]:
        with pytest.raises(pydantic.ValidationError):
            DMOutput(**bad)


def test_probability_stays_in_its_module():
    import vorn_inference.schema as schema
    from vorn_inference.schema import dm_output

    assert hasattr(dm_output, "Probability") and not hasattr(schema, "Probability")
