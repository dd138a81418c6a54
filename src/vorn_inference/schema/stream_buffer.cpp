// vorn_inference.schema.stream_buffer: the open block of one streamed call.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.stream_buffer") {
  m.doc("The per-call buffer in which a streaming invoker collects the deltas of the open block.");
  py::object Chunk = tk::import_from("vorn_core.schema", "Chunk");
  py::module_ builtins = py::module_::import("builtins");

  tk::ClassBuilder kinds(m, "StreamBufferType");
  kinds.doc("The kinds of stream block, as plain strings; the empty string means no block is open.");
  kinds.attr("CITATION", tk::str("citation"));
  kinds.attr("TEXT", tk::str("text"));
  kinds.attr("THINKING", tk::str("thinking"));
  kinds.attr("TOOL_CALL", tk::str("tool_call"));
  m.add("StreamBufferType", kinds.build());

  tk::RecordBuilder record(m, "StreamBuffer");
  record.doc(
      "The block that is open in one streamed call, until it is flushed into the output.\n\n"
      "id: the open block's id, carried by its events.\n"
      "type: the block's kind (a StreamBufferType value), or \"\" when no block is open.\n"
      "text, thinking: the answer and reasoning text collected so far.\n"
      "tool_call: the tool call being collected, in its provider's delta shape.\n"
      "citations: the citations collected during the stream.\n\n"
      "Build one per streamed response; assignments are stored as given.");
  for (const char* name : {"id", "type", "text", "thinking"}) record.field(name, tk::t::str(), tk::str(""));
  record.field("tool_call", tk::t::dict(tk::t::str(), tk::t::any()),
               tk::field(tk::kw({{"default_factory", builtins.attr("dict")}})));
  record.field("citations", tk::t::list(Chunk), tk::field(tk::kw({{"default_factory", builtins.attr("list")}})));
  m.add("StreamBuffer", record.build());
}
