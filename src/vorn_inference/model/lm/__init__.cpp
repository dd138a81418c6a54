// vorn_inference.model.lm: the package of the language-model name modules.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.model.lm") {
  // The modules are reached by their own paths or through `vorn_inference.model`.
  m.doc("Defines language model names constants.");
}
