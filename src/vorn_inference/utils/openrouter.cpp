// vorn_inference.utils.openrouter: OpenRouter provider preferences.
#include "toolkit/tk.hpp"

namespace {

py::object build_openrouter_provider_config(tk::Args& a) {
  py::object provider = a[0];
  if (PyUnicode_Check(provider.ptr())) {
    py::dict out;
    out["order"] = tk::list({provider});
    return out;
  }
  if (PyList_Check(provider.ptr())) {
    py::dict out;
    out["order"] = provider;  // the caller's own list, not a copy
    return out;
  }
  return provider;
}

}  // namespace

TK_MODULE("vorn_inference.utils.openrouter") {
  m.doc("OpenRouter provider preferences.");
  m.def("build_openrouter_provider_config", "(provider)", build_openrouter_provider_config,
        "The OpenRouter provider preference for `provider`: a name or a list of names becomes\n"
        "{\"order\": [...]} (a list is used as it is); anything else, a mapping or None included, is\n"
        "returned unchanged.");
}
