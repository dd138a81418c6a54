// vorn_inference.exceptions.error_extractor.common_extractor: the extractor of providers without
// strategies of their own.
#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

namespace {

tk::Keep CommonErrorExtractor;
tk::Keep CommonExtractionStrategy;

py::object init(tk::Args& a) {
  py::object self = a[0];
  tk::super(CommonErrorExtractor.obj(), self)
      .attr("__init__")(py::arg("provider_strategy") = tk::list({CommonExtractionStrategy()}));
  return py::none();
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.error_extractor.common_extractor") {
  m.doc("The error extractor that holds the common strategy alone.");
  CommonExtractionStrategy = tk::import_from(vi::strategy::kCommonUnit, "CommonExtractionStrategy");
  py::object base = tk::import_from("vorn_inference.exceptions.error_extractor.error_extractor", "BaseErrorExtractor");

  tk::ClassBuilder b(m, "CommonErrorExtractor", {base});
  b.doc(
      "An error extractor with the common strategy alone: HTTP-client transport failures and failures that\n"
      "carry an HTTP response. It serves every provider without an extractor of its own.");
  b.method("__init__", "(self)", init);
  CommonErrorExtractor = m.add("CommonErrorExtractor", b.build());
}
