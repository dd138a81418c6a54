"""Model-name constants and the once-per-process warnings of deprecated ones."""

import datetime
import locale
import logging
import pickle
import subprocess
import sys
import threading

import pytest

import vorn_inference.model as model
from vorn_inference.model import (
    AnthropicLM, CohereEM, DeepSeekLM, GoogleEM, GoogleLM, JinaEM, OpenAIEM, OpenAILM, SeaLionLM, TwelveLabsEM,
    VoyageEM, XAILM)
from vorn_inference.model.deprecated import Deprecated


@pytest.fixture(autouse=True)
def fresh_warnings():
    Deprecated.reset_warnings()
    yield
    Deprecated.reset_warnings()


@pytest.fixture
def warnings_of(caplog):
    caplog.set_level(logging.WARNING)

    def read():
        out = [(r.name, r.getMessage()) for r in caplog.records if r.getMessage().startswith("Model constant ")]
        caplog.clear()
        return out

    return read


def test_reasons():
    assert Deprecated.superseded("a", "b").reason == "Superseded by b."
    assert Deprecated.preview("a", "b").reason == "Superseded by b."
    assert Deprecated.superseded("a", "").reason == "Superseded by ."
    assert Deprecated.retired("a", datetime.date(2026, 8, 1)).reason == "Retired August 01, 2026."
    assert Deprecated.retired("a", datetime.date(2026, 6, 15)).reason == "Retired June 15, 2026."
    d = Deprecated("v", "r")
    assert (d.value, d.reason, d.name) == ("v", "r", "")
    assert Deprecated.__bases__ == (object,)


@pytest.mark.parametrize("month, name", enumerate(
    ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"], start=1))
def test_retired_uses_english_month_names(month, name):
    assert Deprecated.retired("x", datetime.date(2027, month, 9)).reason == f"Retired {name} 09, 2027."


def test_month_names_ignore_the_locale():
    for candidate in ("de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8"):
        try:
            previous = locale.setlocale(locale.LC_TIME, candidate)
            break
        except locale.Error:
            continue
    else:
        pytest.skip("no non-English locale is installed")
    try:
        assert Deprecated.retired("x", datetime.date(2026, 3, 1)).reason == "Retired March 01, 2026."
    finally:
        locale.setlocale(locale.LC_TIME, "C")


def test_first_read_warns_once_on_the_module_logger(warnings_of):
    assert AnthropicLM.CLAUDE_OPUS_4 == "claude-opus-4-0" and type(AnthropicLM.CLAUDE_OPUS_4) is str
    assert warnings_of() == [("vorn_inference.model.lm.anthropic_lm",
                              "Model constant 'AnthropicLM.CLAUDE_OPUS_4' (claude-opus-4-0) is deprecated. "
                              "Retired June 15, 2026.")]
    assert AnthropicLM.CLAUDE_OPUS_4 == "claude-opus-4-0" and AnthropicLM().CLAUDE_OPUS_4 == "claude-opus-4-0"
    assert warnings_of() == []
    # Read through an instance first: the same one warning.
    assert GoogleLM().GEMINI_3_1_FLASH_LITE == "gemini-3.1-flash-lite-preview"
    assert GoogleLM.GEMINI_3_1_FLASH_LITE == "gemini-3.1-flash-lite-preview"
    assert warnings_of() == [("vorn_inference.model.lm.google_lm",
                              "Model constant 'GoogleLM.GEMINI_3_1_FLASH_LITE' (gemini-3.1-flash-lite-preview) is "
                              "deprecated. Superseded by gemini-3.5-flash-lite.")]
    Deprecated.reset_warnings()
    assert AnthropicLM.CLAUDE_OPUS_4 == "claude-opus-4-0"
    assert len(warnings_of()) == 1


def test_xai_guidance_and_separate_names(warnings_of):
    names = ["GROK_4_1_FAST_REASONING", "GROK_4_1_FAST_NON_REASONING", "GROK_4_FAST_REASONING",
             "GROK_4_FAST_NON_REASONING", "GROK_4_0709"]
    for name in names * 2:
        getattr(XAILM, name)
    logged = warnings_of()
    assert [m.split("'")[1] for _, m in logged] == [f"XAILM.{n}" for n in names]
    assert all(lg == "vorn_inference.model.lm.xai_lm" and m.endswith("Superseded by grok-4.5 / grok-4.6.")
               for lg, m in logged)


def test_google_em_twins_warn_separately(warnings_of):
    assert GoogleEM.GEMINI_EMBEDDING_2 == GoogleEM.GEMINI_EMBEDDING_2_PREVIEW == "gemini-embedding-2-preview"
    logged = warnings_of()
    assert [m.split("'")[1] for _, m in logged] == ["GoogleEM.GEMINI_EMBEDDING_2", "GoogleEM.GEMINI_EMBEDDING_2_PREVIEW"]
    assert all(m.endswith("Superseded by gemini-embedding-001.") for _, m in logged)
    GoogleEM.GEMINI_EMBEDDING_2, GoogleEM.GEMINI_EMBEDDING_2_PREVIEW
    assert warnings_of() == []


def test_replacements_name_the_intended_models(warnings_of):
    assert JinaEM.JINA_EMBEDDINGS_V2_BASE_CODE == "jina-embeddings-v2-base-code"
    assert VoyageEM.VOYAGE_CODE_2 == "voyage-code-2"
    assert VoyageEM.VOYAGE_CODE_3 == "voyage-code-3"
    assert [m.rsplit(". ", 1)[1] for _, m in warnings_of()] == [
        "Superseded by jina-embeddings-v5-text-small.", "Superseded by voyage-code-3."]


TABLE = {
    AnthropicLM: (14, {"CLAUDE_OPUS_4_1", "CLAUDE_OPUS_4", "CLAUDE_SONNET_4"}),
    DeepSeekLM: (2, set()),
    GoogleLM: (10, {"GEMINI_3_1_FLASH_LITE", "GEMINI_3_FLASH"}),
    OpenAILM: (40, set()),
    SeaLionLM: (6, set()),
    XAILM: (15, {"GROK_IMAGINE_IMAGE_PRO_IMAGE", "GROK_4_1_FAST_REASONING", "GROK_4_1_FAST_NON_REASONING",
                 "GROK_4_FAST_REASONING", "GROK_4_FAST_NON_REASONING", "GROK_4_0709"}),
    CohereEM: (5, set()),
    GoogleEM: (5, {"GEMINI_EMBEDDING_2", "GEMINI_EMBEDDING_2_PREVIEW", "TEXT_EMBEDDING_005",
                   "TEXT_MULTILINGUAL_EMBEDDING_002"}),
    JinaEM: (14, {"JINA_EMBEDDINGS_V3", "JINA_EMBEDDINGS_V2_BASE_EN", "JINA_EMBEDDINGS_V2_BASE_CODE", "JINA_CLIP_V1",
                  "JINA_COLBERT_V1_EN"}),
    OpenAIEM: (3, {"TEXT_EMBEDDING_ADA_002"}),
    TwelveLabsEM: (1, set()),
    VoyageEM: (12, {"VOYAGE_CONTEXT_3", "VOYAGE_CODE_2"}),
}


@pytest.mark.parametrize("cls", TABLE, ids=lambda c: c.__name__)
def test_constants_and_which_ones_warn(cls, warnings_of):
    count, deprecated = TABLE[cls]
    names = [n for n in vars(cls) if n.isupper()]
    assert len(names) == count
    assert {n for n in names if isinstance(vars(cls)[n], Deprecated)} == deprecated
    for n in names:
        assert type(getattr(cls, n)) is str
    logged = warnings_of()
    assert sorted(m.split("'")[1] for _, m in logged) == sorted(f"{cls.__name__}.{n}" for n in deprecated)
    assert {lg for lg, _ in logged} <= {cls.__module__}
    assert cls.__bases__ == (object,) and pickle.loads(pickle.dumps(cls)) is cls


def test_values_copied_exactly():
    assert (AnthropicLM.CLAUDE_SONNET_4, OpenAILM.GPT_5_3_CHAT, GoogleLM.GEMINI_3_1_PRO) == (
        "claude-sonnet-4-0", "gpt-5.3-chat-latest", "gemini-3.1-pro-preview")
    assert (XAILM.GROK_IMAGINE_IMAGE_PRO_IMAGE, XAILM.GROK_4_20_MULTI_AGENT) == (
        "grok-imagine-image-pro", "grok-4.20-multi-agent-0309")
    assert all(getattr(SeaLionLM, n).startswith("aisingapore/") for n in vars(SeaLionLM) if n.isupper())
    assert (TwelveLabsEM.MARENGO_3_0, CohereEM.EMBED_V4_0, JinaEM.JINA_CODE_EMBEDDINGS_1_5B) == (
        "marengo3.0", "embed-v4.0", "jina-code-embeddings-1.5b")
    assert list(vars(OpenAILM))[list(vars(OpenAILM)).index("GPT_5_6_SOL"):][:3] == [
        "GPT_5_6_SOL", "GPT_5_6_TERRA", "GPT_5_6_LUNA"]


def test_binding_and_logger_rules(warnings_of):
    unbound = Deprecated("v", "Gone.")
    for _ in range(2):
        assert unbound.__get__(None, OpenAILM) == "v"
    assert warnings_of() == [("vorn_inference.model.lm.openai_lm", "Model constant '' (v) is deprecated. Gone.")] * 2

    # The key is the defining class's name; the logger follows the class read through.
    Base = type("Base", (), {"__module__": "pkg.base", "OLD": Deprecated.superseded("old", "new")})
    Sub = type("Sub", (Base,), {"__module__": "pkg.sub"})
    assert Sub.OLD == "old" and Base.OLD == "old"
    assert warnings_of() == [("pkg.sub", "Model constant 'Base.OLD' (old) is deprecated. Superseded by new.")]

    # Two classes of one name share keys.
    Twin = type("Base", (), {"__module__": "pkg.other", "OLD": Deprecated.superseded("x", "y")})
    assert Twin.OLD == "x" and warnings_of() == []


def test_concurrent_first_reads_record_the_name(warnings_of):
    threads = [threading.Thread(target=lambda: [OpenAIEM.TEXT_EMBEDDING_ADA_002 for _ in range(100)])
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert 1 <= len(warnings_of()) <= 4
    assert OpenAIEM.TEXT_EMBEDDING_ADA_002 == "text-embedding-ada-002" and warnings_of() == []


def test_package_exports():
    assert model.__all__ == ["AnthropicLM", "CohereEM", "DeepSeekLM", "GoogleEM", "GoogleLM", "JinaEM", "OpenAIEM",
                             "OpenAILM", "SeaLionLM", "TwelveLabsEM", "VoyageEM", "XAILM"]
    assert not hasattr(model, "Deprecated")
    assert model.__doc__ == "Defines the model names constants."


@pytest.mark.parametrize("package, module", [("lm", "anthropic_lm"), ("em", "cohere_em")])
def test_subpackages_alone_bring_in_nothing(package, module):
    code = (
        "import sys, logging\n"
        "logging.basicConfig(level=logging.WARNING)\n"
        f"import vorn_inference.model.{package} as p\n"
        "assert not [n for n in dir(p) if n.endswith(('LM', 'EM'))], dir(p)\n"
        f"import vorn_inference.model.{package}.{module} as mod\n"
        "assert [n for n in dir(mod) if n.endswith(('LM', 'EM'))]\n"
        "print('ok')\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    # Loading the modules reads no deprecated constant.
    assert run.stdout == "ok\n" and run.stderr == ""
