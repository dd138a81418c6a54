// vorn_inference.utils.validation: trace-attribute, platform and URL checks.
#include "toolkit/tk.hpp"

namespace {

tk::Keep logger;
tk::Keep core_is_valid_url;
tk::Keep trace_value_types;  // (str, bool, int, float)

py::object validate_os(tk::Args& a) {
  py::object supported = a[0], module_name = a[1];
  std::vector<py::object> systems;
  if (PyUnicode_Check(supported.ptr())) {
    systems.push_back(supported);
  } else if (!supported.is_none()) {
    for (py::handle s : supported) systems.push_back(py::reinterpret_borrow<py::object>(s));
  }
  if (systems.empty()) {
    tk::raise(PyExc_OSError, "The " + tk::repr(module_name) + " is not supported on any operating system.");
  }
  py::object platform = py::module_::import("sys").attr("platform");
  std::string joined;
  for (const py::object& s : systems) {
    if (tk::truthy(platform.attr("startswith")(s))) return py::none();
    if (!joined.empty()) joined += ", ";
    joined += tk::to_string(s);
  }
  tk::raise(PyExc_OSError,
            "The " + tk::repr(module_name) + " is only supported on the following systems: " + joined + ".");
}

py::object validate_trace_attributes(tk::Args& a) {
  py::object attributes = a[0], log = a[1];
  py::dict out;
  if (attributes.is_none() || !tk::truthy(attributes)) return out;
  for (py::handle item : attributes.attr("items")()) {
    py::object key = item[py::int_(0)], value = item[py::int_(1)];
    if (tk::isinstance(value, trace_value_types.get())) {
      out[key] = value;
    } else {
      std::string type_name = tk::to_string(py::type::handle_of(value).attr("__name__"));
      log.attr("warning")(tk::str("Skipping trace attribute " + tk::repr(key) + " with unsupported value type " +
                                  tk::repr(tk::str(type_name)) + "."));
    }
  }
  return out;
}

py::object is_valid_url(tk::Args& a) {
  logger.attr("warning")(tk::str(
      "Importing 'is_valid_url' from 'vorn_inference.utils.validation' is deprecated. Please use "
      "'from vorn_core.utils import is_valid_url' instead. This import path will be removed in v0.7.0."));
  return core_is_valid_url(a[0]);
}

}  // namespace

TK_MODULE("vorn_inference.utils.validation") {
  m.doc("Trace-attribute, platform and URL checks.");
  py::module_ builtins = py::module_::import("builtins");
  trace_value_types = py::make_tuple(builtins.attr("str"), builtins.attr("bool"), builtins.attr("int"),
                                     builtins.attr("float"));
  logger = tk::import_from("vorn_core.logging", "LoggerManager")().attr("get_logger")(m.name());
  m.set("logger", logger.obj());
  core_is_valid_url = tk::import_from("vorn_core.utils", "is_valid_url");

  m.add("TraceValue", tk::t::union_({tk::t::str(), tk::t::bool_(), tk::t::int_(), tk::t::float_()}));
  m.def("validate_os", "(supported_os, module_name)", validate_os,
        "Raises OSError unless the current platform (`sys.platform`) begins with one of `supported_os`\n"
        "(one identifier or a tuple of them, such as \"linux\" or \"win\"). `module_name` names the\n"
        "component in the message.");
  m.def("validate_trace_attributes", "(trace_attributes, logger)", validate_trace_attributes,
        "The entries of `trace_attributes` whose values a span can carry (str, bool, int, float), in\n"
        "order; every other entry is dropped with a warning on `logger`.");
  m.def("is_valid_url", "(text)", is_valid_url,
        "Deprecated: use `vorn_core.utils.is_valid_url`. Warns on each call, then returns its result.");
}
