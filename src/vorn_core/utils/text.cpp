// vorn_core.utils.text: short printable forms of values.
#include "toolkit/tk.hpp"

namespace {

constexpr size_t kMaxText = 50;
constexpr size_t kMaxItems = 10;
constexpr size_t kMaxTotal = 300;

std::string short_repr(py::handle v, int depth) {
  if (PyUnicode_Check(v.ptr())) {
    py::str s = py::reinterpret_borrow<py::str>(v);
    if (PyUnicode_GetLength(s.ptr()) > static_cast<Py_ssize_t>(kMaxText)) {
      py::object head = s[py::slice(0, kMaxText, 1)];
      return tk::repr(py::str(head) + py::str("..."));
    }
    return tk::repr(v);
  }
  if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) {
    return "<" + std::to_string(py::len(v)) + " bytes>";
  }
  bool is_dict = PyDict_Check(v.ptr());
  bool is_list = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
  if ((is_dict || is_list) && depth >= 3) return is_dict ? "{...}" : "[...]";
  if (is_dict) {
    std::string out = "{";
    size_t i = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      if (i == kMaxItems) {
        out += ", ... (" + std::to_string(py::len(v) - kMaxItems) + " more)";
        break;
      }
      if (i++) out += ", ";
      out += short_repr(item.first, depth + 1) + ": " + short_repr(item.second, depth + 1);
    }
    return out + "}";
  }
  if (is_list) {
    bool tuple = PyTuple_Check(v.ptr());
    std::string out = tuple ? "(" : "[";
    size_t i = 0;
    for (py::handle item : v) {
      if (i == kMaxItems) {
        out += ", ... (" + std::to_string(py::len(v) - kMaxItems) + " more)";
        break;
      }
      if (i++) out += ", ";
      out += short_repr(item, depth + 1);
    }
    if (tuple && i == 1) out += ",";
    return out + (tuple ? ")" : "]");
  }
  std::string r = tk::repr(v);
  if (r.size() > 2 * kMaxText) r = r.substr(0, 2 * kMaxText) + "...";
  return r;
}

py::object get_value_repr(tk::Args& a) {
  std::string out;
  try {
    out = short_repr(a[0], 0);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    out = "<" + std::string(Py_TYPE(a[0].ptr())->tp_name) + ">";
  }
  if (out.size() > kMaxTotal) out = out.substr(0, kMaxTotal) + "...";
  // Cutting may split a UTF-8 sequence: decode leniently.
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "ignore"));
}

}  // namespace

TK_MODULE("vorn_core.utils.text") {
  m.doc("Short printable forms of values for logs and representations.");
  m.def("get_value_repr", "(value)", get_value_repr,
        "A short printable text of `value` that never raises: texts over 50 characters are cut\n"
        "with \"...\", bytes show as their size, containers show at most 10 items and 3 levels,\n"
        "and the whole text is kept under about 300 characters.");
}
