// vorn_inference.exceptions.extractor_strategy.openrouter_strategy: OpenRouter failures raised
// through the OpenAI client, and the OpenRouter vocabulary shared with the ZaraZido strategy.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

namespace vi::strategy {

py::object openrouter_limit_source(py::handle body) {
  if (!is_mapping(body)) return py::none();
  // The metadata sits under "error" or at the top, depending on the client that parsed the body.
  py::object inner = mapping_get(body, "error");
  py::object payload = is_mapping(inner) ? inner : py::reinterpret_borrow<py::object>(body);
  py::object metadata = mapping_get(payload, "metadata");
  if (!is_mapping(metadata)) return py::none();
  py::object source = mapping_get(metadata, "limit_source");
  return PyUnicode_Check(source.ptr()) ? source : py::none();
}

}  // namespace vi::strategy

using namespace vi::strategy;

namespace {

tk::Keep OpenRouterStrategy;

py::object extract_limit_source(tk::Args& a) { return openrouter_limit_source(a[0]); }

py::object extract_response_detail(tk::Args& a) {
  py::object self = a[0], error = a[1];
  py::object source = openrouter_limit_source(attr_or_none(error, "body"));
  if (!source.is_none() && tk::truthy(source)) return source;
  return tk::super(OpenRouterStrategy.obj(), self).attr("_extract_response_detail")(error);
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.openrouter_strategy") {
  m.doc(
      "The OpenRouter extraction strategy: 402 is a billing error, 408 a time-out, and the in-flight budget\n"
      "limit source a rate limit.");

  py::str in_flight("openrouter_in_flight_budget");
  m.add("OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE", in_flight);

  py::dict statuses = status_table({
      {402, "ProviderBillingError"},
      {408, "APITimeoutError"},
  });
  m.add("OPENROUTER_STATUS_CODE_MAPPING", statuses);

  py::dict details;
  details[in_flight] = error_class("ProviderRateLimitError");
  m.add("OPENROUTER_RESPONSE_DETAIL_MAPPING", details);

  m.def("extract_openrouter_limit_source", "(body)", extract_limit_source,
        "The \"limit_source\" text of the \"metadata\" mapping of an OpenRouter error body, looked for under\n"
        "the body's \"error\" entry when that is a mapping and at its top otherwise; None when the body is\n"
        "not a mapping or names no text.");

  py::object openai = tk::import(kOpenAIUnit);
  py::object parent = openai.attr("OpenAIExtractionStrategy");
  tk::ClassBuilder b(m, "OpenRouterOpenAIExtractionStrategy", {parent});
  b.doc(
      "The OpenAI strategy for OpenRouter: the body's limit source is read before the OpenAI error code,\n"
      "and the status table reads 402 as a billing error and 408 as a time-out.");
  b.attr("response_detail_mapping", merged_tables(openai.attr("OPENAI_RESPONSE_DETAIL_MAPPING"), details));
  b.attr("status_code_mapping", merged_tables(parent.attr("status_code_mapping"), statuses));
  b.method("_extract_response_detail", "(self, error)", extract_response_detail,
           "The limit source of the failure's body when it names one, else the OpenAI error code.");
  OpenRouterStrategy = b.build();
  m.add("OpenRouterOpenAIExtractionStrategy", OpenRouterStrategy.obj());
}
