// vorn_inference.exceptions.extractor_strategy.langchain_strategy: failures of the LangChain framework.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

py::object extract_response_detail(tk::Args& a) { return attr_or_none(a[1], "error_code"); }

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.langchain_strategy") {
  m.doc("The extraction strategy of the LangChain framework's own failures.");

  py::dict codes = text_table({
      {"INVALID_PROMPT_INPUT", "ProviderInvalidArgsError"},
      {"INVALID_TOOL_RESULTS", "ProviderInvalidArgsError"},
      {"MESSAGE_COERCION_FAILURE", "ProviderInvalidArgsError"},
      {"MODEL_AUTHENTICATION", "ProviderAuthError"},
      {"MODEL_NOT_FOUND", "ModelNotFoundError"},
      {"MODEL_RATE_LIMIT", "ProviderRateLimitError"},
      {"OUTPUT_PARSING_FAILURE", "ProviderInternalError"},
  });
  m.add("LANGCHAIN_RESPONSE_DETAIL_MAPPING", codes);

  tk::ClassBuilder b(m, "LangChainExtractionStrategy", {base_strategy()});
  b.doc("Classifies LangChain's own failures by the error code in their `error_code` attribute.");
  b.attr("response_detail_mapping", copy_table(codes));
  b.method("_extract_response_detail", "(self, error)", extract_response_detail,
           "The failure's `error_code`, unchanged; None when it has none.");
  m.add("LangChainExtractionStrategy", b.build());
}
