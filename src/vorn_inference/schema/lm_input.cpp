// vorn_inference.schema.lm_input: what an LM invoker accepts as the input of one invocation.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.lm_input") {
  m.doc("The input of one language-model invocation.");
  py::object Message = tk::import_from("vorn_inference.schema.message", "Message");
  py::object MessageContent = tk::import_from("vorn_inference.schema.type_alias", "MessageContent");
  m.set("Message", Message);
  m.set("MessageContent", MessageContent);
  // A whole conversation, the contents of one user message, or the text of one user message.
  m.add("LMInput", tk::t::union_({tk::t::list(Message), tk::t::list(MessageContent), tk::t::str()}));
}
