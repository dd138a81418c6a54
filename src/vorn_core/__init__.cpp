// The extension module `vorn_core`: the package root and its lazy submodules.
#include "toolkit/tk.hpp"

TK_EXTENSION(vorn_core)

TK_MODULE("vorn_core") {
  m.doc("The core library: retry, events, logging, tools, components, content capture and utilities.");
}
