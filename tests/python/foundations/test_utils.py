"""The utils package: validation, OpenAI/OpenRouter helpers, Google auth, LangChain models, base64, sizes."""

import base64
import io
import json
import logging
import pickle
import struct
import sys
import threading
import wave
import zlib

import pytest

import vorn_inference.utils as utils
from vorn_inference.utils import google as google_utils
from vorn_inference.utils.io_utils import DEFAULT_BASE64_ALLOWED_MIMETYPES
from vorn_inference.utils.size import SizeUnit


def test_package_exports_in_order():
    assert utils.__all__ == [
        "SizeUnit", "TraceValue", "base64_to_bytes", "build_google_auth_params", "build_openai_embedded_error",
        "build_openrouter_provider_config", "coerce_openai_status_code", "get_openai_model_id_path", "get_size",
        "is_valid_url", "load_langchain_model", "parse_model_data", "validate_os", "validate_trace_attributes"]
    assert "vorn_inference.utils.build_invoker" not in sys.modules


# --- validation ---------------------------------------------------------------------------------

@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="platform identifiers of Linux")
def test_validate_os_on_linux():
    from vorn_inference.utils import validate_os

    for ok in ("linux", ("win", "linux"), ("linux", "darwin"), "lin", ""):
        assert validate_os(ok, "X") is None
    with pytest.raises(OSError) as info:
        validate_os("win", "WindowsMicInputStreamer")
    assert str(info.value) == ("The 'WindowsMicInputStreamer' is only supported on the following systems: win.")
    with pytest.raises(OSError, match=r"following systems: win, darwin\.$"):
        validate_os(("win", "darwin"), "X")
    for none in ((), None):
        with pytest.raises(OSError) as info:
            validate_os(none, "Cam")
        assert str(info.value) == "The 'Cam' is not supported on any operating system."


def test_validate_trace_attributes(caplog):
    from vorn_inference.schema.enums import MessageRole

    log = logging.getLogger("trace-test")
    assert utils.validate_trace_attributes(None, log) == {} and utils.validate_trace_attributes({}, log) == {}
    given = {"s": "x", "b": True, "i": 3, "f": 1.5, "l": [1], "role": MessageRole.USER, "n": None}
    with caplog.at_level(logging.WARNING, logger="trace-test"):
        out = utils.validate_trace_attributes(given, log)
    assert list(out.items()) == [("s", "x"), ("b", True), ("i", 3), ("f", 1.5), ("role", MessageRole.USER)]
    assert out["role"] is MessageRole.USER and len(given) == 7
    assert [r.getMessage() for r in caplog.records] == [
        "Skipping trace attribute 'l' with unsupported value type 'list'.",
        "Skipping trace attribute 'n' with unsupported value type 'NoneType'.",
    ]
    assert utils.TraceValue.__args__ == (str, bool, int, float)


def test_deprecated_is_valid_url_warns_every_call(caplog):
    from vorn_core.utils import is_valid_url as core_check

    with caplog.at_level(logging.WARNING, logger="vorn_inference.utils.validation"):
        assert utils.is_valid_url("https://example.com/x") is core_check("https://example.com/x") is True
        assert utils.is_valid_url("http://127.0.0.1/") is core_check("http://127.0.0.1/")
    warnings = [r for r in caplog.records if r.name == "vorn_inference.utils.validation"]
    assert len(warnings) == 2 and "will be removed in v0.7.0" in warnings[0].getMessage()


# --- OpenAI and OpenRouter helpers -----------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    (429, 429), ("429", 429), ("0429", 429), (-1, -1), (0, 0),
    ("-1", None), (" 429", None), ("429 ", None), ("", None), (True, None), (False, None), (429.0, None),
    (None, None), ("٤٢٩", None), ("12345678901234567890", 12345678901234567890),
])
def test_coerce_openai_status_code(value, expected):
    got = utils.coerce_openai_status_code(value)
    assert got == expected and (expected is None or type(got) is int)


@pytest.mark.parametrize("args, message, code, status", [
    (("", None), "The model provider reported an error in the response.", None, None),
    ((None, None), "The model provider reported an error in the response.", None, None),
    (("slow down", "rate_limit_exceeded"), "slow down", "rate_limit_exceeded", None),
    (("m", "429"), "m", "429", 429),
    (("m", "429", 503), "m", "429", 503),
    (("m", 400, "0"), "m", 400, 400),
    (("m", None, "0"), "m", None, None),
    (("m", 0, None), "m", 0, 0),
])
def test_build_openai_embedded_error(args, message, code, status):
    error = utils.build_openai_embedded_error(*args)
    assert type(error) is Exception and str(error) == message
    assert error.code == code and error.status_code == status


def test_get_openai_model_id_path():
    from vorn_inference.constants import OPENAI_DEFAULT_URL as url

    assert utils.get_openai_model_id_path(url) is None
    assert utils.get_openai_model_id_path(url + "///") is None
    for other in (url.upper(), url + "/x", "http://localhost:8000/v1/"):
        assert utils.get_openai_model_id_path(other) == other


def test_build_openrouter_provider_config():
    assert utils.build_openrouter_provider_config("openai") == {"order": ["openai"]}
    names = ["a", "b"]
    config = utils.build_openrouter_provider_config(names)
    assert config == {"order": ["a", "b"]} and config["order"] is names
    assert utils.build_openrouter_provider_config([]) == {"order": []}
    prefs = {"order": ["x"], "allow_fallbacks": False}
    assert utils.build_openrouter_provider_config(prefs) is prefs
    assert utils.build_openrouter_provider_config(None) is None
    names_tuple = ("a", "b")
    assert utils.build_openrouter_provider_config(names_tuple) is names_tuple


# --- Google authentication -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def service_account_info():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    return {
        "type": "service_account", "project_id": "file-project", "private_key_id": "k1", "private_key": pem,
        "client_email": "sa@file-project.iam.gserviceaccount.com", "client_id": "1",
        "token_uri": "https://oauth2.example.invalid/token",
    }


def test_google_api_key_and_empty_shapes():
    assert utils.build_google_auth_params(None, None, None, "p", "us-central1") == {}
    assert utils.build_google_auth_params("key", None, None, "p", "l") == {"api_key": "key"}
    assert utils.build_google_auth_params("", None, None, None, None) == {"api_key": ""}


@pytest.mark.parametrize("given", [("", "/nonexistent.json", None), ("k", None, {}), (None, "/x", {}), ("k", "/x", {})])
def test_google_more_than_one_credential_fails_before_reading(given):
    with pytest.raises(ValueError) as info:
        utils.build_google_auth_params(*given, None, None)
    assert str(info.value).startswith("Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided.")
    assert "(file path or dict)for Google Vertex AI." in str(info.value)


# The file loader of google-auth warns that it accepts every credential type; it is the one named for this road.
@pytest.mark.filterwarnings("ignore:The load_credentials_from_file method is deprecated:DeprecationWarning")
def test_google_service_account_record_and_file(tmp_path, service_account_info, monkeypatch):
    from google.oauth2 import service_account
    from vorn_inference.constants import GOOGLE_SCOPES

    params = utils.build_google_auth_params(None, None, service_account_info, None, "europe-west4")
    assert list(params) == ["vertexai", "credentials", "project", "location"]
    assert params["vertexai"] is True and params["project"] == "file-project" and params["location"] == "europe-west4"
    assert isinstance(params["credentials"], service_account.Credentials)
    assert list(params["credentials"].scopes) == GOOGLE_SCOPES

    path = tmp_path / "sa.json"
    path.write_text(json.dumps(service_account_info))
    params = utils.build_google_auth_params(None, str(path), None, "", None)
    assert params["project"] == "file-project" and params["location"] is None
    assert list(params["credentials"].scopes) == GOOGLE_SCOPES
    assert utils.build_google_auth_params(None, str(path), None, "mine", None)["project"] == "mine"

    record = dict(service_account_info)
    del record["project_id"]
    params = utils.build_google_auth_params(None, None, record, None, None)
    assert "project" in params and params["project"] is None

    with pytest.raises(Exception):
        utils.build_google_auth_params(None, str(tmp_path / "missing.json"), None, None, None)


# --- LangChain models ------------------------------------------------------------------------------

LC_PACKAGE = '''
from typing import Any, List, Optional
from langchain_core.embeddings import Embeddings
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from pydantic import BaseModel


class EchoChat(BaseChatModel):
    model_name: str = ""
    model: Optional[str] = None
    model_id: Optional[str] = None
    temperature: float = 0.0

    def __init__(self, **data: Any):
        super().__init__(**data)

    @property
    def _llm_type(self) -> str:
        return "echo"

    def _generate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content="x"))])


class NamedEmbeddings(BaseModel, Embeddings):
    model: str

    def embed_documents(self, texts: List[str]) -> List[List[float]]:
        return [[0.0] for _ in texts]

    def embed_query(self, text: str) -> List[float]:
        return [0.0]


class NotAModel:
    def __init__(self, **kwargs):
        raise AssertionError("must never be called")
'''


@pytest.fixture
def lc_package(tmp_path, monkeypatch):
    pkg = tmp_path / "lcfake_pkg" / "sub"
    pkg.mkdir(parents=True)
    (tmp_path / "lcfake_pkg" / "__init__.py").write_text("from lcfake_pkg.sub.models import EchoChat\n")
    (pkg / "__init__.py").write_text("")
    (pkg / "models.py").write_text(LC_PACKAGE)
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "lcfake_pkg"
    for name in [n for n in sys.modules if n.startswith("lcfake_pkg")]:
        del sys.modules[name]


def test_load_langchain_model(lc_package):
    chat = utils.load_langchain_model("lcfake_pkg.sub.models.EchoChat", "echo-1", {"temperature": 0.5})
    assert type(chat).__name__ == "EchoChat" and chat.model == "echo-1" and chat.temperature == 0.5
    emb = utils.load_langchain_model("lcfake_pkg.sub.models.NamedEmbeddings", "e-1", {})
    assert emb.model == "e-1"
    with pytest.raises(TypeError, match="multiple values for keyword argument 'model'"):
        utils.load_langchain_model("lcfake_pkg.sub.models.EchoChat", "a", {"model": "b"})


@pytest.mark.parametrize("path, error, message", [
    ("EchoChat", ValueError, r"^Invalid format: 'EchoChat'\. Expected '<package>\.<class>'\.$"),
    ("lcfake_pkg.sub.models.Missing", AttributeError, "Missing"),
    ("no_such_pkg_xyz.Chat", ImportError, "no_such_pkg_xyz"),
    ("lcfake_pkg.sub.models.NotAModel", ValueError, "Expected a subclass of BaseChatModel or Embeddings"),
    ("os.system", ValueError, r"^Invalid LangChain model class: 'os.system'\."),
])
def test_load_langchain_model_failures(lc_package, path, error, message):
    with pytest.raises(error, match=message) as info:
        utils.load_langchain_model(path, "m", {})
    if error is ValueError and "format" in message:
        assert info.value.__cause__ is None


def test_parse_model_data(lc_package):
    from lcfake_pkg.sub.models import EchoChat, NamedEmbeddings

    assert utils.parse_model_data(EchoChat(model_name="n")) == {"name": "n", "path": "lcfake_pkg.EchoChat"}
    assert utils.parse_model_data(EchoChat(model="", model_id="id-1"))["name"] == "id-1"
    # Several keys set: always the same, fixed choice.
    assert utils.parse_model_data(EchoChat(model="a", model_name="b", model_id="c"))["name"] == "a"
    assert utils.parse_model_data(NamedEmbeddings(model="e")) == {"name": "e", "path": "lcfake_pkg.NamedEmbeddings"}
    with pytest.raises(ValueError) as info:
        utils.parse_model_data(EchoChat())
    assert str(info.value) == "The model name is not found in the model data." and info.value.__cause__ is None
    with pytest.raises(AttributeError):
        utils.parse_model_data(object())
    from vorn_inference.utils.langchain import MODEL_NAME_KEYS
    assert MODEL_NAME_KEYS == {"model", "model_name", "model_id"}


# --- base64 gated by MIME sniffing ----------------------------------------------------------------

def _png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


def _wav():
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 100)
    return buf.getvalue()


MEDIA = {
    "png": _png(),
    "jpeg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9",
    "wav": _wav(),
    "mp4": b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2\x00\x00\x00\x08free",
}


def b64(data):
    return base64.b64encode(data).decode()


@pytest.mark.parametrize("kind", MEDIA)
def test_media_decodes_to_bytes(kind):
    assert DEFAULT_BASE64_ALLOWED_MIMETYPES == ("image/*", "audio/*", "video/*")
    assert utils.base64_to_bytes(b64(MEDIA[kind])) == MEDIA[kind]


@pytest.fixture
def io_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vorn_inference.utils.io_utils")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "vorn_inference.utils.io_utils"]


NOT_BASE64 = "Value is not valid base64, returning original string."


@pytest.mark.parametrize("text, logged", [
    (b64(b"just some words"), []),
    (b64(json.dumps({"a": 1}).encode()), []),
    ("", []),
    (b64(MEDIA["png"])[:40] + "\n" + b64(MEDIA["png"])[40:], [("DEBUG", NOT_BASE64)]),
    ("aGVs bG8=", [("DEBUG", NOT_BASE64)]),
    (base64.urlsafe_b64encode(b"\xfb\xff\xfe" * 4).decode(), [("DEBUG", NOT_BASE64)]),
    ("aGVsbG8", [("DEBUG", NOT_BASE64)]),
    ("data:image/png;base64," + b64(MEDIA["png"]), [("DEBUG", NOT_BASE64)]),
    ("aGVsbG8é", [("DEBUG", NOT_BASE64)]),
    ("A===", [("DEBUG", NOT_BASE64)]),
])
def test_text_comes_back_unchanged(text, logged, io_log):
    assert utils.base64_to_bytes(text) is text
    assert io_log() == logged


def test_allowed_mimetypes(io_log):
    png = b64(MEDIA["png"])
    assert utils.base64_to_bytes(b64(b"hello"), allowed_mimetypes=None) == b"hello"
    assert utils.base64_to_bytes("", allowed_mimetypes=None) == b""
    assert utils.base64_to_bytes(png, allowed_mimetypes=[]) is png
    assert utils.base64_to_bytes(png, allowed_mimetypes=["image/png"]) == MEDIA["png"]
    assert utils.base64_to_bytes(png, allowed_mimetypes=["audio/*", "image/p?g"]) == MEDIA["png"]
    assert utils.base64_to_bytes(png, allowed_mimetypes=["image/[!p]*"]) is png
    assert utils.base64_to_bytes(png, allowed_mimetypes=["image"]) is png
    assert utils.base64_to_bytes(png, allowed_mimetypes=["IMAGE/*"]) is png
    assert io_log() == []
    assert utils.base64_to_bytes(png, allowed_mimetypes=[3]) is png
    assert utils.base64_to_bytes(png, allowed_mimetypes=5) is png
    assert io_log() == [("DEBUG", NOT_BASE64)] * 2


@pytest.mark.parametrize("value", [b"aGVsbG8=", 5, None])
def test_non_text_is_refused(value, io_log):
    with pytest.raises(ValueError, match=r"^Input must be a string\.$"):
        utils.base64_to_bytes(value)
    assert io_log() == []


def test_unexpected_errors_are_logged(io_log):
    class Boom:
        def __iter__(self):
            raise RuntimeError("boom")

    png = b64(MEDIA["png"])
    assert utils.base64_to_bytes(png, allowed_mimetypes=Boom()) is png
    assert io_log() == [("ERROR", "Unexpected error while decoding base64: boom")]


def test_base64_from_many_threads():
    png = b64(MEDIA["png"])
    results = []

    def work():
        results.extend(utils.base64_to_bytes(png) for _ in range(20))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [MEDIA["png"]] * 80


# --- object sizes -----------------------------------------------------------------------------------

def test_size_units():
    assert [(u.name, int(u)) for u in SizeUnit] == [("BYTES", 0), ("KB", 1), ("MB", 2), ("GB", 3)]
    assert SizeUnit.MB == 2 and SizeUnit.__doc__ == "Defines the valid size units."
    assert pickle.loads(pickle.dumps(SizeUnit.KB)) is SizeUnit.KB


def test_get_size():
    obj = b"x" * 1500
    n = len(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL))
    assert utils.get_size(obj) == float(n) and type(utils.get_size(obj)) is float
    assert utils.get_size(obj, SizeUnit.KB) == n / 1024
    assert utils.get_size(obj, unit=SizeUnit.MB) == n / 1024 ** 2
    assert utils.get_size([]) > 0 and utils.get_size("") > 0
    with pytest.raises(ValueError):
        utils.get_size(obj, "MB")
    with pytest.raises(ValueError) as info:
        utils.get_size(threading.Lock())
    assert str(info.value).startswith("Failed to get the pickle-serialized size of the object: ")
    assert isinstance(info.value.__cause__, TypeError) and str(info.value.__cause__) in str(info.value)
