// vorn_inference.exceptions.extractor_strategy.common_strategy: failures that can come from
// any provider (HTTP-client transport failures, failures that carry an HTTP response).
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

using namespace vi::strategy;

namespace {

// Defines the fallback strategy for failures from any provider. It has a table of the HTTP
// client's transport error classes for the class-name stage, and a status hook that reads the
// status of an attached response. That status is resolved through the inherited base status table.
// With no detail or message tables, only the status and class-name stages can resolve.
py::object extract_status_code(tk::Args& a) {
  py::object response = attr_or_null(a[1], "response");
  // A response that tests false is handled like no response, so its status is never read.
  if (!response || response.is_none() || !tk::truthy(response)) return py::none();
  return attr_or_none(response, "status_code");
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.extractor_strategy.common_strategy") {
  m.doc("The strategy for failures that can occur with any provider.");

  // Keys must equal the failure's __module__ and __name__ joined by a dot; connection failures map
  // to APIConnectionError and the four timeout classes to APITimeoutError.
  py::dict http_errors = text_table({
      {"httpx.RemoteProtocolError", "APIConnectionError"},
      {"httpx.ConnectError", "APIConnectionError"},
      {"httpx.ReadError", "APIConnectionError"},
      {"httpx.WriteError", "APIConnectionError"},
      {"httpx.CloseError", "APIConnectionError"},
      {"httpx.ProxyError", "APIConnectionError"},
      {"httpx.ConnectTimeout", "APITimeoutError"},
      {"httpx.ReadTimeout", "APITimeoutError"},
      {"httpx.WriteTimeout", "APITimeoutError"},
      {"httpx.PoolTimeout", "APITimeoutError"},
  });
  m.add("HTTP_ERROR_MAPPING", http_errors);

  tk::ClassBuilder b(m, "CommonExtractionStrategy", {base_strategy()});
  b.doc(
      "Classifies failures that can come from any provider: a failure carrying an HTTP response (its\n"
      "`response.status_code`) through the base status table, and the HTTP client's transport failures\n"
      "(httpx.ConnectError, ReadTimeout, ...) by class name. It is the last strategy of every extractor.");
  b.attr("exception_mapping", copy_table(http_errors));
  b.method("_extract_status_code", "(self, error)", extract_status_code,
           "`error.response.status_code` unchanged; None without a response, with one that tests false, or\n"
           "with one that has no `status_code`.");
  m.add("CommonExtractionStrategy", b.build());
}
