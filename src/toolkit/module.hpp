// Modules of a package, created on first import.
//
// Each module of the package is a C++ initialiser registered under its dotted name:
//
//   TK_MODULE("vorn_inference.schema.model_id") {
//     m.doc("Model identifiers.");
//     m.add("ModelId", ...);
//   }
//
// The package's extension module installs a meta-path finder that creates each
// registered module when it is first imported (`import vorn_inference.schema.model_id`)
// and runs its initialiser. A name with registered descendants is a package (it gets
// `__path__`); a package that has descendants but no initialiser of its own is created
// empty.
#pragma once

#include "toolkit/py.hpp"

#include <string>
#include <string_view>

#include "toolkit/function.hpp"

namespace tk {
namespace py = pybind11;

class Module {
 public:
  explicit Module(py::module_ m);

  const std::string& name() const { return name_; }
  py::module_ obj() const { return m_; }

  void doc(std::string_view text);
  // Binds `name` and lists it in `__all__`.
  py::object add(std::string_view name, py::object value);
  // Binds `name` without exporting it.
  py::object set(std::string_view name, py::object value);
  // Defines a function of the module (exported unless `exported` is false).
  py::object def(std::string_view name, std::string_view sig, SyncImpl impl, std::string_view doc = {},
                 bool exported = true);
  py::object def_coroutine(std::string_view name, std::string_view sig, CoroImpl impl, std::string_view doc = {},
                           bool exported = true);
  // Re-exports `name` of another module (the same object, imported now).
  py::object reexport(std::string_view module, std::string_view name);
  // Binds `name` on first access (through the module's __getattr__): `load` runs once and
  // its result is then an ordinary attribute. For names whose import is costly.
  void lazy(std::string_view name, std::function<py::object()> load);
  py::object attr(std::string_view name) const;

 private:
  py::module_ m_;
  std::string name_;
};

using ModuleInit = void (*)(Module&);

struct ModuleRegistration {
  ModuleRegistration(const char* name, ModuleInit init);
};

// Called from the extension module's PyInit: makes `root` a package whose registered
// submodules import lazily, then runs the root's own initialiser (if registered).
void install_package(py::module_ root);

// The name of the package this extension module installed ("vorn_core", ...).
const std::string& package_name();

// Imports a module by dotted name.
py::module_ import(std::string_view name);
// `from module import name`.
py::object import_from(std::string_view module, std::string_view name);

}  // namespace tk

// Defines the entry point of an extension module whose package is built by install_package.
#define TK_EXTENSION(NAME)                                                              \
  extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME() {         \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #NAME, nullptr, -1, nullptr,       \
                              nullptr, nullptr, nullptr, nullptr};                       \
    PyObject* m = PyModule_Create(&def);                                                \
    if (!m) return nullptr;                                                             \
    try {                                                                               \
      ::tk::install_package(::pybind11::reinterpret_borrow<::pybind11::module_>(m));    \
    } catch (...) {                                                                     \
      ::tk::set_python_error_from_current_exception();                                  \
      Py_DECREF(m);                                                                     \
      return nullptr;                                                                   \
    }                                                                                   \
    return m;                                                                           \
  }

#define TK_PP_CAT2(a, b) a##b
#define TK_PP_CAT(a, b) TK_PP_CAT2(a, b)
#define TK_MODULE(NAME) TK_MODULE_IMPL(NAME, __COUNTER__)
#define TK_MODULE_IMPL(NAME, ID)                                                          \
  static void TK_PP_CAT(tk_module_init_, ID)(::tk::Module&);                              \
  static const ::tk::ModuleRegistration TK_PP_CAT(tk_module_registration_, ID)(           \
      NAME, &TK_PP_CAT(tk_module_init_, ID));                                               \
  static void TK_PP_CAT(tk_module_init_, ID)([[maybe_unused]] ::tk::Module & m)
