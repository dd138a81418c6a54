// The extension module `vorn_core`: the package root and its lazy submodules.
#include "toolkit/tk.hpp"

PYBIND11_MODULE(vorn_core, m) { tk::install_package(m); }

TK_MODULE("vorn_core") {
  m.doc("The core library: retry, events, logging, tools, components, content capture and utilities.");
}
