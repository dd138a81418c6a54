// The few out-of-line parts of pybind11 that only <pybind11/pybind11.h> defines.
//
// Units include the lighter toolkit/py.hpp; pybind11's error type still needs its
// virtual `what()` (and with it the vtable) and its deleter defined once. This unit is
// the only one that includes the full header, and it builds without the precompiled
// header, which holds our own lighter declarations.
#include <pybind11/pybind11.h>

namespace tk::detail {

[[gnu::used]] const char* pybind11_error_support() {
  PyErr_SetString(PyExc_RuntimeError, "unused");
  pybind11::error_already_set e;
  return e.what();
}

// Named in the type-check failure of pybind11's object wrappers (py::iterable(obj) ...).
[[gnu::used]] auto* const qualified_type_name = &pybind11::detail::get_fully_qualified_tp_name;

}  // namespace tk::detail
