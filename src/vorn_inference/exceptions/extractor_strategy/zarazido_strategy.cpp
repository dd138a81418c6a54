// vorn_inference.exceptions.extractor_strategy.zarazido_strategy: failures of the ZaraZido client,
// calling ZaraZido directly or through OpenRouter.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

py::object extract_response_detail(tk::Args& a) { return openrouter_limit_source(attr_or_none(a[1], "body")); }

py::object extract_status_code(tk::Args& a) {
  py::object status = attr_or_none(a[1], "status");
  return PyLong_Check(status.ptr()) ? status : py::none();
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.zarazido_strategy") {
  m.doc("The extraction strategy of the ZaraZido client, for ZaraZido and OpenRouter decision models.");
  py::object openrouter = tk::import(kOpenRouterUnit);
  py::object base_status = tk::import_from(kBaseUnit, "HTTP_STATUS_TO_EXCEPTION_MAP");

  py::dict statuses = merged_tables(base_status, openrouter.attr("OPENROUTER_STATUS_CODE_MAPPING"));
  m.add("ZARAZIDO_STATUS_CODE_MAPPING", statuses);

  py::dict exceptions = text_table({
      {"zarazido_sdk._core.errors.ZaraZidoAPIConnectionError", "APIConnectionError"},
      {"zarazido_sdk._core.errors.ZaraZidoAPITimeoutError", "APITimeoutError"},
      {"zarazido_sdk._core.errors.ZaraZidoInternalServerError", "ProviderInternalError"},
      {"zarazido_sdk._core.errors.ZaraZidoAPIResponseValidationError", "ProviderInternalError"},
  });
  m.add("ZARAZIDO_EXCEPTION_MAPPING", exceptions);

  tk::ClassBuilder b(m, "ZaraZidoExtractionStrategy", {base_strategy()});
  b.doc(
      "Classifies failures of the ZaraZido client: OpenRouter's in-flight budget limit source as a rate\n"
      "limit, the `status` attribute (402 billing, 408 time-out), then the client's connection, time-out,\n"
      "server and response-validation failures by class name.");
  b.attr("response_detail_mapping", copy_table(openrouter.attr("OPENROUTER_RESPONSE_DETAIL_MAPPING")));
  b.attr("status_code_mapping", copy_table(statuses));
  b.attr("exception_mapping", copy_table(exceptions));
  b.method("_extract_response_detail", "(self, error)", extract_response_detail,
           "The OpenRouter limit source named by the failure's `body`, or None.");
  b.method("_extract_status_code", "(self, error)", extract_status_code,
           "The failure's `status` when it is an int, else None.");
  m.add("ZaraZidoExtractionStrategy", b.build());
}
