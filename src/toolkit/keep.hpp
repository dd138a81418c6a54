// A process-lifetime reference to a Python object.
//
// Module initialisers keep the classes and functions that C++ code needs later in
// `Keep` holders. The reference is never released: these objects live as long as the
// interpreter, and releasing them from a static destructor after finalisation would
// crash.
#pragma once

#include "toolkit/py.hpp"

namespace tk {
namespace py = pybind11;

class Keep {
 public:
  constexpr Keep() = default;
  Keep(const Keep&) = delete;
  Keep& operator=(const Keep&) = delete;

  Keep& operator=(py::object o) {
    PyObject* old = p_;
    p_ = o.release().ptr();
    Py_XDECREF(old);
    return *this;
  }
  py::handle get() const { return p_; }
  py::object obj() const { return py::reinterpret_borrow<py::object>(p_); }
  PyObject* ptr() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  py::object attr(const char* name) const { return obj().attr(name); }
  template <typename... A>
  py::object operator()(A&&... args) const {
    return obj()(std::forward<A>(args)...);
  }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace tk
