// vorn_inference.model.em: the package of the embedding-model name modules.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.model.em") {
  // The modules are reached by their own paths or through `vorn_inference.model`.
  m.doc("Defines embedding model names constants.");
}
