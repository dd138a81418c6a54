// vorn_inference.schema.tool_result: the result of a tool call, sent back to the model.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.tool_result") {
  m.doc("The result of a tool call, sent back to the language model.");
  tk::RecordBuilder record(m, "ToolResult");
  record.doc(
      "The result of a tool call.\n\n"
      "id: the id of the ToolCall this result answers.\n"
      "output: the tool's output as text.");
  record.field("id", tk::t::str());
  record.field("output", tk::t::str());
  m.add("ToolResult", record.build());
}
