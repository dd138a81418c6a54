"""load_gsheets against a loopback stand-in for Google's token and Sheets services."""

from urllib.parse import parse_qs

import pytest

cryptography = pytest.importorskip("cryptography")
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

import vorn_core.utils.gsheets as gsheets  # noqa: E402
from harness import FakeServer, json_reply  # noqa: E402


@pytest.fixture(scope="module")
def private_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode()


@pytest.fixture
def google(monkeypatch):
    with FakeServer() as srv:
        monkeypatch.setattr(gsheets, "TOKEN_URI", srv.url + "/token")
        monkeypatch.setattr(gsheets, "SHEETS_API_URL", srv.url)
        srv.route("POST", "/token", json_reply({"access_token": "tok", "expires_in": 3600}))
        yield srv


def test_reads_rows_as_records_by_worksheet_id(google, private_key):
    google.route(
        "GET",
        "/v4/spreadsheets/sheet-1",
        json_reply({"sheets": [{"properties": {"sheetId": 0, "title": "Other"}},
                               {"properties": {"sheetId": 42, "title": "Bob's prompts"}}]}),
    )
    google.route(
        "GET",
        "/v4/spreadsheets/sheet-1/values/%27Bob%27%27s%20prompts%27",
        json_reply({"values": [["name", "model"], ["a", "openai/gpt"], ["b"]]}),
    )
    rows = gsheets.load_gsheets("svc@example.iam", private_key, "sheet-1", "42")
    assert rows == [{"name": "a", "model": "openai/gpt"}, {"name": "b", "model": ""}]

    grant = parse_qs(google.requests_to("/token")[0].body.decode())
    assert grant["grant_type"] == ["urn:ietf:params:oauth:grant-type:jwt-bearer"]
    assert grant["assertion"][0].count(".") == 2  # a signed JWT
    lookups = [r for r in google.requests if r.method == "GET"]
    assert all(r.header("Authorization") == "Bearer tok" for r in lookups)


def test_unknown_worksheet_and_error_status(google, private_key):
    google.route("GET", "/v4/spreadsheets/s", json_reply({"sheets": [{"properties": {"sheetId": 1, "title": "T"}}]}))
    with pytest.raises(ValueError, match="Worksheet '9' not found"):
        gsheets.load_gsheets("svc@example.iam", private_key, "s", "9")
    google.route("GET", "/v4/spreadsheets/denied", json_reply({"error": "no"}, status=403))
    with pytest.raises(ValueError, match="HTTP status 403"):
        gsheets.load_gsheets("svc@example.iam", private_key, "denied", "1")


def test_is_exported_by_the_utils_package():
    import vorn_core.utils

    assert vorn_core.utils.load_gsheets is gsheets.load_gsheets
