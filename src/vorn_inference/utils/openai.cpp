// vorn_inference.utils.openai: helpers for OpenAI-compatible endpoints.
#include "toolkit/tk.hpp"

namespace {

tk::Keep default_url;

py::object coerce(py::handle value) {
  if (PyBool_Check(value.ptr())) return py::none();
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyUnicode_Check(value.ptr())) {
    std::string_view text = tk::utf8(value);
    if (text.empty()) return py::none();
    for (char c : text) {
      if (c < '0' || c > '9') return py::none();
    }
    std::string digits(text);
    PyObject* number = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
  }
  return py::none();
}

py::object coerce_openai_status_code(tk::Args& a) { return coerce(a[0]); }

py::object build_openai_embedded_error(tk::Args& a) {
  py::object message = a[0], code = a[1], status_code = a[2];
  if (message.is_none() || !tk::truthy(message)) message = tk::str("The model provider reported an error in the response.");
  py::object error = py::handle(PyExc_Exception)(message);
  error.attr("code") = code;
  py::object status = coerce(status_code);
  if (status.is_none() || !tk::truthy(status)) status = coerce(code);
  error.attr("status_code") = status;
  return error;
}

py::object get_openai_model_id_path(tk::Args& a) {
  py::object base_url = a[0];
  py::object stripped = base_url.attr("rstrip")(tk::str("/"));
  if (tk::utf8(stripped) == tk::utf8(default_url.get())) return py::none();
  return base_url;
}

}  // namespace

TK_MODULE("vorn_inference.utils.openai") {
  m.doc("Error payloads and base URLs of OpenAI-compatible endpoints.");
  default_url = tk::import_from("vorn_inference.constants", "OPENAI_DEFAULT_URL");
  m.def("coerce_openai_status_code", "(value)", coerce_openai_status_code,
        "An HTTP status code read from `value`: an int as it is, a text of ASCII digits as its number,\n"
        "None for anything else (booleans included).");
  m.def("build_openai_embedded_error", "(message, code, status_code=None)", build_openai_embedded_error,
        "An Exception for an error payload embedded in a response, with attributes `code` (as given)\n"
        "and `status_code` (from `status_code`, or from `code` when that gives nothing or 0). An empty\n"
        "message becomes \"The model provider reported an error in the response.\".");
  m.def("get_openai_model_id_path", "(base_url)", get_openai_model_id_path,
        "None for the default OpenAI base URL (trailing slashes ignored), else `base_url` unchanged.");
}
