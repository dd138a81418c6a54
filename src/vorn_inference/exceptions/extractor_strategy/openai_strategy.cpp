// vorn_inference.exceptions.extractor_strategy.openai_strategy: failures of OpenAI and of the
// OpenAI-compatible services.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

tk::Keep coerce_status;
tk::Keep throttle_patterns;

py::object coerce(py::handle value) { return coerce_status(value); }

bool is_insufficient_quota(py::handle code) {
  return PyUnicode_Check(code.ptr()) && tk::utf8(code) == "insufficient_quota";
}

py::object extract_response_detail(tk::Args& a) {
  py::object self = a[0], error = a[1];
  py::object code = attr_or_null(error, "code");
  if (!code) return py::none();
  // On OpenAI this code means exhausted billing; on Azure OpenAI a transient throttle, which
  // the message tells apart. The message stage classifies the throttle.
  if (is_insufficient_quota(code) && tk::truthy(self.attr("_matches_transient_throttle_prose")(error))) {
    return py::none();
  }
  if (!coerce(code).is_none()) return py::none();  // a numeric code is left to the status stage
  return PyUnicode_Check(code.ptr()) ? code : py::none();
}

py::object matches_transient_throttle_prose(tk::Args& a) {
  py::object message = message_for_matching(a[0].attr("_extract_message")(a[1]));
  for (py::handle pattern : throttle_patterns.obj()) {
    if (pattern_matches(pattern, message)) return py::bool_(true);
  }
  return py::bool_(false);
}

py::object extract_status_code(tk::Args& a) {
  py::handle error = a[1];
  py::object status = coerce(attr_or_none(error, "status_code"));
  if (!status.is_none() && tk::truthy(status)) return status;
  return coerce(attr_or_none(error, "code"));
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.openai_strategy") {
  m.doc("The extraction strategy of OpenAI and of the OpenAI-compatible services.");
  coerce_status = tk::import_from("vorn_inference.utils.openai", "coerce_openai_status_code");

  py::dict exceptions = text_table({
      {"openai.AuthenticationError", "ProviderAuthError"},
      {"openai.BadRequestError", "ProviderInvalidArgsError"},
      {"openai.ConflictError", "ProviderOverloadedError"},  // an overload here, not a conflict
      {"openai.ContentFilterFinishReasonError", "ProviderInvalidArgsError"},
      {"openai.InternalServerError", "ProviderInternalError"},
      {"openai.NotFoundError", "ModelNotFoundError"},
      {"openai.PermissionDeniedError", "ProviderAuthError"},
      {"openai.RateLimitError", "ProviderRateLimitError"},
      {"openai.UnprocessableEntityError", "ProviderInvalidArgsError"},
      {"openai.APITimeoutError", "APITimeoutError"},
      {"openai.APIConnectionError", "APIConnectionError"},
  });
  m.add("OPENAI_EXCEPTION_MAPPING", exceptions);

  py::dict details = text_table({
      {"context_length_exceeded", "ContextOverflowError"},
      {"insufficient_quota", "ProviderBillingError"},
      {"model_not_found", "ModelNotFoundError"},
      {"no_organization", "ProviderAuthError.no_organization"},
      {"rate_limit_exceeded", "ProviderRateLimitError"},
  });
  m.add("OPENAI_RESPONSE_DETAIL_MAPPING", details);

  // Order matters: billing prose before the generic rate-limit and quota prose, the unset rate
  // limit before the generic rate limit, per-minute token prose before context length.
  py::dict patterns = text_table({
      {R"re((?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*)re", "ProviderAuthError"},
      {R"re((?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*)re",
       "ProviderAuthError"},
      {R"re((?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*)re", "ProviderAuthError"},
      {R"re((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)re", "ContextOverflowError"},
      {R"re((?i).*maximum\s+context\s+length.*requested.*tokens.*)re", "ContextOverflowError"},
      {R"re((?i).*billing hard limit has been reached.*)re", "ProviderBillingError"},
      {R"re((?i).*exceeded your current quota.*plan and billing details.*)re", "ProviderBillingError"},
      {R"re((?i).*\benforced spend limit\b.*)re", "ProviderBillingError"},
      {R"re((?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*)re", "ProviderBillingError"},
      {R"re((?i).*\binsufficient balance\b.*)re", "ProviderBillingError"},
      {R"re((?i).*\binsufficient credits\b.*)re", "ProviderBillingError"},
      {R"re((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)re", "ProviderRateLimitError"},
      {R"re((?i).*rate\s*limit.*not\s*set.*)re", "ProviderInvalidArgsError"},
      {R"re((?i).*exceeded.*(current )?quota.*)re", "ProviderRateLimitError"},
      {R"re((?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*)re",
       "ProviderRateLimitError"},
      {R"re((?i).*\brate[\s_-]*limit(ed|ing)?\b.*)re", "ProviderRateLimitError"},
      {R"re((?i).*token.*(per\s*min(ute)?|tpm)\b.*)re", "ProviderRateLimitError"},
      {R"re((?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow|limit(?:ed)?|reached.*limit)\b.*)re",
       "ContextOverflowError"},
      {R"re((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)re",
       "ContextOverflowError"},
      {R"re((?i).*no\s+healthy\s+upstream.*)re", "ProviderInternalError"},
  });
  m.add("OPENAI_MESSAGE_PATTERN_MAPPING", patterns);

  throttle_patterns = tk::list({R"re((?i).*exceeded token rate limit.*)re", R"re((?i).*token.*(per\s*min(ute)?|tpm)\b.*)re"});
  m.add("OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS", throttle_patterns.obj());

  tk::ClassBuilder b(m, "OpenAIExtractionStrategy", {base_strategy()});
  b.doc(
      "Classifies failures of OpenAI and the OpenAI-compatible services: the client's errors (\"openai.*\"),\n"
      "payloads that proxies fill in their own way, and errors built from an error object in a response.\n"
      "A provider code may be a word or a number, a status an int or a text of digits. The code\n"
      "\"insufficient_quota\" is a billing error unless the message's first line speaks of a transient\n"
      "token throttle (Azure OpenAI), which the message patterns then classify as a rate limit.");
  b.attr("exception_mapping", copy_table(exceptions));
  b.attr("response_detail_mapping", copy_table(details));
  b.attr("message_pattern_mapping", copy_table(patterns));
  b.method("_extract_response_detail", "(self, error)", extract_response_detail,
           "The failure's `code` when it is a text; None for a numeric code (left to the status stage), for\n"
           "any other kind of value, and for \"insufficient_quota\" with transient throttle prose.");
  b.method("_matches_transient_throttle_prose", "(self, error)", matches_transient_throttle_prose,
           "Whether the failure's message carries transient token-throttle prose on its first line.");
  b.method("_extract_status_code", "(self, error)", extract_status_code,
           "`status_code` as an int (an int or a text of digits; 0 counts as absent), else `code` the same way.");
  m.add("OpenAIExtractionStrategy", b.build());
}
