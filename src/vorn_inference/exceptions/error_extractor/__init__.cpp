// vorn_inference.exceptions.error_extractor: the error-extractor package.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.exceptions.error_extractor") {
  m.doc("Provider-specific error extractor modules.");
  m.reexport("vorn_inference.exceptions.error_extractor.common_extractor", "CommonErrorExtractor");
  m.reexport("vorn_inference.exceptions.error_extractor.error_extractor_registry", "EXTRACTOR_MAP");
  m.reexport("vorn_inference.exceptions.error_extractor.error_extractor_registry", "get_all_provider_extractors");
  m.reexport("vorn_inference.exceptions.error_extractor.error_extractor_registry", "get_error_extractor");
  m.set("__all__", tk::list({"EXTRACTOR_MAP", "CommonErrorExtractor", "get_all_provider_extractors",
                             "get_error_extractor"}));
}
