// vorn_inference.schema.content_policy.constraint: what every content constraint shares: the
// violation policy, the memoising loader and the one enforcement road.
#include "toolkit/tk.hpp"

namespace {

tk::Keep logger;
tk::Keep OnViolation;
tk::Keep LazyLoad;

py::object get(py::handle obj, const char* name) { return py::reinterpret_borrow<py::object>(obj).attr(name); }

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string class_name(py::handle self) {
  return tk::to_string(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__"));
}

std::string unit_value(py::handle self) { return tk::to_string(get(get(self, "unit"), "value")); }

// --- _LazyLoad ----------------------------------------------------------------

py::object lazy_init(tk::Args& a) {
  py::object self = a[0];
  self.attr("_loader") = a[1];
  self.attr("_value") = py::none();
  self.attr("_is_loaded") = py::bool_(false);
  return py::none();
}

py::object lazy_get(tk::Args& a) {
  py::object self = a[0];
  if (!tk::truthy(self.attr("_is_loaded"))) {
    // A loader that raises leaves the instance unloaded, so the next call tries again.
    py::object value = self.attr("_loader")();
    self.attr("_value") = value;
    self.attr("_is_loaded") = py::bool_(true);
  }
  return self.attr("_value");
}

// A loader that decodes `item` through the constraint's own `_load` hook.
py::object new_loader(py::object self, py::object item) {
  py::object loader = tk::make_function(
      "BaseConstraint._load.<loader>", "()",
      [self, item](tk::Args&) -> py::object { return self.attr("_load")(item); },
      "vorn_inference.schema.content_policy.constraint");
  return LazyLoad(loader);
}

// --- BaseConstraint -------------------------------------------------------------

py::object validate_bounds(tk::Args& a) {
  py::object self = a[0];
  py::object max_size = get(self, "max_size"), min_size = get(self, "min_size");
  if (max_size.is_none() && min_size.is_none()) {
    tk::raise_value_error("At least one of `max_size` or `min_size` must be set.");
  }
  self.attr("_validate_axis_bounds")(min_size, max_size);
  return self;
}

py::object validate_axis_bounds(tk::Args& a) {
  py::object min_bound = a[0], max_bound = a[1], axis_name = a[2];
  if (min_bound.is_none() || max_bound.is_none() || compare(min_bound, max_bound, Py_LE)) return py::none();
  std::string suffix;
  if (PyUnicode_Check(axis_name.ptr()) && PyUnicode_GET_LENGTH(axis_name.ptr()) > 0) {
    suffix = " " + std::string(tk::utf8(axis_name));
  }
  tk::raise_value_error("min_size" + suffix + " (" + tk::to_string(min_bound) + ") cannot be greater than max_size" +
                        suffix + " (" + tk::to_string(max_bound) + ").");
}

py::object enforce(tk::Args& a) {
  py::object self = a[0], item = a[1];
  py::object loaded = new_loader(self, item);
  py::tuple check = self.attr("_initial_check")(item, loaded);
  py::object violates_max = check[0], violates_min = check[1], size = check[2];
  if (!tk::truthy(violates_max) && !tk::truthy(violates_min)) return item;
  if (compare(get(self, "on_violation"), OnViolation.attr("RAISE"), Py_EQ)) {
    self.attr("_raise_violation")(size, violates_max);
  }
  logger.attr("info")(tk::str("Content size " + tk::to_string(size) + " violates " + class_name(self) +
                              " constraint (max_size=" + tk::to_string(get(self, "max_size")) +
                              ", min_size=" + tk::to_string(get(self, "min_size")) + ", unit=" + unit_value(self) +
                              "); transforming."));
  py::object transform_func = get(self, "transform_func");
  py::object transformed =
      transform_func.is_none() ? self.attr("_default_transform")(item, loaded) : transform_func(item);
  self.attr("_post_transformation_check")(transformed);
  return transformed;
}

py::object initial_check(tk::Args& a) {
  py::object self = a[0];
  py::object size = self.attr("_measure")(a[1], a[2]);
  py::tuple flags = self.attr("_check_bounds")(size);
  return py::make_tuple(flags[0], flags[1], tk::str(tk::to_string(size)));
}

py::object post_transformation_check(tk::Args& a) {
  py::object self = a[0], transformed = a[1];
  py::object size = self.attr("_measure")(transformed, new_loader(self, transformed));
  py::tuple flags = self.attr("_check_bounds")(size);
  if (tk::truthy(flags[0]) || tk::truthy(flags[1])) {
    tk::raise_value_error("Size is now " + tk::to_string(size) + " (" + unit_value(self) + "), still outside [min_size=" +
                          tk::to_string(get(self, "min_size")) + ", max_size=" + tk::to_string(get(self, "max_size")) +
                          "].");
  }
  return py::none();
}

py::object check_bounds(tk::Args& a) {
  py::object self = a[0], size = a[1];
  py::object max_size = get(self, "max_size"), min_size = get(self, "min_size");
  bool violates_max = !max_size.is_none() && compare(size, max_size, Py_GT);
  bool violates_min = !min_size.is_none() && compare(size, min_size, Py_LT);
  return py::make_tuple(py::bool_(violates_max), py::bool_(violates_min));
}

py::object raise_violation(tk::Args& a) {
  py::object self = a[0], size = a[1];
  const char* bound = tk::truthy(a[2]) ? "max_size" : "min_size";
  tk::raise_value_error("Content violates " + class_name(self) + " constraint: " + bound + "=" +
                        tk::to_string(get(self, bound)) + " (" + unit_value(self) + "), actual size=" +
                        tk::to_string(size) + ".");
}

py::object load(tk::Args&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

}  // namespace

TK_MODULE("vorn_inference.schema.content_policy.constraint") {
  m.doc("The base of the content constraints: bounds, the violation policy and the enforcement road.");
  logger = tk::import_from("vorn_core.logging", "LoggerManager")().attr("get_logger")(m.name());

  tk::EnumBuilder on_violation(m, "OnViolation");
  on_violation.doc("Enumeration for behavior when a constraint is exceeded.");
  on_violation.member("TRANSFORM", "transform");
  on_violation.member("RAISE", "raise");
  OnViolation = m.add("OnViolation", on_violation.build());

  tk::ClassBuilder lazy(m, "_LazyLoad");
  lazy.doc("Calls its loader at the first `get()` and hands back the same value afterwards.");
  lazy.attr("__slots__", py::make_tuple("_loader", "_value", "_is_loaded"));
  lazy.method("__init__", "(self, loader)", lazy_init);
  lazy.method("get", "(self)", lazy_get,
              "The loader's value, loaded at the first call; a loader that raises is called again next time.");
  LazyLoad = m.set("_LazyLoad", lazy.build());

  py::object skip_schema = py::module_::import("pydantic.json_schema").attr("SkipJsonSchema");

  tk::RecordBuilder base(m, "BaseConstraint", {tk::base_model(), tk::abc_base()});
  base.doc(
      "A bound on one size of one kind of content, and what happens to content outside it.\n\n"
      "max_size, min_size: the bounds in the subclass's `unit`; at least one is set.\n"
      "on_violation: TRANSFORM brings content within the bounds (and checks the result again),\n"
      "    RAISE rejects it with a ValueError.\n"
      "transform_func: replaces the built-in transform; it receives the item and returns a new one.");
  base.field("max_size", tk::t::optional(tk::t::int_()), tk::field(tk::kw({{"default", nullptr}, {"ge", 1}})));
  base.field("min_size", tk::t::optional(tk::t::int_()), tk::field(tk::kw({{"default", nullptr}, {"ge", 1}})));
  base.field("on_violation", OnViolation.obj(), OnViolation.attr("TRANSFORM"));
  base.field("transform_func", skip_schema[tk::t::optional(tk::t::callable())],
             tk::field(tk::kw({{"default", nullptr}, {"exclude", true}})));
  base.model_validator("after", "_validate_bounds", "(self)", validate_bounds);
  base.staticmethod("_validate_axis_bounds", "(min_bound, max_bound, axis_name=None)", validate_axis_bounds,
                    "Raises ValueError when both bounds are set and the minimum is above the maximum.");
  base.method("enforce", "(self, item)", enforce,
              "Returns `item` itself when it is within the bounds; otherwise rejects it (RAISE) or returns\n"
              "the transformed item, which must then be within the bounds. Raises ValueError.");
  base.method("_initial_check", "(self, item, loaded)", initial_check);
  base.method("_post_transformation_check", "(self, transformed)", post_transformation_check);
  base.method("_check_bounds", "(self, size)", check_bounds);
  base.method("_raise_violation", "(self, size, violates_max)", raise_violation);
  base.method("_load", "(self, item)", load, "Decodes an item into the form the constraint measures.");
  base.abstract_method("_measure", "(self, item, loaded)", "The item's size in the constraint's unit.");
  base.abstract_method("_default_transform", "(self, item, loaded)", "The item brought within the bounds.");
  m.add("BaseConstraint", base.build());
}
