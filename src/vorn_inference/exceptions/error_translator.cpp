// vorn_inference.exceptions.error_translator: the translator that invokers put into their retry
// configuration.
#include "toolkit/tk.hpp"

namespace {

tk::Keep get_error_extractor;
tk::Keep BaseInvokerError;

py::object init(tk::Args& a) {
  py::object self = a[0];
  self.attr("_extractor") = get_error_extractor(a[1])();
  self.attr("_class_name") = a[2];
  return py::none();
}

py::object call(tk::Args& a) {
  py::object self = a[0], error = a[1];
  if (tk::isinstance(error, BaseInvokerError.get())) return error;
  return self.attr("_extractor").attr("resolve")(error, py::arg("class_name") = self.attr("_class_name"));
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.error_translator") {
  m.doc("The error translator that turns provider failures into invoker errors inside the retry loop.");
  get_error_extractor =
      tk::import_from("vorn_inference.exceptions.error_extractor.error_extractor_registry", "get_error_extractor");
  BaseInvokerError = tk::import_from("vorn_inference.exceptions.exceptions", "BaseInvokerError");

  tk::ClassBuilder b(m, "InvokerErrorTranslator");
  b.doc(
      "Turns any failure of a provider call into an invoker error, for one invoker: an error translator\n"
      "of vorn_core's RetryConfig. It holds its own extractor for the provider (from the registry) and the\n"
      "name of the invoker class, which every built error records. Invoker errors pass unchanged; a\n"
      "failure that nothing recognises becomes InvokerRuntimeError.");
  b.method("__init__", "(self, provider, class_name)", init);
  b.method("__call__", "(self, error)", call, "The invoker error for `error` (never None, never raised).");
  m.add("InvokerErrorTranslator", b.build());
}
