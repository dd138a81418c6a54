"""Decision-model questions and requests: strict records, criteria rules per question type."""

import pydantic
import pytest

from vorn_inference.schema.dm_input import DMInput, DMQuestion
from vorn_inference.schema.enums import DMQuestionType

NOUL = "Noul criteria keys must be `true` or `false`."
CHOICE = "Choice questions must have at least one criterion."
SCORE = "Score questions must have at least one criterion."


def test_class_methods_build_each_type():
    assert DMQuestion.noul("Is it late?") == DMQuestion(type=DMQuestionType.NOUL, instructions="Is it late?")
    assert DMQuestion.noul("Is it late?").criteria is None
    choice = DMQuestion.choice({"task": "pick"}, {"red": "warm", "blue": None})
    assert (choice.type, choice.criteria) == (DMQuestionType.CHOICE, {"red": "warm", "blue": None})
    score = DMQuestion.score(["rate", 1], ["bad", "fine", {"good": [1, 2]}])
    assert score.type is DMQuestionType.SCORE and score.criteria[2] == {"good": [1, 2]}

    class Sub(DMQuestion):
        pass

    assert type(Sub.noul("x")) is Sub


@pytest.mark.parametrize("build, message", [
    (lambda: DMQuestion.noul("x", {"True": "yes"}), NOUL),
    (lambda: DMQuestion.noul("x", {"true": "y", "false": "n", "maybe": "?"}), NOUL),
    (lambda: DMQuestion.noul("x", ["true"]), NOUL),
    (lambda: DMQuestion.choice("x", {}), CHOICE),
    (lambda: DMQuestion.choice("x", ["red"]), CHOICE),
    (lambda: DMQuestion(type="choice", instructions="x"), CHOICE),
    (lambda: DMQuestion.score("x", []), SCORE),
    (lambda: DMQuestion.score("x", {"a": "b"}), SCORE),
    (lambda: DMQuestion(type="score", instructions="x"), SCORE),
])
def test_criteria_rules(build, message):
    with pytest.raises(pydantic.ValidationError) as info:
        build()
    assert message in str(info.value)


def test_valid_criteria_edges():
    assert DMQuestion.noul("x", {"true": "yes", "false": None}).criteria == {"true": "yes", "false": None}
    assert DMQuestion.noul("x", {}).criteria == {}
    assert DMQuestion.choice("x", {"only": None}).criteria == {"only": None}
    assert len(DMQuestion.score("x", ["a", "b", "c"]).criteria) == 3


def test_strictness():
    assert DMQuestion(type="choice", instructions="x", criteria={"a": None}).type is DMQuestionType.CHOICE
    for bad in [dict(type="noul", instructions="x", extra=1), dict(type="noul"), dict(instructions="x"),
                dict(type="noul", instructions=5), dict(type="NOUL", instructions="x")]:
        with pytest.raises(pydantic.ValidationError):
            DMQuestion(**bad)


def test_requests():
    question = DMQuestion.noul("x")
    request = DMInput(state={"user": {"age": 3, "tags": ["a", None]}}, questions={"q": question})
    assert (request.hyperparameters, request.trace_attributes) == (None, None)
    assert request.questions["q"] is question
    assert DMInput(state="text", questions={}).questions == {}
    assert DMInput(state=[1, "two", None], questions={}, hyperparameters={"t": 1}).state == [1, "two", None]
    for bad in [dict(state=5, questions={}), dict(state=None, questions={}), dict(state="s"),
                dict(state="s", questions={}, extra=True)]:
        with pytest.raises(pydantic.ValidationError):
            DMInput(**bad)
