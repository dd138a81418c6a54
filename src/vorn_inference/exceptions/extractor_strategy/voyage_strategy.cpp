// vorn_inference.exceptions.extractor_strategy.voyage_strategy: failures of the Voyage AI client.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

TK_MODULE("vorn_inference.exceptions.extractor_strategy.voyage_strategy") {
  m.doc("The extraction strategy of the Voyage AI client.");

  py::dict exceptions = text_table({
      {"voyageai.error.APIConnectionError", "APIConnectionError"},
      {"voyageai.error.APIError", "ProviderInternalError"},
      {"voyageai.error.AuthenticationError", "ProviderAuthError"},
      {"voyageai.error.InvalidRequestError", "ProviderInvalidArgsError"},
      {"voyageai.error.MalformedRequestError", "ProviderInvalidArgsError"},
      {"voyageai.error.RateLimitError", "ProviderRateLimitError"},
      {"voyageai.error.ServerError", "ProviderInternalError"},
      {"voyageai.error.ServiceUnavailableError", "ProviderOverloadedError"},
      {"voyageai.error.Timeout", "APITimeoutError"},
      {"voyageai.error.TryAgain", "ProviderRateLimitError"},
  });
  m.add("VOYAGE_EXCEPTION_MAPPING", exceptions);

  py::dict patterns = text_table({
      {R"re(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)re", "ContextOverflowError"},
  });
  m.add("VOYAGE_MESSAGE_PATTERN_MAPPING", patterns);

  tk::ClassBuilder b(m, "VoyageExtractionStrategy", {base_strategy()});
  b.doc("Classifies failures of the Voyage AI client: context-length prose first, then the class name.");
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  m.add("VoyageExtractionStrategy", b.build());
}
