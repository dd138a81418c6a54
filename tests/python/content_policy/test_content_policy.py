"""Content policy: dispatch by content kind, rejection before transformation, list order, tuples."""

import logging

import pydantic
import pytest

from media_samples import image_attachment, wav_attachment
from vorn_inference.schema.attachment import Attachment, UploadedAttachment, URLAttachment
from vorn_inference.schema.content_policy import (
    AudioConstraint, ContentPolicy, ImageConstraint, TextConstraint)
from vorn_inference.schema.thinking import Thinking

LOGGER = "vorn_inference.schema.content_policy.content_policy"


@pytest.mark.parametrize("policy", [ContentPolicy(), ContentPolicy(text=[], image=[], audio=[])])
def test_no_constraints_returns_items_themselves(policy):
    text = "".join(["a"] * 10_000)
    assert policy.enforce(text) is text
    pair = (text, 5)
    result = policy.enforce(pair)
    assert result == pair and result is not pair and result[0] is text


def test_rejecting_constraints_see_the_item_as_given():
    policy = ContentPolicy(text=[TextConstraint(max_size=10), TextConstraint(max_size=20, on_violation="raise")])
    assert policy.enforce("x" * 15) == "x" * 10
    with pytest.raises(ValueError, match="max_size=20"):
        policy.enforce("x" * 25)


def test_transforming_constraints_chain_in_list_order():
    policy = ContentPolicy.model_validate({"text": [{"max_size": 100}, {"max_size": 50, "truncate_side": "LEFT"}]})
    text = "".join(chr(ord("a") + i % 26) for i in range(300))
    assert policy.enforce(text) == text[50:100]


@pytest.mark.parametrize("item, name", [
    (URLAttachment(url="https://example.com/cat.png", filename="cat.png", mime_type="image/png"), "URLAttachment 'cat.png'"),
    (URLAttachment(url="https://example.com/cat.png", mime_type="image/png"), "URLAttachment ''"),
    (UploadedAttachment(id="file-1", provider="openai", mime_type="image/png"), "UploadedAttachment ''"),
])
def test_url_and_uploaded_attachments_are_skipped(caplog, item, name):
    policy = ContentPolicy(image=[ImageConstraint(unit="pixels", max_size=1, on_violation="raise")])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert policy.enforce(item) is item
    assert [r.getMessage() for r in caplog.records] == [f"Skipping constraint enforcement for {name}."]
    assert caplog.records[0].levelno == logging.DEBUG


def test_attachments_go_to_the_list_of_their_mime_type():
    reject = {"unit": "bytes", "max_size": 1, "on_violation": "raise"}
    policy = ContentPolicy(image=[ImageConstraint(**reject)], audio=[AudioConstraint(**reject)])
    for kind in ["video/mp4", "application/pdf", "", "text/plain"]:
        item = Attachment(data=b"xyz", filename="f", mime_type=kind, extension="")
        assert policy.enforce(item) is item
    with pytest.raises(ValueError, match="AudioConstraint"):
        policy.enforce(Attachment(data=b"xyz", filename="f", mime_type="audio/wav", extension="wav"))
    with pytest.raises(ValueError, match="ImageConstraint"):
        policy.enforce(Attachment(data=b"xyz", filename="f", mime_type="imagery/x", extension=""))
    thinking = Thinking(thinking="hm")
    assert policy.enforce(thinking) is thinking and policy.enforce(None) is None


def test_tuples_member_by_member():
    policy = ContentPolicy(text=[TextConstraint(max_size=3)], image=[ImageConstraint(unit="pixels", max_size=20)],
                           audio=[AudioConstraint(unit="seconds", max_size=1)])
    image, clip = image_attachment(40, 30), wav_attachment(1500)
    text, resized, (inner, cut), listed = policy.enforce(("abcdef", image, ("uvwxyz", clip), ["abcdef"]))
    assert (text, inner, listed) == ("abc", "uvw", ["abcdef"])
    assert resized.data != image.data and cut.data != clip.data
    rejecting = ContentPolicy(text=[TextConstraint(max_size=3, on_violation="raise")])
    with pytest.raises(ValueError):
        rejecting.enforce(("ok", "too long"))


def test_building_policies():
    policy = ContentPolicy.model_validate({"text": [{"max_size": 5}], "video": [{"max_size": 1}]})
    assert len(policy.text) == 1 and policy.text[0].on_violation == "transform" and policy.image is None
    for bad in [{"text": [{"unit": "chars"}]}, {"text": [ImageConstraint(unit="bytes", max_size=3)]}, {"audio": [5]}]:
        with pytest.raises(pydantic.ValidationError):
            ContentPolicy.model_validate(bad)


def test_the_package_exports():
    import vorn_inference.schema.content_policy as package
    from vorn_inference.schema.content_policy import constraint, image_constraint

    assert package.__all__ == ["AudioConstraint", "AudioUnit", "ContentPolicy", "ImageConstraint", "ImageUnit",
                               "OnViolation", "TextConstraint", "TextUnit"]
    assert package.OnViolation is constraint.OnViolation and package.ImageUnit is image_constraint.ImageUnit
    assert not hasattr(package, "BaseConstraint") and not hasattr(package, "DefaultImageCompressionConfig")
