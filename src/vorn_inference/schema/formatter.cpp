// vorn_inference.schema.formatter: wraps the texts of history messages in per-role prefixes and suffixes.
#include "toolkit/tk.hpp"

namespace {

tk::Keep MessageRole;
tk::Keep Message;

// The contents with every text wrapped in prefix and suffix; other contents stay the same objects.
py::list wrap_texts(py::handle contents, py::handle prefix, py::handle suffix) {
  py::list out;
  for (py::handle content : contents) {
    if (PyUnicode_Check(content.ptr())) {
      py::object joined = py::reinterpret_borrow<py::object>(prefix) + py::reinterpret_borrow<py::object>(content) +
                          py::reinterpret_borrow<py::object>(suffix);
      out.append(joined);
    } else {
      out.append(content);
    }
  }
  return out;
}

tk::SyncImpl format_message(const char* prefix, const char* suffix, const char* factory) {
  return [prefix, suffix, factory](tk::Args& a) -> py::object {
    py::object self = a[0];
    return Message.attr(factory)(wrap_texts(a[1], self.attr(prefix), self.attr(suffix)));
  };
}

py::object format_history(tk::Args& a) {
  py::object self = a[0];
  py::object user = MessageRole.attr("USER"), assistant = MessageRole.attr("ASSISTANT");
  py::list result;
  for (py::handle message : a[1]) {
    py::object role = message.attr("role");
    py::object formatted;
    if (role.equal(user)) {
      formatted = self.attr("_format_user_message")(message.attr("contents"));
    } else if (role.equal(assistant)) {
      formatted = self.attr("_format_assistant_message")(message.attr("contents"));
    } else {
      result.append(message);  // a system message passes as the same object
      continue;
    }
    // The rebuilt message keeps the metadata of the message it replaces, in a map of its own;
    // entries the formatting hook set itself take precedence.
    py::object metadata = message.attr("metadata");
    if (tk::truthy(metadata)) {
      py::dict carried = py::reinterpret_steal<py::dict>(PyDict_New());
      if (PyDict_Update(carried.ptr(), metadata.ptr()) < 0) throw py::error_already_set();
      py::object own = formatted.attr("metadata");
      if (tk::truthy(own)) carried.attr("update")(own);
      formatted.attr("metadata") = carried;
    }
    result.append(formatted);
  }
  return result;
}

}  // namespace

TK_MODULE("vorn_inference.schema.formatter") {
  m.doc("The history formatter: per-role prefixes and suffixes around the texts of history messages.");
  MessageRole = tk::import_from("vorn_inference.schema.enums", "MessageRole");
  Message = tk::import_from("vorn_inference.schema.message", "Message");

  tk::RecordBuilder record(m, "HistoryFormatter");
  record.doc(
      "How the texts of a conversation history are decorated: each text content of a user message is\n"
      "wrapped in `prefix_user_message` and `suffix_user_message`, each of an assistant message in\n"
      "`prefix_assistant_message` and `suffix_assistant_message`. System messages pass untouched.");
  for (const char* name :
       {"prefix_user_message", "suffix_user_message", "prefix_assistant_message", "suffix_assistant_message"}) {
    record.field(name, tk::t::str(), tk::str(""));
  }
  record.method("format_history", "(self, history)", format_history,
                "A new list with one message per message of `history`: user and assistant messages rebuilt\n"
                "with their texts wrapped (keeping their metadata), system messages as they are.");
  record.method("_format_user_message", "(self, contents)",
                format_message("prefix_user_message", "suffix_user_message", "user"),
                "A new user message of `contents` with every text wrapped in the user prefix and suffix.");
  record.method("_format_assistant_message", "(self, contents)",
                format_message("prefix_assistant_message", "suffix_assistant_message", "assistant"),
                "A new assistant message of `contents` with every text wrapped in the assistant prefix and\n"
                "suffix.");
  m.add("HistoryFormatter", record.build());
}
