// vorn_inference.exceptions.extractor_strategy.google_strategy: failures of the Google Gen AI client.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

py::object extract_status_code(tk::Args& a) {
  try {
    return attr_or_none(a[1], "code");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.google_strategy") {
  m.doc("The extraction strategy of the Google Gen AI client.");

  py::dict statuses = merged_tables(tk::import_from(kBaseUnit, "HTTP_STATUS_TO_EXCEPTION_MAP"),
                                    status_table({{504, "APITimeoutError"}}));
  m.add("GOOGLE_STATUS_CODE_MAPPING", statuses);

  py::dict exceptions = text_table({
      {"google.genai.errors.Aborted", "ProviderInvalidArgsError"},
      {"google.genai.errors.AlreadyExists", "ProviderInvalidArgsError"},
      {"google.genai.errors.BadGateway", "ProviderInternalError"},
      {"google.genai.errors.DataLoss", "ProviderInternalError"},
      {"google.genai.errors.DeadlineExceeded", "APITimeoutError"},
      {"google.genai.errors.FailedPrecondition", "ProviderInvalidArgsError"},
      {"google.genai.errors.Forbidden", "ProviderAuthError"},
      {"google.genai.errors.GatewayTimeout", "APITimeoutError"},
      {"google.genai.errors.InternalServerError", "ProviderInternalError"},
      {"google.genai.errors.InvalidArgument", "ProviderInvalidArgsError"},
      {"google.genai.errors.NotFound", "ModelNotFoundError"},
      {"google.genai.errors.OutOfRange", "ProviderInvalidArgsError"},
      {"google.genai.errors.PermissionDenied", "ProviderAuthError"},
      {"google.genai.errors.ResourceExhausted", "ProviderRateLimitError"},
      {"google.genai.errors.TooManyRequests", "ProviderRateLimitError"},
      {"google.genai.errors.Unauthenticated", "ProviderAuthError"},
  });
  m.add("GOOGLE_EXCEPTION_MAPPING", exceptions);

  py::dict patterns = text_table({
      {R"re(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)re", "ContextOverflowError"},
      {R"re(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)re", "ContextOverflowError"},
      {R"re((?i).*exceeded your current quota.*plan and billing details.*)re", "ProviderBillingError"},
  });
  m.add("GOOGLE_MESSAGE_PATTERN_MAPPING", patterns);

  tk::ClassBuilder b(m, "GoogleExtractionStrategy", {base_strategy()});
  b.doc(
      "Classifies failures of the Google Gen AI client: message patterns, the HTTP status held in the\n"
      "failure's `code` (the base table plus 504 as a time-out), then the client's exception names.");
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("message_pattern_mapping", copy_table(patterns));
  b.attr("status_code_mapping", copy_table(statuses));
  b.method("_extract_status_code", "(self, error)", extract_status_code,
           "The failure's `code`, unchanged; None when absent or when reading it fails.");
  m.add("GoogleExtractionStrategy", b.build());
}
