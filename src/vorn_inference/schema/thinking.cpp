// vorn_inference.schema.thinking: a reasoning output of a language model.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.thinking") {
  m.doc("A thinking (reasoning) output of a language model.");
  tk::RecordBuilder record(m, "Thinking");
  record.doc(
      "A thinking output of a model that reasons before it answers.\n\n"
      "id: the identifier of the thinking output, when the provider gives one.\n"
      "thinking: the thinking text.\n"
      "type: the kind of thinking output in the provider's words (\"thinking\", \"redacted_thinking\").\n"
      "data: further provider data (a signature or a redacted payload) sent back with it.");
  for (const char* name : {"id", "thinking", "type", "data"}) record.field(name, tk::t::str(), tk::str(""));
  m.add("Thinking", record.build());
}
