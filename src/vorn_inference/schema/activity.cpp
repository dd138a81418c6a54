// vorn_inference.schema.activity: an action that the provider performs while it streams.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.activity") {
  m.doc("Activities that a provider performs on its side while it answers.");
  tk::RecordBuilder record(m, "Activity");
  record.doc(
      "An activity: an action the provider performs while it streams its answer (a web search,\n"
      "the listing of an MCP server's tools, an MCP call) or one that a realtime session reports.\n\n"
      "type: the kind of activity (see ActivityType). Every other key is kept as an extra field,\n"
      "holding the value given, unvalidated, in the order given.");
  record.config(tk::kw({{"extra", "allow"}}));
  record.field("type", tk::t::str(), tk::str(""));
  m.add("Activity", record.build());
}
