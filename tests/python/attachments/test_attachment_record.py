"""Attachment constructors: type detection, file names, base64, data URLs, paths, options."""

import binascii
import re

import pydantic
import pytest

from samples import PDF, PNG
from vorn_inference.schema.attachment import Attachment
from vorn_inference.schema.model_id import ModelProvider

UUID_NAME = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.(.*)$")


@pytest.mark.parametrize(
    "data, mime_type, extension",
    [
        (PNG, "image/png", "png"),  # signature table
        (PDF, "application/pdf", "pdf"),
        (b"hello world\n", "text/plain", "txt"),  # libmagic, extension from the table
        (b"", "application/x-empty", "x-empty"),  # libmagic, unknown to the table: the subtype
    ],
)
def test_from_bytes_detects_the_type(data, mime_type, extension):
    attachment = Attachment.from_bytes(data)
    assert (attachment.mime_type, attachment.extension) == (mime_type, extension)
    assert attachment.data == data
    assert UUID_NAME.match(attachment.filename).group(1) == extension


@pytest.mark.parametrize(
    "filename, extension",
    [
        ("archive.tar.gz", "gz"),
        ("trailing.", ""),
        ("picture.JPG", "JPG"),  # the name's own extension wins, case kept
        ("no_dot", "png"),  # the detected extension stays
    ],
)
def test_a_given_file_name_is_kept_and_may_set_the_extension(filename, extension):
    attachment = Attachment.from_bytes(PNG, filename)
    assert (attachment.filename, attachment.extension, attachment.mime_type) == (filename, extension, "image/png")


def test_generated_names_differ_and_metadata_defaults_to_a_new_dict():
    a, b = Attachment.from_bytes(b"x", ""), Attachment.from_bytes(b"x", None, {})
    assert a.filename != b.filename and UUID_NAME.match(a.filename)
    assert a.metadata == {} and a.metadata is not b.metadata
    assert Attachment.from_bytes(b"x", metadata={"k": 1}).metadata == {"k": 1}
    assert (a.url, a.provider_config, a.context_config) == (None, {}, None)


def test_constructors_build_through_the_class_they_are_called_on():
    built = []

    class Custom(Attachment):
        @classmethod
        def from_bytes(cls, bytes, filename=None, metadata=None):
            built.append(filename)
            return super().from_bytes(bytes, filename, metadata)

    attachment = Custom.from_data_url("data:image/png;base64," + binascii.b2a_base64(PNG).decode(), "p")
    assert type(attachment) is Custom and built == ["p"]


def test_from_base64_discards_foreign_characters_and_fails_on_bad_padding():
    encoded = binascii.b2a_base64(PNG, newline=False).decode()
    assert Attachment.from_base64(encoded[:8] + "\n !" + encoded[8:]).data == PNG
    with pytest.raises(ValueError):
        Attachment.from_base64("abc")
    with pytest.raises(ValueError):
        Attachment.from_base64("aGVsbG8=é")


def test_data_url_type_comes_from_the_payload():
    payload = binascii.b2a_base64(PNG, newline=False).decode()
    attachment = Attachment.from_data_url(f"data:text/plain;base64,{payload}")
    assert attachment.mime_type == "image/png"
    # Split at the first separator: the second one is decoded with the rest (and spoils the
    # padding here), where a split at the last one would give empty data.
    with pytest.raises(ValueError):
        Attachment.from_data_url("data:x;base64,aGVs;base64,")
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        Attachment.from_data_url("data:text/plain,hello")


def test_from_path_names_the_attachment_after_the_last_segment(tmp_path, monkeypatch):
    (tmp_path / "doc.pdf").write_bytes(PDF)
    attachment = Attachment.from_path(str(tmp_path / "doc.pdf"))
    assert (attachment.filename, attachment.mime_type, attachment.url) == ("doc.pdf", "application/pdf", None)
    monkeypatch.chdir(tmp_path)
    assert Attachment.from_path("doc.pdf").filename == "doc.pdf"
    assert Attachment.from_path(tmp_path / "doc.pdf", "given.bin").filename == "given.bin"
    with pytest.raises(FileNotFoundError) as info:
        Attachment.from_path(str(tmp_path / "missing.png"))
    assert info.value.filename == str(tmp_path / "missing.png")
    with pytest.raises(IsADirectoryError):
        Attachment.from_path(str(tmp_path))


@pytest.mark.parametrize("string, name", [("a/b/c.txt", "c.txt"), ("plain.txt", "plain.txt"), ("dir/", ""),
                                          ("back\\slash.txt", "back\\slash.txt"), ("x/y?q=1#f", "y?q=1#f")])
def test_parse_filename_takes_the_text_after_the_last_slash(string, name):
    assert Attachment._parse_filename(string) == name


def test_with_kwargs_merges_options_per_provider():
    attachment = Attachment.from_bytes(b"x")
    assert attachment.with_kwargs("openai", detail="low", a=1) is attachment
    attachment.with_kwargs(ModelProvider.OPENAI, detail="high")
    assert attachment.provider_config == {ModelProvider.OPENAI: {"detail": "high", "a": 1}}
    with pytest.raises(ValueError):
        attachment.with_kwargs("nobody", detail="x")
    assert attachment.provider_config == {ModelProvider.OPENAI: {"detail": "high", "a": 1}}


def test_direct_construction_validates_the_required_fields():
    with pytest.raises(pydantic.ValidationError):
        Attachment(data=b"x", filename="f", mime_type="text/plain")
    attachment = Attachment(data=b"x", filename="f", mime_type="text/plain", extension="txt", unknown=1)
    assert not hasattr(attachment, "unknown")
    attachment.url = "assigned later"  # fields are not validated again on assignment
    assert attachment.url == "assigned later"


def test_validation_errors_do_not_quote_the_input():
    with pytest.raises(pydantic.ValidationError) as info:
        Attachment(data=b"x", url="https://cdn.example.com/f?token=SECRET")
    assert "SECRET" not in str(info.value) and "filename" in str(info.value)
