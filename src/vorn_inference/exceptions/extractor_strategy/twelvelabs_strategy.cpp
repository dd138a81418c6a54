// vorn_inference.exceptions.extractor_strategy.twelvelabs_strategy: failures of the TwelveLabs client.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

TK_MODULE("vorn_inference.exceptions.extractor_strategy.twelvelabs_strategy") {
  m.doc("The extraction strategy of the TwelveLabs client.");

  py::dict exceptions = text_table({
      {"twelvelabs.APIConnectionError", "APIConnectionError"},
      {"twelvelabs.APIError", "ProviderInternalError"},
      {"twelvelabs.APITimeoutError", "APITimeoutError"},
      {"twelvelabs.AuthenticationError", "ProviderAuthError"},
      {"twelvelabs.BadRequestError", "ProviderInvalidArgsError"},
      {"twelvelabs.ConflictError", "ProviderInvalidArgsError"},
      {"twelvelabs.InternalServerError", "ProviderInternalError"},
      {"twelvelabs.NotFoundError", "ModelNotFoundError"},
      {"twelvelabs.PermissionDeniedError", "ProviderAuthError"},
      {"twelvelabs.RateLimitError", "ProviderRateLimitError"},
      {"twelvelabs.UnprocessableEntityError", "ProviderInvalidArgsError"},
  });
  m.add("TWELVELABS_EXCEPTION_MAPPING", exceptions);

  py::dict patterns = text_table({
      {R"re(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)re", "ContextOverflowError"},
      {R"re(.*(text|input).*(token\s+length).*(less\s+than).*)re", "ContextOverflowError"},
  });
  m.add("TWELVELABS_MESSAGE_PATTERN_MAPPING", patterns);

  tk::ClassBuilder b(m, "TwelveLabsExtractionStrategy", {base_strategy()});
  b.doc("Classifies failures of the TwelveLabs client: context-length prose first, then the class name.");
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  m.add("TwelveLabsExtractionStrategy", b.build());
}
