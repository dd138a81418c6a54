// vorn_inference.exceptions.extractor_strategy.litellm_strategy: failures of the LiteLLM library.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

TK_MODULE("vorn_inference.exceptions.extractor_strategy.litellm_strategy") {
  m.doc("The extraction strategy of the LiteLLM library, by exception class name alone.");

  py::dict exceptions = text_table({
      {"litellm.AuthenticationError", "ProviderAuthError"},
      {"litellm.BadRequestError", "ProviderInvalidArgsError"},
      {"litellm.BudgetExceededError", "ProviderRateLimitError"},
      {"litellm.ContentPolicyViolationError", "ProviderInvalidArgsError"},
      {"litellm.ContextWindowExceededError", "ProviderInvalidArgsError"},  // an invalid argument here
      {"litellm.InternalServerError", "ProviderInternalError"},
      {"litellm.InvalidRequestError", "ProviderInvalidArgsError"},
      {"litellm.JSONSchemaValidationError", "ProviderInvalidArgsError"},
      {"litellm.LiteLLMUnknownProvider", "ModelNotFoundError"},
      {"litellm.NotFoundError", "ModelNotFoundError"},
      {"litellm.RateLimitError", "ProviderRateLimitError"},
      {"litellm.ServiceUnavailableError", "ProviderOverloadedError"},
      {"litellm.UnprocessableEntityError", "ProviderInvalidArgsError"},
      {"litellm.UnsupportedParamsError", "ProviderInvalidArgsError"},
  });
  m.add("LITELLM_EXCEPTION_MAPPING", exceptions);

  tk::ClassBuilder b(m, "LiteLLMExtractionStrategy", {base_strategy()});
  b.doc("Classifies failures of the LiteLLM library by the fully qualified name of their class.");
  b.attr("exception_mapping", copy_table(exceptions));
  m.add("LiteLLMExtractionStrategy", b.build());
}
