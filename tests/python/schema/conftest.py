import pytest

from vorn_inference.schema.attachment import Attachment, URLAttachment


@pytest.fixture
def attachment():
    return Attachment.from_bytes(b"\x89PNG\r\n\x1a\n" + b"\x00" * 16, filename="dot.png")


@pytest.fixture
def url_attachment():
    # With its MIME type given, the attachment makes no request.
    return URLAttachment(url="https://example.com/a.png", mime_type="image/png")
