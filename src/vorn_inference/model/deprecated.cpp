// vorn_inference.model.deprecated: model-name constants that warn once when first read.
#include <cstdio>

#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

namespace {

tk::Keep Deprecated;
tk::Keep get_logger;

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

py::object init(tk::Args& a) {
  py::object self = a[0];
  self.attr("value") = a[1];
  self.attr("reason") = a[2];
  self.attr("name") = tk::str("");
  return py::none();
}

py::object set_name(tk::Args& a) {
  py::object self = a[0], owner = a[1], name = a[2];
  self.attr("name") = tk::str(tk::to_string(owner.attr("__name__")) + "." + tk::to_string(name));
  return py::none();
}

py::object get(tk::Args& a) {
  py::object self = a[0], instance = a[1], owner = a[2];
  if (owner.is_none()) owner = py::reinterpret_borrow<py::object>(py::type::handle_of(instance));
  py::object value = self.attr("value");
  py::object name = self.attr("name");
  py::object warned = Deprecated.attr("_warned_names");
  if (warned.contains(name)) return value;
  get_logger(owner.attr("__module__"))
      .attr("warning")(tk::str("Model constant '" + tk::to_string(name) + "' (" + tk::to_string(value) +
                               ") is deprecated. " + tk::to_string(self.attr("reason"))));
  if (tk::truthy(name)) warned.attr("add")(name);
  return value;
}

py::object superseded(tk::Args& a) {
  return a[0](a[1], tk::str("Superseded by " + tk::to_string(a[2]) + "."));
}

py::object retired(tk::Args& a) {
  py::object date = a[2];
  long month = date.attr("month").cast<long>();
  if (month < 1 || month > 12) tk::raise_value_error("month must be in 1..12");
  char text[64];
  std::snprintf(text, sizeof text, "Retired %s %02ld, %04ld.", kMonths[month - 1], date.attr("day").cast<long>(),
                date.attr("year").cast<long>());
  return a[0](a[1], tk::str(text));
}

py::object reset_warnings(tk::Args& a) {
  a[0].attr("_warned_names").attr("clear")();
  return py::none();
}

}  // namespace

namespace vorn::model_names {

void define(tk::Module& m, std::string_view class_name, std::string_view doc, std::initializer_list<Name> names) {
  py::object deprecated = tk::import_from("vorn_inference.model.deprecated", "Deprecated");
  py::object date = tk::import_from("datetime", "date");
  tk::ClassBuilder cls(m, class_name);
  cls.doc(doc);
  for (const Name& n : names) {
    py::str value(n.value);
    if (n.kind == 's') {
      cls.attr(n.constant, deprecated.attr("superseded")(value, tk::str(n.detail)));
    } else if (n.kind == 'r') {
      cls.attr(n.constant, deprecated.attr("retired")(value, date.attr("fromisoformat")(tk::str(n.detail))));
    } else {
      cls.attr(n.constant, value);
    }
  }
  m.add(class_name, cls.build());
}

}  // namespace vorn::model_names

TK_MODULE("vorn_inference.model.deprecated") {
  m.doc("Model-name constants of deprecated models: they read as the model name and warn once.");
  get_logger = tk::import_from("logging", "getLogger");

  tk::ClassBuilder cls(m, "Deprecated");
  cls.doc(
      "A model-name constant of a deprecated model.\n\n"
      "Defined in a class body, it reads as its model name (`value`). The first read of each constant\n"
      "in the process logs one warning on the standard logger named after the module of the class it\n"
      "is read through: \"Model constant 'Class.NAME' (value) is deprecated. <reason>\".");
  cls.attr("_warned_names", py::set());
  cls.method("__init__", "(self, value, reason)", init);
  cls.method("__set_name__", "(self, owner, name)", set_name, "Records the qualified name \"Class.NAME\".");
  cls.method("__get__", "(self, instance, owner=None)", get,
             "The model name; the first read of this constant in the process also logs its warning.");
  cls.classmethod("superseded", "(cls, value, replacement)", superseded,
                  "A constant replaced by another model: \"Superseded by <replacement>.\".");
  cls.classmethod("preview", "(cls, value, replacement)", superseded,
                  "A preview model replaced by another: \"Superseded by <replacement>.\".");
  cls.classmethod("retired", "(cls, value, retired_on)", retired,
                  "A constant retired on a date: \"Retired <Month> <DD>, <YYYY>.\" (English month names).");
  cls.classmethod("reset_warnings", "(cls)", reset_warnings,
                  "Forgets which constants were announced, so each warns again on its next read.");
  Deprecated = cls.build();
  m.add("Deprecated", Deprecated.obj());
}
