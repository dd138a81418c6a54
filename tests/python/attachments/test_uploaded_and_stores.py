"""UploadedAttachment and AttachmentStore records."""

import pydantic
import pytest

from vorn_inference.schema.attachment import Attachment, UploadedAttachment
from vorn_inference.schema.attachment_store import AttachmentStore


def test_uploaded_attachment_defaults():
    a, b = UploadedAttachment(id="file-1", provider="openai"), UploadedAttachment(id="f", provider="openai")
    assert isinstance(a, Attachment)
    assert (a.data, a.filename, a.mime_type, a.extension, a.url, a.metadata) == (b"", "", "", "", None, {})
    assert a.metadata is not b.metadata
    with pytest.raises(ValueError, match=r"^Attachment data is empty\.$"):
        a.to_base64()
    with pytest.raises(ValueError, match=r"^Attachment mime type is empty\.$"):
        a.to_data_url()


def test_uploaded_attachment_validation_and_dump():
    data = {"id": "files/abc", "provider": "google"}
    record = UploadedAttachment.model_validate(data)
    assert data["metadata"] == {}  # the caller's mapping gains the entry
    full = UploadedAttachment(id="x", provider="anthropic", data=b"d", filename="f", mime_type="image/png",
                              extension="png", url="https://files.example.com/x")
    assert list(full.model_dump()) == ["url", "metadata", "provider_config", "context_config", "id", "provider"]
    assert record.mime_type == ""
    for bad in ({"provider": "openai"}, {"id": "x"}, {"id": "x", "provider": "openai", "metadata": None}):
        with pytest.raises(pydantic.ValidationError):
            UploadedAttachment(**bad)


def test_uploaded_attachment_printable_form():
    record = UploadedAttachment(id="files/1", provider="google", url="https://g.example.com/f?key=SECRET",
                                metadata={"size": 3})
    assert repr(record) == ("UploadedAttachment(id='files/1', provider='google', url='https://g.example.com/f', "
                            "metadata=\"{'size': 3}\")")
    assert str(record) == repr(record)
    assert "url=None" in repr(UploadedAttachment(id="1", provider="xai"))


def test_attachment_store():
    a, b = AttachmentStore(id="vs_1", provider="openai"), AttachmentStore(id="vs_2", provider="openai", extra=1)
    assert a.metadata == {} and a.metadata is not b.metadata and not hasattr(b, "extra")
    assert repr(a) == "AttachmentStore(id='vs_1', provider='openai', metadata='{}')" == str(a)
    assert repr(AttachmentStore(id="it's", provider="google", metadata={"n": "x"})) == (
        "AttachmentStore(id=\"it's\", provider='google', metadata=\"{'n': 'x'}\")")
    for bad in ({"provider": "openai"}, {"id": "x"}, {"id": 1, "provider": "openai"},
                {"id": "x", "provider": "openai", "metadata": {1: "not a text key"}}):
        with pytest.raises(pydantic.ValidationError):
            AttachmentStore(**bad)
