// vorn_inference.schema.mcp: a call that the provider made to a tool of an MCP server.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.mcp") {
  m.doc("Calls that a provider made to tools of MCP servers.");
  // builtins.dict serves as the default_factory, so each call record gets its own args map.
  py::object dict = py::module_::import("builtins").attr("dict");
  tk::RecordBuilder record(m, "MCPCall");
  record.doc(
      "A call that the provider made to a tool of an MCP server.\n\n"
      "id: the id of the call.\n"
      "server_name: the name of the MCP server.\n"
      "tool_name: the name of the tool.\n"
      "args: the tool's arguments.\n"
      "output: the tool's output, or None when the provider reported none.");
  // id, server_name and tool_name default to "", while output defaults to None.
  record.field("id", tk::t::str(), tk::str(""));
  record.field("server_name", tk::t::str(), tk::str(""));
  record.field("tool_name", tk::t::str(), tk::str(""));
  record.field("args", tk::t::dict(tk::t::str(), tk::t::any()), tk::field(tk::kw({{"default_factory", dict}})));
  record.field("output", tk::t::optional(tk::t::str()), py::none());
  m.add("MCPCall", record.build());
}
