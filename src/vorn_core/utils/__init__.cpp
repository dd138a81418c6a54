// vorn_core.utils: the package body re-exports the utilities of its modules.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_core.utils") {
  m.doc("Utilities of the core library.");
  m.reexport("vorn_core.utils.imports", "check_optional_packages");
  m.reexport("vorn_core.utils.vectors", "cosine");
  m.reexport("vorn_core.utils.gsheets", "load_gsheets");
  m.reexport("vorn_core.utils.imports", "deprecated");
  m.reexport("vorn_core.utils.text", "get_value_repr");
  m.reexport("vorn_core.utils.validation", "is_valid_url");
  m.reexport("vorn_core.utils.validation", "validate_enum");
}
