#include "toolkit/module.hpp"

#include <map>
#include <set>

#include "toolkit/classes.hpp"

namespace {
std::string_view tk_utf8(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return {p, static_cast<size_t>(n)};
}
}  // namespace

namespace tk {

namespace {

struct Registry {
  std::map<std::string, ModuleInit> inits;
  std::set<std::string> packages;  // names with registered descendants
  bool indexed = false;

  void index() {
    if (indexed) return;
    for (auto& [name, init] : inits) {
      for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        packages.insert(name.substr(0, dot));
      }
    }
    indexed = true;
  }
  bool known(const std::string& name) const { return inits.count(name) || packages.count(name); }
};

// One registry per extension module: the toolkit is linked statically into each.
Registry& registry() {
  static Registry r;
  return r;
}

std::string& installed_package() {
  static std::string name = "vorn";
  return name;
}

}  // namespace

const std::string& package_name() { return installed_package(); }

ModuleRegistration::ModuleRegistration(const char* name, ModuleInit init) { registry().inits[name] = init; }

Module::Module(py::module_ m) : m_(std::move(m)), name_(py::str(m_.attr("__name__")).cast<std::string>()) {}

void Module::doc(std::string_view text) { m_.attr("__doc__") = py::str(text.data(), text.size()); }

py::object Module::add(std::string_view name, py::object value) {
  py::str key(name.data(), name.size());
  m_.attr(key) = value;
  py::object all;
  if (py::hasattr(m_, "__all__")) {
    all = m_.attr("__all__");
  } else {
    all = py::list();
    m_.attr("__all__") = all;
  }
  all.attr("append")(key);
  return value;
}

py::object Module::set(std::string_view name, py::object value) {
  m_.attr(py::str(name.data(), name.size())) = value;
  return value;
}

py::object Module::def(std::string_view name, std::string_view sig, SyncImpl impl, std::string_view doc,
                       bool exported) {
  FunctionSpec spec = function_spec(name, name, name_, sig, doc);
  spec.sync = std::move(impl);
  py::object f = make_function(std::move(spec));
  return exported ? add(name, f) : set(name, f);
}

py::object Module::def_coroutine(std::string_view name, std::string_view sig, CoroImpl impl, std::string_view doc,
                                 bool exported) {
  FunctionSpec spec = function_spec(name, name, name_, sig, doc);
  spec.coro = std::move(impl);
  py::object f = make_function(std::move(spec));
  return exported ? add(name, f) : set(name, f);
}

py::object Module::reexport(std::string_view module, std::string_view name) {
  return add(name, import_from(module, name));
}

namespace {
using LazyTable = std::map<std::string, std::function<py::object()>, std::less<>>;
std::map<std::string, std::shared_ptr<LazyTable>>& lazy_tables() {
  static auto* tables = new std::map<std::string, std::shared_ptr<LazyTable>>();
  return *tables;
}
}  // namespace

void Module::lazy(std::string_view name, std::function<py::object()> load) {
  auto& slot = lazy_tables()[name_];
  if (!slot) {
    slot = std::make_shared<LazyTable>();
    std::shared_ptr<LazyTable> table = slot;
    std::string module_name = name_;
    py::handle module = m_;  // the module outlives its own attribute
    m_.attr("__getattr__") = make_function(
        "__getattr__", "(name, /)",
        [table, module_name, module](Args& a) -> py::object {
          std::string_view wanted = tk_utf8(a[0]);
          auto it = table->find(wanted);
          if (it == table->end()) {
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module_name.c_str(), a[0].ptr());
            throw py::error_already_set();
          }
          py::object value = it->second();
          module.attr(a[0]) = value;
          return value;
        },
        name_);
  }
  (*slot)[std::string(name)] = std::move(load);
}

py::object Module::attr(std::string_view name) const { return m_.attr(py::str(name.data(), name.size())); }

py::module_ import(std::string_view name) { return py::module_::import(std::string(name).c_str()); }

py::object import_from(std::string_view module, std::string_view name) {
  return import(module).attr(py::str(name.data(), name.size()));
}

// ---------------------------------------------------------------------------
// The importer: a meta-path finder and loader for the registered modules.

void install_package(py::module_ root) {
  Registry& reg = registry();
  reg.index();
  const std::string root_name = py::str(root.attr("__name__")).cast<std::string>();
  installed_package() = root_name;
  const std::string prefix = root_name + ".";
  py::object origin = py::hasattr(root, "__file__") ? py::object(root.attr("__file__")) : py::object(py::none());

  root.attr("__path__") = py::list();
  root.attr("__package__") = py::str(root_name);

  ClassBuilder finder(root_name, "_NativeImporter");
  finder.doc("Creates the package's native modules when they are first imported.");
  finder.method("find_spec", "(self, fullname, path=None, target=None)", [prefix, origin](Args& a) -> py::object {
    PyObject* name_obj = a[1].ptr();
    if (!PyUnicode_Check(name_obj)) return py::none();
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name_obj, &n);
    std::string name(s, static_cast<size_t>(n));
    if (name.compare(0, prefix.size(), prefix) != 0) return py::none();
    Registry& reg = registry();
    if (!reg.known(name)) return py::none();
    py::object spec_cls = py::module_::import("_frozen_importlib").attr("ModuleSpec");
    return spec_cls(a[1], a[0], py::arg("origin") = origin, py::arg("is_package") = bool(reg.packages.count(name)));
  });
  finder.method("create_module", "(self, spec)", [](Args&) -> py::object { return py::none(); });
  finder.method("exec_module", "(self, module)", [](Args& a) -> py::object {
    py::module_ mod = py::reinterpret_borrow<py::module_>(a[1]);
    std::string name = py::str(mod.attr("__name__")).cast<std::string>();
    auto it = registry().inits.find(name);
    if (it != registry().inits.end()) {
      Module m(mod);
      it->second(m);
    }
    return py::none();
  });
  py::object importer = finder.build()();
  root.attr("_importer") = importer;
  py::module_::import("sys").attr("meta_path").attr("insert")(0, importer);

  auto it = reg.inits.find(root_name);
  if (it != reg.inits.end()) {
    Module m(root);
    it->second(m);
  }
}

}  // namespace tk
