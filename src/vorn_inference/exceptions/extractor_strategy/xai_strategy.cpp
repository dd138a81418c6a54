// vorn_inference.exceptions.extractor_strategy.xai_strategy: failures of the xAI client (gRPC).
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

py::object extract_response_detail(tk::Args& a) {
  try {
    return py::str(a[1].attr("code")());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.xai_strategy") {
  m.doc("The extraction strategy of the xAI client, whose failures carry a gRPC status code.");

  py::dict statuses = text_table({
      {"StatusCode.UNAVAILABLE", "APIConnectionError"},
      {"StatusCode.INTERNAL", "ProviderInternalError"},
      {"StatusCode.DEADLINE_EXCEEDED", "APITimeoutError"},
      {"StatusCode.INVALID_ARGUMENT", "ProviderInvalidArgsError"},
      {"StatusCode.NOT_FOUND", "ModelNotFoundError"},
      {"StatusCode.PERMISSION_DENIED", "ProviderAuthError"},
      {"StatusCode.UNAUTHENTICATED", "ProviderAuthError"},
      {"StatusCode.RESOURCE_EXHAUSTED", "ProviderRateLimitError"},
      {"StatusCode.OUT_OF_RANGE", "ProviderInvalidArgsError"},
      {"StatusCode.ALREADY_EXISTS", "ProviderConflictError"},
      {"StatusCode.ABORTED", "ProviderConflictError"},
      {"StatusCode.FAILED_PRECONDITION", "ProviderConflictError"},
      {"StatusCode.UNIMPLEMENTED", "ProviderInvalidArgsError"},
      {"StatusCode.DATA_LOSS", "ProviderInternalError"},
  });
  m.add("GRPC_STATUS_CODE_MAPPING", statuses);

  tk::ClassBuilder b(m, "XAIExtractionStrategy", {base_strategy()});
  b.doc("Classifies failures of the xAI client by their gRPC status code (\"StatusCode.NAME\") alone.");
  b.attr("response_detail_mapping", copy_table(statuses));
  b.method("_extract_response_detail", "(self, error)", extract_response_detail,
           "The text form of `error.code()`, e.g. \"StatusCode.UNAVAILABLE\"; None when that fails.");
  m.add("XAIExtractionStrategy", b.build());
}
