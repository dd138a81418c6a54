// vorn_inference.schema.content_policy.content_policy: the per-modality lists of constraints and
// the dispatch of each content item to the list of its kind.
#include "toolkit/tk.hpp"

namespace {

tk::Keep logger;
tk::Keep OnViolation, Attachment, URLAttachment, UploadedAttachment;
tk::Keep image_prefix, audio_prefix;

bool starts_with(py::handle text, py::handle prefix) {
  if (!PyUnicode_Check(text.ptr())) return false;
  Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object apply_modality(tk::Args& a) {
  py::object item = a[0], constraints = a[1];
  if (constraints.is_none() || !tk::truthy(constraints)) return item;
  py::object raise = OnViolation.attr("RAISE");
  auto rejects = [&](py::handle c) {
    int r = PyObject_RichCompareBool(py::reinterpret_borrow<py::object>(c).attr("on_violation").ptr(), raise.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  // Rejecting constraints measure the item as given, before anything transforms it.
  for (py::handle c : constraints) {
    if (rejects(c)) py::reinterpret_borrow<py::object>(c).attr("enforce")(item);
  }
  py::object current = item;
  for (py::handle c : constraints) {
    if (!rejects(c)) current = py::reinterpret_borrow<py::object>(c).attr("enforce")(current);
  }
  return current;
}

py::object enforce(tk::Args& a) {
  py::object self = a[0], item = a[1];
  if (PyTuple_Check(item.ptr())) {
    Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
    std::vector<py::object> members;
    members.reserve(static_cast<size_t>(n));
    py::object method = self.attr("enforce");
    for (Py_ssize_t i = 0; i < n; ++i) {
      members.push_back(method(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), i))));
    }
    py::tuple out(n);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = members[static_cast<size_t>(i)];
    return out;
  }
  if (tk::isinstance(item, URLAttachment.get()) || tk::isinstance(item, UploadedAttachment.get())) {
    logger.attr("debug")(tk::str("Skipping constraint enforcement for " +
                                 tk::to_string(py::type::handle_of(item).attr("__name__")) + " " +
                                 tk::repr(item.attr("filename")) + "."));
    return item;
  }
  py::object apply = self.attr("_apply_modality");
  if (PyUnicode_Check(item.ptr())) return apply(item, self.attr("text"));
  if (tk::isinstance(item, Attachment.get())) {
    py::object mime = item.attr("mime_type");
    if (starts_with(mime, image_prefix.get())) return apply(item, self.attr("image"));
    if (starts_with(mime, audio_prefix.get())) return apply(item, self.attr("audio"));
  }
  return item;
}

}  // namespace

TK_MODULE("vorn_inference.schema.content_policy.content_policy") {
  m.doc("Content policy: the text, image and audio constraints applied to each content item of a request.");
  logger = tk::import_from("vorn_core.logging", "LoggerManager")().attr("get_logger")(m.name());
  OnViolation = tk::import_from("vorn_inference.schema.content_policy.constraint", "OnViolation");
  py::object TextConstraint = tk::import_from("vorn_inference.schema.content_policy.text_constraint", "TextConstraint");
  py::object ImageConstraint = tk::import_from("vorn_inference.schema.content_policy.image_constraint", "ImageConstraint");
  py::object AudioConstraint = tk::import_from("vorn_inference.schema.content_policy.audio_constraint", "AudioConstraint");
  Attachment = tk::import_from("vorn_inference.schema.attachment", "Attachment");
  URLAttachment = tk::import_from("vorn_inference.schema.attachment", "URLAttachment");
  UploadedAttachment = tk::import_from("vorn_inference.schema.attachment", "UploadedAttachment");
  py::object AttachmentType = tk::import_from("vorn_inference.schema.enums", "AttachmentType");
  image_prefix = py::str(AttachmentType.attr("IMAGE").attr("value"));
  audio_prefix = py::str(AttachmentType.attr("AUDIO").attr("value"));

  tk::RecordBuilder policy(m, "ContentPolicy");
  policy.doc(
      "Per-modality content constraint configuration.\n\n"
      "text, image, audio: the constraints of each kind of content (None or empty: none). Within a\n"
      "list, rejecting constraints check the item as given first; transforming ones then run in\n"
      "list order, each on the previous one's result.");
  policy.field("text", tk::t::optional(tk::t::list(TextConstraint)), py::none());
  policy.field("image", tk::t::optional(tk::t::list(ImageConstraint)), py::none());
  policy.field("audio", tk::t::optional(tk::t::list(AudioConstraint)), py::none());
  policy.method("enforce", "(self, item)", enforce,
                "The item to send in place of `item`: texts go to the text constraints, image and audio\n"
                "attachments to theirs, tuples member by member; URL and uploaded attachments and every\n"
                "other content pass unchanged. Raises ValueError when a constraint rejects the item.");
  policy.staticmethod("_apply_modality", "(item, constraints)", apply_modality,
                      "The item after the rejecting constraints' checks and the transforming constraints.");
  m.add("ContentPolicy", policy.build());
}
