// vorn_inference.exceptions.error_extractor.error_extractor: the error extractor and the factory
// of provider extractor classes.
#include <string>

#include "toolkit/tk.hpp"
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

namespace {

constexpr const char* kUnit = "vorn_inference.exceptions.error_extractor.error_extractor";

tk::Keep BaseErrorExtractor;
tk::Keep BaseInvokerError;
tk::Keep InvokerRuntimeError;

py::object init(tk::Args& a) {
  a[0].attr("_extractors") = a[1];
  return py::none();
}

py::object resolve(tk::Args& a) {
  py::object self = a[0], error = a[1], class_name = a[2];
  if (tk::isinstance(error, BaseInvokerError.get())) return error;
  py::object strategies = self.attr("_extractors");
  for (py::handle strategy : strategies) {
    py::object built = strategy.attr("parse")(error, class_name);
    if (tk::truthy(built)) return built;
  }
  return InvokerRuntimeError(py::arg("class_name") = class_name, py::arg("error") = error);
}

std::string type_name(py::handle obj) { return tk::to_string(py::type::handle_of(obj).attr("__name__")); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

py::object make_provider_extractor(tk::Args& a) {
  py::object given = a[0];
  py::list classes = PyList_Check(given.ptr()) ? py::reinterpret_borrow<py::list>(given) : tk::list({given});
  if (py::len(classes) == 0) tk::raise_value_error("strategy_classes cannot be empty.");

  py::object base = vi::strategy::base_strategy();
  for (py::handle entry : classes) {
    if (!PyType_Check(entry.ptr())) {
      tk::raise_type_error(tk::to_string(entry) + " must be a class, got " + type_name(entry) + ".");
    }
    std::string name = tk::to_string(entry.attr("__name__"));
    int sub = PyObject_IsSubclass(entry.ptr(), base.ptr());
    if (sub < 0) throw py::error_already_set();
    if (!sub) tk::raise_type_error(name + " must inherit from BaseExtractionStrategy.");
    try {
      entry();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      py::object cause = e.value();
      py::object replacement = py::handle(PyExc_TypeError)(name + " must be instantiable with no arguments.");
      replacement.attr("__cause__") = cause;
      replacement.attr("__context__") = cause;
      tk::raise_object(replacement);
    }
  }

  std::string primary = tk::to_string(classes[0].attr("__name__"));
  static constexpr std::string_view kSuffix = "ExtractionStrategy";
  if (primary.size() < kSuffix.size() || primary.compare(primary.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    tk::raise_value_error(primary + " must end with 'ExtractionStrategy' for proper naming convention.");
  }

  py::object common = tk::import_from(vi::strategy::kCommonUnit, "CommonExtractionStrategy");
  bool has_common = false;
  for (py::handle entry : classes) {
    if (tk::isinstance(entry(), common)) {
      has_common = true;
      break;
    }
  }
  py::tuple final_classes;
  if (has_common) {
    final_classes = py::tuple(classes);
  } else {
    final_classes = py::tuple(py::len(classes) + 1);
    for (size_t i = 0; i < py::len(classes); ++i) final_classes[i] = classes[i];
    final_classes[py::len(classes)] = common;
  }

  tk::ClassBuilder b(kUnit, "_Extractor", {BaseErrorExtractor.obj()});
  b.doc("An error extractor that asks its provider strategies in order, the common strategy last.");
  b.attr("_strategy_classes", final_classes);
  b.method("__init__", "(self)", [final_classes](tk::Args& a) -> py::object {
    py::list strategies;
    for (py::handle cls : final_classes) strategies.append(cls());
    BaseErrorExtractor.attr("__init__")(a[0], py::arg("provider_strategy") = strategies);
    return py::none();
  });
  py::object cls = b.build();
  py::str name(replace_all(primary, kSuffix, "ErrorExtractor"));
  cls.attr("__name__") = name;
  cls.attr("__qualname__") = name;
  return cls;
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.error_extractor.error_extractor") {
  m.doc("The error extractor: asks extraction strategies in order and returns the first error built.");
  py::module_ exceptions = tk::import("vorn_inference.exceptions.exceptions");
  BaseInvokerError = exceptions.attr("BaseInvokerError");
  InvokerRuntimeError = exceptions.attr("InvokerRuntimeError");

  tk::ClassBuilder b(m, "BaseErrorExtractor");
  b.doc(
      "Turns a provider failure into an invoker error through an ordered list of extraction strategies.\n"
      "The list given to the constructor is kept as it is (`_extractors`); nothing is added to it.");
  b.method("__init__", "(self, provider_strategy)", init);
  b.method("resolve", "(self, error, class_name)", resolve,
           "`error` itself when it already is an invoker error; else the first error that a strategy's\n"
           "`parse` builds; else a new InvokerRuntimeError carrying `class_name` and `error`.");
  BaseErrorExtractor = m.add("BaseErrorExtractor", b.build());

  m.def("make_provider_extractor", "(strategy_classes)", make_provider_extractor,
        "A new BaseErrorExtractor subclass built from one strategy class or a list of them, with\n"
        "CommonExtractionStrategy appended unless one of them is one. Each instance holds new instances\n"
        "of the classes, in order. The class is named after the first strategy class, with\n"
        "\"ExtractionStrategy\" replaced by \"ErrorExtractor\" (OpenAIExtractionStrategy gives\n"
        "OpenAIErrorExtractor). Raises ValueError for an empty list or a first class whose name does not\n"
        "end with \"ExtractionStrategy\", TypeError for an entry that is not a strategy class that can be\n"
        "built without arguments.");
}
