// The extension module `vorn_inference`: the package root and its lazy submodules.
#include "toolkit/tk.hpp"

TK_EXTENSION(vorn_inference)

TK_MODULE("vorn_inference") {
  m.doc("One interface to the language, embedding and decision models of many providers.");
}
