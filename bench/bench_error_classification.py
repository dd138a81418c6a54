"""Error classification benchmark: the cost of turning one provider failure into an invoker error.

Every failure of a provider call passes an error translator inside the retry loop; this measures
that step for typical failures of the OpenAI family, a transport failure, a failure that no
strategy knows (through the seven strategies of the LangChain extractor), and a provider error
that echoes a long request on one line.

    PYTHONPATH=build/errors python3 bench/bench_error_classification.py
"""

from __future__ import annotations

import timeit

import httpx

from vorn_inference._clients.openai import errors as oai
from vorn_inference.exceptions import InvokerErrorTranslator
from vorn_inference.exceptions.error_extractor.langchain_extractor import LangChainErrorExtractor
from vorn_inference.schema.model_id import ModelProvider


def openai_error(status: int, message: str, code: str | None = None) -> Exception:
    return oai.make_status_error(httpx.Response(status), {"error": {"message": message, "code": code}})


def main() -> None:
    openai = InvokerErrorTranslator(ModelProvider.OPENAI, "OpenAILMInvoker")
    vllm = InvokerErrorTranslator(ModelProvider.VLLM, "VLLMEMInvoker")
    langchain = LangChainErrorExtractor()
    echoed = "Invalid request body: " + "please summarise the following input request " * 2000
    failures = {
        "OpenAI error code": (openai, openai_error(429, "Rate limit reached", "rate_limit_exceeded")),
        "OpenAI message pattern": (openai, openai_error(429, "You exceeded your current quota")),
        "OpenAI status after 20 patterns": (openai, openai_error(400, "Invalid value for temperature")),
        "transport failure (common only)": (vllm, httpx.ReadTimeout("timed out")),
        f"echoed request ({len(echoed)} chars)": (openai, openai_error(400, echoed)),
    }
    cases = [(name, lambda t=t, f=f: t(f)) for name, (t, f) in failures.items()]
    odd = KeyError("odd")
    cases.append(("unknown failure, 7 strategies", lambda: langchain.resolve(odd, "LangChainLMInvoker")))
    print(f"{'failure':40s} {'per call':>12s}")
    for name, call in cases:
        runs, total = timeit.Timer(call).autorange()
        print(f"{name:40s} {total / runs * 1e6:9.1f} us")


if __name__ == "__main__":
    main()
