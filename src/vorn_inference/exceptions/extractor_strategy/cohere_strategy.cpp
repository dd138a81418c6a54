// vorn_inference.exceptions.extractor_strategy.cohere_strategy: failures of the Cohere client.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

// Registers the Cohere strategy: two context-length message patterns and a table of the client's
// fully qualified error classes, exported as module constants and copied onto a subclass of the
// base strategy. No hooks are overridden, so the response-detail and status stages give nothing
// and only the message and class-name stages can resolve, the message stage first.
TK_MODULE("vorn_inference.exceptions.extractor_strategy.cohere_strategy") {
  m.doc("The extraction strategy of the Cohere client.");

  // Both patterns are broad: the second fires on any message mentioning "exceeds maximum", "max
  // token" or "token limit", e.g. "request exceeds maximum of 4096 tokens", whatever the real
  // cause.
  py::dict patterns = text_table({
      {R"re(.*(input.*too\s+long|text.*too\s+long).*)re", "ContextOverflowError"},
      {R"re(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)re", "ContextOverflowError"},
  });
  m.add("COHERE_MESSAGE_PATTERN_MAPPING", patterns);

  // GatewayTimeoutError maps to overloaded rather than a timeout, and NotFoundError to invalid
  // arguments rather than ModelNotFoundError.
  py::dict exceptions = text_table({
      {"cohere.errors.bad_request_error.BadRequestError", "ProviderInvalidArgsError"},
      {"cohere.errors.client_closed_request_error.ClientClosedRequestError", "ProviderInvalidArgsError"},
      {"cohere.errors.forbidden_error.ForbiddenError", "ProviderAuthError"},
      {"cohere.errors.gateway_timeout_error.GatewayTimeoutError", "ProviderOverloadedError"},
      {"cohere.errors.internal_server_error.InternalServerError", "ProviderInternalError"},
      {"cohere.errors.invalid_token_error.InvalidTokenError", "ProviderAuthError"},
      {"cohere.errors.not_found_error.NotFoundError", "ProviderInvalidArgsError"},
      {"cohere.errors.not_implemented_error.NotImplementedError", "ProviderInvalidArgsError"},
      {"cohere.errors.service_unavailable_error.ServiceUnavailableError", "ProviderOverloadedError"},
      {"cohere.errors.too_many_requests_error.TooManyRequestsError", "ProviderRateLimitError"},
      {"cohere.errors.unauthorized_error.UnauthorizedError", "ProviderAuthError"},
      {"cohere.errors.unprocessable_entity_error.UnprocessableEntityError", "ProviderInvalidArgsError"},
  });
  m.add("COHERE_EXCEPTION_MAPPING", exceptions);

  tk::ClassBuilder b(m, "CohereExtractionStrategy", {base_strategy()});
  b.doc(
      "Classifies failures of the Cohere client: context-length prose in the message first, then the\n"
      "fully qualified class name.");
  b.attr("message_pattern_mapping", copy_table(patterns));
  b.attr("exception_mapping", copy_table(exceptions));
  m.add("CohereExtractionStrategy", b.build());
}
