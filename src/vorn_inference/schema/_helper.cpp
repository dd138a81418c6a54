// vorn_inference.schema._helper: log-safe URLs and text truncation.
#include "native/redact_url.hpp"
#include "toolkit/tk.hpp"

namespace {

constexpr std::string_view kEllipsis = "...";

// The first `max_length` characters (code points) followed by "...", or the text itself
// when it is short enough. A negative length counts as 0.
py::object truncate(py::object value, long long max_length) {
  if (!PyUnicode_Check(value.ptr())) tk::raise_type_error("expected str, got " + std::string(Py_TYPE(value.ptr())->tp_name));
  Py_ssize_t length = PyUnicode_GetLength(value.ptr());
  if (length <= max_length) return value;
  Py_ssize_t keep = max_length < 0 ? 0 : static_cast<Py_ssize_t>(max_length);
  py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(value.ptr(), 0, keep));
  if (!head) throw py::error_already_set();
  return py::str(head) + tk::str(kEllipsis);
}

py::object truncate_text(tk::Args& a) { return truncate(a[0], a.integer(1)); }

py::object redact_url(tk::Args& a) {
  long long max_length = a.integer(1);
  py::object url = a[0];
  std::optional<std::string> redacted;
  if (PyUnicode_Check(url.ptr())) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(url.ptr(), &n);
    if (text) {
      std::string_view view(text, static_cast<size_t>(n));
      redacted = native::redact::redact_url(view);
      // A text without a scheme or credentials comes back whole: keep the caller's object.
      if (redacted && *redacted == view) return truncate(url, max_length);
    } else {
      PyErr_Clear();  // lone surrogates: not a text that can be split
    }
  }
  // Anything that cannot be split is shown as the mask alone, never as given.
  if (!redacted) return truncate(tk::str(native::redact::kMask), max_length);
  return truncate(tk::str(*redacted), max_length);
}

}  // namespace

TK_MODULE("vorn_inference.schema._helper") {
  m.doc("Log-safe URLs and text truncation.");
  m.add("ELLIPSIS", tk::str(kEllipsis));
  m.add("ASTERISK", tk::str(native::redact::kMask));
  m.def("truncate_text", "(value, max_length)", truncate_text,
        "`value` when it has at most `max_length` characters, else its first `max_length` characters\n"
        "followed by \"...\".");
  m.def("redact_url", "(url, max_length=50)", redact_url,
        "A form of `url` that is safe to log, cut like `truncate_text`.\n\n"
        "A URL with a scheme keeps its scheme, host, port and path: user information becomes \"***\",\n"
        "query and fragment are dropped. Any other text is kept, except that credentials in front of\n"
        "a host (\"//user:pw@host\", \"user:pw@host\") are masked. Never raises: a text that cannot be\n"
        "split (unmatched brackets, a bad port) is shown as \"***\".");
}
