// vorn_inference.schema.tool_call: a tool call requested by a language model.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.tool_call") {
  m.doc("A tool call that a language model requests.");
  tk::RecordBuilder record(m, "ToolCall");
  record.doc(
      "A tool call that a language model requests when it decides to run a tool.\n\n"
      "id: the call's identifier as the provider gives it; the answering ToolResult carries it.\n"
      "name: the name of the tool to run.\n"
      "args: the call's arguments, decoded into a map.\n"
      "data: further provider data of the call (bytes) sent back with it later, or None.");
  record.field("id", tk::t::str());
  record.field("name", tk::t::str());
  record.field("args", tk::t::dict(tk::t::str(), tk::t::any()));
  record.field("data", tk::t::optional(tk::t::bytes()), py::none());
  m.add("ToolCall", record.build());
}
