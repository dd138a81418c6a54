// vorn_core.component: components and their entry-method marker.
#include "toolkit/tk.hpp"

namespace {

const char* kMarker = "__vorn_main__";

py::object main_marker(tk::Args& a) {
  py::object fn = a[0];
  if (!tk::is_coroutine_function(fn)) {
    tk::raise_type_error("@main marks a coroutine function, got " + tk::repr(fn) + ".");
  }
  fn.attr(kMarker) = py::bool_(true);
  return fn;
}

// The name of the entry method: the first marked attribute along the MRO.
py::object entry_name(py::handle cls) {
  for (py::handle klass : cls.attr("__mro__")) {
    py::dict d = klass.attr("__dict__");
    for (auto item : d) {
      if (tk::truthy(py::getattr(item.second, kMarker, py::bool_(false)))) return py::reinterpret_borrow<py::object>(item.first);
    }
  }
  return py::none();
}

tk::Coro component_run(tk::Args a) {
  py::object self = a[0];
  py::dict kwargs = a[1];
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  py::object name = entry_name(cls);
  if (name.is_none()) {
    tk::raise(PyExc_NotImplementedError,
              tk::to_string(cls.attr("__name__")) + " has no entry method marked with @main.");
  }
  co_return co_await self.attr(name)(**kwargs);
}

}  // namespace

TK_MODULE("vorn_core.component") {
  m.doc("Components: units of work that a host runs through their one entry method.");
  py::object main = m.def("main", "(fn)", main_marker,
                          "Marks the component's entry coroutine; `Component.run` calls it. Returns `fn`.");

  tk::ClassBuilder component(m, "Component");
  component.doc(
      "Base of components. A subclass marks its entry coroutine with `@main`; `run(**kwargs)`\n"
      "awaits it with the named arguments (a `**kwargs` parameter receives those it does not name).");
  component.method("__init__", "(self)", [](tk::Args&) -> py::object { return py::none(); });
  component.property("_logger", [](tk::Args& a) -> py::object {
    return py::module_::import("logging").attr("getLogger")(py::type::handle_of(a[0]).attr("__name__"));
  }, {}, "The component's logger, named after its class (available without running __init__).");
  component.coroutine("run", "(self, /, **kwargs)", component_run, "Runs the component's entry method.");
  m.add("Component", component.build());
}
