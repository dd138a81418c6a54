// The slice of pybind11 the package uses: Python object handles, calls and casts.
//
// Every unit includes this header (through tk.hpp), never <pybind11/pybind11.h>: that
// header's binding machinery (cpp_function, class_, internals) is not used here, yet its
// inline code would be compiled again in every unit. Without it a unit compiles in about
// a third of the time.
#pragma once

#include <pybind11/cast.h>
#include <pybind11/gil.h>

namespace py = pybind11;

#ifndef PYBIND11_ENUM_OP_STRICT  // <pybind11/pybind11.h> defines its own module_
namespace pybind11 {

// A module object with the one operation we use: import by dotted name.
class module_ : public object {
 public:
  PYBIND11_OBJECT_DEFAULT(module_, object, PyModule_Check)

  static module_ import(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (!m) throw error_already_set();
    return reinterpret_steal<module_>(m);
  }
};

}  // namespace pybind11
#endif
