// The extension module `vorn_inference`: the package root and its lazy submodules.
#include "toolkit/tk.hpp"

PYBIND11_MODULE(vorn_inference, m) { tk::install_package(m); }

TK_MODULE("vorn_inference") {
  m.doc("One interface to the language, embedding and decision models of many providers.");
}
