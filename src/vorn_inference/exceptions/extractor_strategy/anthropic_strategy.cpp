// vorn_inference.exceptions.extractor_strategy.anthropic_strategy: failures of the Anthropic client.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

// Defines the Anthropic strategy. Three tables (class names, message patterns, error types of the
// parsed body) become module constants and are copied onto a subclass of the base strategy. The
// base pipeline consults them in its fixed order: response detail, message pattern, status, class
// name. The two hooks here feed the first and third stages: one digs the error type out of the
// parsed body, the other returns the status attribute. With no status table of its own, the class
// inherits the base one. A hook returning None makes the pipeline skip that stage.
py::object extract_response_detail(tk::Args& a) {
  py::object body = attr_or_none(a[1], "body");
  if (!is_mapping(body)) return py::none();
  py::object inner = mapping_get(body, "error");
  if (!is_mapping(inner)) return py::none();
  return mapping_get(inner, "type");
}

py::object extract_status_code(tk::Args& a) { return attr_or_none(a[1], "status_code"); }

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.anthropic_strategy") {
  m.doc("The extraction strategy of the Anthropic client.");

  // Keys must equal the failure's "module.ClassName" exactly, so each row matches only that class
  // and never its subclasses.
  py::dict exceptions = text_table({
      {"anthropic.AnthropicError", "ModelNotFoundError"},  // the client's base error class itself
      {"anthropic.AuthenticationError", "ProviderAuthError"},
      {"anthropic.BadRequestError", "ProviderInvalidArgsError"},
      {"anthropic.InternalServerError", "ProviderInternalError"},
      {"anthropic.NotFoundError", "ModelNotFoundError"},
      {"anthropic.RateLimitError", "ProviderRateLimitError"},
      {"anthropic.ServiceUnavailableError", "ProviderOverloadedError"},
      {"anthropic.UnprocessableEntityError", "ProviderInvalidArgsError"},
  });
  m.add("ANTHROPIC_EXCEPTION_MAPPING", exceptions);

  // Patterns are tried from the message start, ignoring case, so the leading .* lets them match
  // anywhere; e.g. "prompt is too long: 210000 tokens > 200000 maximum" matches the first.
  py::dict patterns = text_table({
      {R"re(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)re", "ContextOverflowError"},
      {R"re(.*credit balance is too low.*)re", "ProviderBillingError"},
  });
  m.add("ANTHROPIC_MESSAGE_PATTERN_MAPPING", patterns);

  py::dict details = text_table({
      {"overloaded_error", "ProviderOverloadedError"},
      {"api_error", "ProviderInternalError"},
  });
  m.add("ANTHROPIC_RESPONSE_DETAIL_MAPPING", details);

  tk::ClassBuilder b(m, "AnthropicExtractionStrategy", {base_strategy()});
  b.doc(
      "Classifies failures of the Anthropic client: first by the error type of the parsed body\n"
      "({\"error\": {\"type\": ...}}), then by message, status and class name.");
  // Each class attribute is a separate copy, so changing a module constant later does not alter
  // the strategy's table.
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  b.attr("response_detail_mapping", copy_table(details));
  b.method("_extract_response_detail", "(self, error)", extract_response_detail,
           "`error.body[\"error\"][\"type\"]` as found; None when the body or its \"error\" entry is not a mapping.");
  b.method("_extract_status_code", "(self, error)", extract_status_code, "The failure's `status_code`, unchanged.");
  m.add("AnthropicExtractionStrategy", b.build());
}
