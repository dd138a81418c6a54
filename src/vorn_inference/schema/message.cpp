// vorn_inference.schema.message: one message of a conversation with a language model.
#include "toolkit/tk.hpp"

namespace {

tk::Keep MessageRole;
// Set at import from MessageContent.__args__. create_message tests single contents against this
// tuple.
tk::Keep content_kinds;  // the classes of MessageContent, for isinstance

// The arguments are cls, role, contents and metadata, in that order. An instance of a
// MessageContent class becomes [content], while a list or anything else reaches validation
// unchanged.
py::object create_message(tk::Args& a) {
  py::object cls = a[0], role = a[1], contents = a[2], metadata = a[3];
  // One content becomes a list of one; anything else (a list above all) is left to validation.
  if (tk::isinstance(contents, content_kinds.get())) contents = tk::list({contents});
  // A caller's empty map is not kept: every message gets a map of its own.
  if (metadata.is_none() || (PyDict_Check(metadata.ptr()) && PyDict_GET_SIZE(metadata.ptr()) == 0)) {
    // A non-empty map, or a non-dict value, is passed on as given.
    metadata = py::dict();
  }
  // Building through cls means a subclass calling system/user/assistant gets an instance of the
  // subclass.
  return cls(py::arg("role") = role, py::arg("contents") = contents, py::arg("metadata") = metadata);
}

// The role member is looked up by name at each call and forwarded with contents and metadata
// through the class's _create_message, so an override is honoured.
tk::SyncImpl factory(const char* member) {
  return [member](tk::Args& a) -> py::object {
    return a[0].attr("_create_message")(MessageRole.attr(member), a[1], a[2]);
  };
}

}  // namespace

TK_MODULE("vorn_inference.schema.message") {
  m.doc("Messages of a conversation with a language model.");
  MessageRole = tk::import_from("vorn_inference.schema.enums", "MessageRole");
  py::object MessageContent = tk::import_from("vorn_inference.schema.type_alias", "MessageContent");
  m.set("MessageContent", MessageContent);
  // Must be set before any factory call, since create_message reads it.
  content_kinds = py::tuple(MessageContent.attr("__args__"));

  tk::RecordBuilder record(m, "Message");
  record.doc(
      "One message of a conversation: who speaks and what they say.\n\n"
      "role: a MessageRole (or its value, \"system\", \"user\", \"assistant\").\n"
      "contents: the ordered contents: texts, attachments, tool calls, tool results, thinking.\n"
      "metadata: free metadata of the message.\n\n"
      "`Message.system`, `Message.user` and `Message.assistant` take one content or a list of them.");
  record.field("role", MessageRole.obj());
  // A list of MessageContent. Single contents were already wrapped by create_message when built
  // through the factories.
  record.field("contents", tk::t::list(MessageContent));
  record.field("metadata", tk::t::dict(tk::t::str(), tk::t::any()),
               tk::field(tk::kw({{"default_factory", py::module_::import("builtins").attr("dict")}})));
  record.classmethod("system", "(cls, contents, metadata=None)", factory("SYSTEM"),
                     "A system message of one content or a list of contents.");
  record.classmethod("user", "(cls, contents, metadata=None)", factory("USER"),
                     "A user message of one content or a list of contents.");
  record.classmethod("assistant", "(cls, contents, metadata=None)", factory("ASSISTANT"),
                     "An assistant message of one content or a list of contents.");
  record.classmethod("_create_message", "(cls, role, contents, metadata=None)", create_message,
                     "A message of `role`: one content is wrapped in a list; None or an empty map gives a new\n"
                     "empty metadata map.");
  m.add("Message", record.build());
}
