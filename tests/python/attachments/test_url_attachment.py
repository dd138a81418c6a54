"""URLAttachment: URL checks, the MIME probe over loopback, defaults and printable form."""

import logging

import pydantic
import pytest

from harness import Reply, body_reply, chunked_reply, redirect_reply
from harness.fixtures import server  # noqa: F401
from vorn_inference.schema.attachment import URLAttachment

LOGGER = "vorn_inference.schema.attachment.url_attachment"

pytestmark = pytest.mark.usefixtures("loopback")


def head_reply(status=200, content_type=None, location=None):
    """A HEAD answer: headers only, no body on the wire."""
    headers = []
    if content_type is not None:
        headers.append(("Content-Type", content_type))
    if location is not None:
        headers.append(("Location", location))
    return Reply(status=status, headers=headers)


def get_reply(status=206, content_type="image/jpeg"):
    return body_reply(b"x", status, content_type)


def probe(server, path="/file"):
    return URLAttachment(url=server.url + path)


def methods(server):
    return [r.method for r in server.requests]


def test_a_given_mime_type_makes_no_request(server):
    attachment = URLAttachment(url=server.url + "/v.mp4", mime_type="video/mp4")
    assert (attachment.mime_type, attachment.extension, attachment.filename, attachment.data) == (
        "video/mp4", ".mp4", "", b"")
    assert attachment.metadata == {} and server.requests == []
    kept = URLAttachment(url=server.url + "/x", mime_type="Video/MP4; a=b", extension="MP4")
    assert (kept.mime_type, kept.extension) == ("Video/MP4; a=b", "MP4")
    assert URLAttachment(url=server.url + "/x", mime_type="application/x-nothing-known").extension == ""


def test_head_content_type_settles_the_type_in_one_request(server, caplog):
    server.route("HEAD", "/file", head_reply(content_type="Video/MP4; codecs=avc1"))
    attachment = probe(server)
    assert (attachment.mime_type, attachment.extension) == ("video/mp4", ".mp4")
    assert methods(server) == ["HEAD"] and caplog.messages == []


def test_head_without_type_leads_to_a_ranged_get(server, caplog):
    server.route("HEAD", "/file", head_reply())
    server.route("GET", "/file", get_reply())
    assert probe(server).mime_type == "image/jpeg"
    assert methods(server) == ["HEAD", "GET"] and caplog.messages == []
    assert server.requests[1].header("range") == "bytes=0-0"


def test_a_failed_head_is_logged_and_the_get_decides(server, caplog):
    server.route("HEAD", "/file", head_reply(405))
    server.route("GET", "/file", get_reply(content_type="audio/mpeg"))
    assert probe(server).mime_type == "audio/mpeg"
    assert len(caplog.messages) == 1
    assert caplog.messages[0].startswith(f"HEAD request failed for URL: {server.url}/file. Error: ")
    assert "405" in caplog.messages[0]


def test_no_usable_type_falls_back_to_octet_stream(server, caplog):
    server.route("HEAD", "/file", head_reply())
    server.route("GET", "/file", get_reply(status=500, content_type="text/html"))
    with caplog.at_level(logging.WARNING, LOGGER):
        attachment = probe(server)
    assert attachment.mime_type == "application/octet-stream" and attachment.extension == ".bin"
    assert [r.levelname for r in caplog.records] == ["WARNING", "ERROR"]
    assert caplog.messages[1] == (f"Invalid MIME type detected for URL: {server.url}/file. Using default MIME type: "
                                  "application/octet-stream")


def test_an_announced_octet_stream_is_logged_too(server, caplog):
    server.route("HEAD", "/file", head_reply(content_type="application/octet-stream"))
    with caplog.at_level(logging.ERROR, LOGGER):
        assert probe(server).mime_type == "application/octet-stream"
    assert caplog.messages[0].startswith("Invalid MIME type detected for URL: ")


def test_an_unreachable_host_fails_after_two_warnings(caplog):
    url = "http://127.0.0.1:9/file?token=SECRET"
    with caplog.at_level(logging.WARNING, LOGGER):
        with pytest.raises(RuntimeError) as info:
            URLAttachment(url=url)
    assert str(info.value) == ("Failed to detect MIME type for URL: http://127.0.0.1:9/file. Both HEAD and GET "
                               "requests failed.")
    assert [m.split(" ")[0] for m in caplog.messages] == ["HEAD", "GET"]
    assert all("SECRET" not in m for m in caplog.messages)


def test_a_head_redirect_goes_on_to_the_get_which_follows_it(server):
    server.route("HEAD", "/file", head_reply(301, content_type="text/html", location="/moved"))
    server.route("GET", "/file", redirect_reply("/moved", 302))
    server.route("GET", "/moved", get_reply(content_type="image/png"))
    assert probe(server).mime_type == "image/png"
    assert [(r.method, r.path) for r in server.requests] == [("HEAD", "/file"), ("GET", "/file"), ("GET", "/moved")]


def test_every_redirect_hop_must_be_a_valid_url(server, caplog):
    server.route("HEAD", "/file", head_reply())
    server.route("GET", "/file", redirect_reply("http://10.1.2.3/internal?key=SECRET", 302))
    with caplog.at_level(logging.WARNING, LOGGER):
        attachment = probe(server)
    # The HEAD succeeded without a type: the failed GET leaves the default type.
    assert attachment.mime_type == "application/octet-stream"
    assert "redirected to a URL that may not be fetched: http://10.1.2.3/internal" in caplog.messages[0]
    assert "SECRET" not in caplog.text


def test_the_get_stops_reading_once_the_headers_are_in(server, caplog):
    server.route("HEAD", "/big", head_reply())
    # A server that ignores the range and then stalls: waiting for the body would end in a
    # read time-out, a failed GET and the default type.
    server.route("GET", "/big", Reply(headers=[("Content-Type", "video/webm")], chunked=True,
                                      writes=[(0.0, b"x" * 65536), (60.0, b"rest")]))
    assert probe(server, "/big").mime_type == "video/webm"
    assert caplog.messages == []


def test_invalid_urls_are_refused_before_any_request(monkeypatch):
    monkeypatch.delenv("VORN_CORE_ALLOW_LOOPBACK_URLS")
    with pytest.raises(pydantic.ValidationError) as info:
        URLAttachment(url="http://127.0.0.1:9/x?token=SECRET", mime_type="text/plain")
    assert "Invalid or unsafe URL: http://127.0.0.1:9/x" in str(info.value)
    assert "SECRET" not in str(info.value)


def test_defaults_fill_the_callers_dictionary(server):
    data = {"url": server.url + "/v", "mime_type": "video/mp4"}
    attachment = URLAttachment.model_validate(data)
    assert data == {"url": server.url + "/v", "mime_type": "video/mp4", "extension": ".mp4", "metadata": {}}
    assert URLAttachment.model_validate(attachment) is attachment

    without_url = {"mime_type": "text/plain"}
    with pytest.raises(pydantic.ValidationError, match="extension"):
        URLAttachment.model_validate(without_url)
    assert without_url == {"mime_type": "text/plain", "metadata": {}}
    assert URLAttachment(mime_type="a/b", extension="").url is None
    with pytest.raises(pydantic.ValidationError):
        URLAttachment(url=server.url + "/v", mime_type="a/b", metadata=None)


def test_empty_mime_type_is_probed_and_empty_extension_derived(server):
    server.route("HEAD", "/file", head_reply(content_type="image/gif"))
    attachment = URLAttachment(url=server.url + "/file", mime_type="", extension="")
    assert (attachment.mime_type, attachment.extension) == ("image/gif", ".gif")


def test_parse_content_type():
    assert URLAttachment._parse_content_type("text/HTML ; charset=utf-8") == "text/HTML"
    assert URLAttachment._parse_content_type("foo") == "foo"
    assert URLAttachment._parse_content_type(None) == "application/octet-stream"
    assert URLAttachment._parse_content_type("  ;x") == "application/octet-stream"


def test_printable_form_and_dump(server):
    attachment = URLAttachment(url=server.url + "/v.mp4?sig=SECRET", mime_type="video/mp4", data=b"zz",
                               filename="given", metadata={"a": 1})
    assert repr(attachment) == f"URLAttachment(url='{server.url}/v.mp4', mime_type='video/mp4', metadata=\"{{'a': 1}}\")"
    assert str(attachment) == repr(attachment)
    assert list(attachment.model_dump()) == ["mime_type", "extension", "url", "metadata", "provider_config",
                                             "context_config"]
    with pytest.raises(ValueError, match="Attachment data is empty."):
        URLAttachment(url=server.url + "/v", mime_type="video/mp4").to_base64()
