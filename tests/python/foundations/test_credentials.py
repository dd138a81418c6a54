"""OAuth refresh-token credentials against a loopback token endpoint."""

import asyncio
import json
import socket
import time
from urllib.parse import parse_qsl

import httpx
import pytest

import vorn_inference.schema.credentials as credentials_module
from harness import Reply, body_reply, json_reply
from harness.fixtures import server  # noqa: F401
from vorn_inference.schema.credentials import EXPIRES_IN_BUFFER, GOOGLE_OAUTH_TOKEN_URL, OAuthCredentials

SECRETS = {"client_id": "id-123.apps", "client_secret": "s3cr/et+&=", "refresh_token": "1//refresh-tok"}


@pytest.fixture
def endpoint(server, monkeypatch):
    monkeypatch.setattr(credentials_module, "GOOGLE_OAUTH_TOKEN_URL", server.url + "/token")
    return server


@pytest.fixture
def clock(monkeypatch):
    class Clock:
        now = 1_000_000.0

    monkeypatch.setattr(time, "time", lambda: Clock.now)
    return Clock


def token_reply(token="tok-1", expires_in=3600, **extra):
    return json_reply({"access_token": token, "expires_in": expires_in, "token_type": "Bearer", **extra})


def test_constants_and_record():
    assert GOOGLE_OAUTH_TOKEN_URL.startswith("https://") and GOOGLE_OAUTH_TOKEN_URL.endswith("/token")
    assert EXPIRES_IN_BUFFER == 300
    creds = OAuthCredentials(**SECRETS)
    assert creds.client_secret.get_secret_value() == SECRETS["client_secret"]
    assert OAuthCredentials.model_validate(SECRETS).refresh_token.get_secret_value() == SECRETS["refresh_token"]
    assert creds._access_token is None and creds._expires_at is None
    assert creds._refresh_lock is not OAuthCredentials(**SECRETS)._refresh_lock
    with pytest.raises(ValueError):
        OAuthCredentials(client_id="a", client_secret="b")
    with pytest.raises(ValueError):
        OAuthCredentials(client_id=1, client_secret="b", refresh_token="c")


async def test_first_call_posts_the_form_once(endpoint, clock):
    endpoint.route("POST", "/token", token_reply("tok-A"))
    creds = OAuthCredentials(**SECRETS)
    assert await creds.get_access_token() == "tok-A"
    [request] = endpoint.requests
    assert request.header("content-type").startswith("application/x-www-form-urlencoded")
    assert parse_qsl(request.body.decode()) == [*SECRETS.items(), ("grant_type", "refresh_token")]
    assert creds._expires_at == clock.now + 3600
    assert await creds.get_access_token() == "tok-A" and len(endpoint.requests) == 1


async def test_concurrent_callers_share_one_refresh(endpoint, clock):
    endpoint.route("POST", "/token", Reply(status=200, headers=[("Content-Type", "application/json")],
                                           writes=[(0.0, b'{"access_token": "shared", "expires_in": 3600}')],
                                           delay=0.1))
    creds = OAuthCredentials(**SECRETS)
    assert await asyncio.gather(*(creds.get_access_token() for _ in range(5))) == ["shared"] * 5
    assert len(endpoint.requests) == 1


async def test_renewal_boundary(endpoint, clock):
    endpoint.route("POST", "/token", token_reply("t1", 3600), token_reply("t2", 3600))
    creds = OAuthCredentials(**SECRETS)
    start = clock.now
    assert await creds.get_access_token() == "t1"
    for later in (3600 - 301, 3600 - 300):
        clock.now = start + later
        assert await creds.get_access_token() == "t1"
    assert len(endpoint.requests) == 1
    clock.now = start + 3600 - 299
    assert await creds.get_access_token() == "t2" and len(endpoint.requests) == 2


async def test_short_lived_tokens_refresh_on_every_call(endpoint, clock):
    endpoint.route("POST", "/token", token_reply("a", 300), token_reply("b", 300), token_reply("c", 120))
    creds = OAuthCredentials(**SECRETS)
    tokens = []
    for _ in range(3):
        tokens.append(await creds.get_access_token())
        clock.now += 0.001
    assert tokens == ["a", "b", "c"]


@pytest.mark.parametrize("reply, message", [
    (body_reply('  {"error": "invalid_grant"}\n  ', status=400, content_type="application/json"),
     'Failed to refresh access token (status 400): {"error": "invalid_grant"}'),
    (body_reply("", status=500), "Failed to refresh access token (status 500): No response body"),
    (body_reply(" \n ", status=503), "Failed to refresh access token (status 503): No response body"),
    (body_reply("moved", status=302), "Failed to refresh access token (status 302): moved"),
])
async def test_failure_statuses(endpoint, clock, reply, message):
    endpoint.route("POST", "/token", reply, token_reply("after"))
    creds = OAuthCredentials(**SECRETS)
    with pytest.raises(ValueError) as info:
        await creds.get_access_token()
    assert str(info.value) == message and isinstance(info.value.__cause__, httpx.HTTPStatusError)
    assert not creds._refresh_lock.locked()
    assert await creds.get_access_token() == "after" and len(endpoint.requests) == 2


@pytest.mark.parametrize("reply, message, cause", [
    (body_reply("not json", content_type="application/json"), r"^Failed to refresh access token: .", json.JSONDecodeError),
    (json_reply({"expires_in": 3600}), r"^Failed to refresh access token: 'access_token'$", KeyError),
    (json_reply({"access_token": "x"}), r"^Failed to refresh access token: 'expires_in'$", KeyError),
    (json_reply(["access_token"]), r"^Failed to refresh access token: list indices", TypeError),
    (json_reply({"access_token": "x", "expires_in": "3600"}), r"^Failed to refresh access token: unsupported operand",
     TypeError),
])
async def test_unreadable_answers(endpoint, clock, reply, message, cause):
    endpoint.route("POST", "/token", reply, token_reply("after"))
    creds = OAuthCredentials(**SECRETS)
    with pytest.raises(ValueError, match=message) as info:
        await creds.get_access_token()
    assert isinstance(info.value.__cause__, cause)
    assert await creds.get_access_token() == "after" and len(endpoint.requests) == 2


async def test_refused_connection_passes_through(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(credentials_module, "GOOGLE_OAUTH_TOKEN_URL", f"http://127.0.0.1:{port}/token")
    creds = OAuthCredentials(**SECRETS)
    for _ in range(2):
        with pytest.raises(httpx.ConnectError):
            await creds.get_access_token()
    assert not creds._refresh_lock.locked()


async def test_secrets_never_show(endpoint, clock):
    endpoint.route("POST", "/token", token_reply("access-XYZ", refresh_token="new-refresh"))
    creds = OAuthCredentials(**SECRETS)

    def shown():
        return repr(creds) + str(creds) + creds.model_dump_json() + json.dumps(creds.model_dump(mode="json"))

    for _ in range(2):
        text = shown()
        assert all(v not in text for v in SECRETS.values()) and "access-XYZ" not in text and "**********" in text
        await creds.get_access_token()
    assert creds.refresh_token.get_secret_value() == SECRETS["refresh_token"]
    assert set(OAuthCredentials.model_fields) == {"client_id", "client_secret", "refresh_token"}
