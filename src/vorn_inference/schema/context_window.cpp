// vorn_inference.schema.context_window: a model's token limits.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.context_window") {
  m.doc("A model's input and output token limits.");
  tk::RecordBuilder window(m, "ContextWindow");
  window.doc(
      "How many tokens a model accepts as input and can produce as output.\n\n"
      "max_input_tokens: the maximum number of input tokens (None: not reported).\n"
      "max_output_tokens: the maximum number of output tokens (None: not reported).");
  for (const char* name : {"max_input_tokens", "max_output_tokens"}) {
    window.field(name, tk::t::optional(tk::t::int_()), tk::field(tk::kw({{"default", nullptr}, {"ge", 0}})));
  }
  m.add("ContextWindow", window.build());
}
