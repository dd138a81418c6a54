// vorn_inference.schema.code_exec_result: the result of code that a model ran on the provider's side.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.code_exec_result") {
  m.doc("The code that a model executed and what it produced.");
  py::object Attachment = tk::import_from("vorn_inference.schema.attachment", "Attachment");
  py::object list = py::module_::import("builtins").attr("list");
  tk::RecordBuilder record(m, "CodeExecResult");
  record.doc(
      "A code execution result of a model configured to execute code.\n\n"
      "id: the id of the code execution as the provider gives it.\n"
      "code: the executed code.\n"
      "output: what the code produced, in order: texts (logs, standard output and error, results)\n"
      "    and attachments (files such as a drawn image).");
  record.field("id", tk::t::str(), tk::str(""));
  record.field("code", tk::t::str(), tk::str(""));
  record.field("output", tk::t::list(tk::t::union_({tk::t::str(), Attachment})),
               tk::field(tk::kw({{"default_factory", list}})));
  m.add("CodeExecResult", record.build());
}
