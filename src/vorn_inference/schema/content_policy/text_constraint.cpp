// vorn_inference.schema.content_policy.text_constraint: bounds on the length of a text.
#include "toolkit/tk.hpp"

namespace {

tk::Keep TruncateSide;

// The length of a text in code points.
py::object measure(tk::Args& a) {
  py::handle item = a[1];
  if (PyUnicode_Check(item.ptr())) return py::int_(PyUnicode_GET_LENGTH(item.ptr()));
  return py::int_(py::len(item));
}

py::object default_transform(tk::Args& a) {
  py::object self = a[0], item = a[1];
  py::object max_size = self.attr("max_size");
  if (max_size.is_none()) return item;
  Py_ssize_t limit = max_size.cast<Py_ssize_t>();
  Py_ssize_t length = PyUnicode_Check(item.ptr()) ? PyUnicode_GET_LENGTH(item.ptr()) : py::len(item);
  if (length <= limit) return item;
  py::object side = self.attr("truncate_side");
  int left = PyObject_RichCompareBool(side.ptr(), TruncateSide.attr("LEFT").ptr(), Py_EQ);
  if (left < 0) throw py::error_already_set();
  Py_ssize_t start = left ? length - limit : 0;
  PyObject* cut = PyUnicode_Check(item.ptr()) ? PyUnicode_Substring(item.ptr(), start, start + limit)
                                              : PySequence_GetSlice(item.ptr(), start, start + limit);
  if (!cut) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(cut);
}

}  // namespace

TK_MODULE("vorn_inference.schema.content_policy.text_constraint") {
  m.doc("Text content constraint schema.");
  py::object BaseConstraint = tk::import_from("vorn_inference.schema.content_policy.constraint", "BaseConstraint");
  TruncateSide = tk::import_from("vorn_inference.schema.enums", "TruncateSide");

  tk::EnumBuilder unit(m, "TextUnit");
  unit.doc("Enumeration for text constraint units.");
  unit.member("CHARS", "chars");
  py::object TextUnit = m.add("TextUnit", unit.build());

  tk::RecordBuilder text(m, "TextConstraint", {BaseConstraint});
  text.doc(
      "Constraint config for text content.\n\n"
      "The bounds count characters (code points). The transform cuts a text longer than `max_size`\n"
      "from `truncate_side` (RIGHT keeps the beginning, LEFT keeps the end); a short text is never\n"
      "padded.");
  text.field("unit", TextUnit, TextUnit.attr("CHARS"));
  text.field("truncate_side", tk::t::optional(TruncateSide.obj()), TruncateSide.attr("RIGHT"));
  text.method("_measure", "(self, item, loaded)", measure, "The number of characters of the text.");
  text.method("_default_transform", "(self, item, loaded)", default_transform,
              "The text cut to `max_size` characters, or the text itself when it is not too long.");
  m.add("TextConstraint", text.build());
}
