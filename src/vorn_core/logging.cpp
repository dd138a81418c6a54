// vorn_core.logging: the logger manager.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_core.logging") {
  m.doc("Loggers of the core library and its users: standard `logging` loggers, one per name.");

  tk::ClassBuilder manager(m, "LoggerManager");
  manager.doc(
      "Hands out standard `logging.Logger` objects.\n\n"
      "A manager keeps no state of its own: `get_logger(name)` returns `logging.getLogger(name)`, so\n"
      "handlers, levels and formats are configured with the standard `logging` module.");
  manager.method("__init__", "(self)", [](tk::Args&) -> py::object { return py::none(); });
  manager.method(
      "get_logger", "(self, name=None)",
      [](tk::Args& a) -> py::object {
        static tk::Keep get_logger;
        if (!get_logger) get_logger = py::module_::import("logging").attr("getLogger");
        return get_logger.obj()(a[1]);
      },
      "Returns the standard logger called `name` (the root logger when `name` is None).");
  m.add("LoggerManager", manager.build());
}
