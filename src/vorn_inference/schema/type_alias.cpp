// vorn_inference.schema.type_alias: the union types that name what the package takes and gives.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.type_alias") {
  m.doc(
      "Shared type aliases: LM tools, response schemas, message contents, embedding items, vectors\n"
      "and decision-model values.");
  py::object Tool = tk::import_from("vorn_core.schema", "Tool");
  py::object NativeTool = tk::import_from("vorn_inference.schema.native_tool", "NativeTool");
  py::object Attachment = tk::import_from("vorn_inference.schema.attachment", "Attachment");
  py::object URLAttachment = tk::import_from("vorn_inference.schema.attachment", "URLAttachment");
  py::object ToolCall = tk::import_from("vorn_inference.schema.tool_call", "ToolCall");
  py::object ToolResult = tk::import_from("vorn_inference.schema.tool_result", "ToolResult");
  py::object Thinking = tk::import_from("vorn_inference.schema.thinking", "Thinking");
  py::object str = tk::t::str(), any = tk::t::any();

  // A callable tool of the core library, a native tool, a native tool's name or its dictionary.
  m.add("LMTool", tk::t::union_({Tool, NativeTool, str, tk::t::dict(str, any)}));
  // A JSON Schema document, or a record type (the class itself).
  m.add("ResponseSchema", tk::t::union_({tk::t::dict(str, any), tk::t::type_of(tk::base_model())}));
  // One content of a message.
  m.add("MessageContent", tk::t::union_({str, Attachment, ToolCall, ToolResult, Thinking}));
  // One item to embed: a text, an attachment, or a tuple of parts embedded into one vector.
  py::object part = tk::t::union_({str, Attachment, URLAttachment});
  m.add("EMContent", tk::t::union_({str, Attachment, URLAttachment, tk::t::tuple_of(part)}));
  m.add("Vector", tk::t::list(tk::t::float_()));

  // A JSON-like value; the alias refers to itself by name, resolved in this module.
  py::module_ typing = py::module_::import("typing");
  py::object self_ref = tk::str("DMValue");
  py::object value = tk::t::union_({py::none(), tk::t::bool_(), tk::t::int_(), tk::t::float_(), str,
                                    typing.attr("Mapping")[py::make_tuple(str, self_ref)],
                                    typing.attr("Sequence")[self_ref]});
  py::object DMValue = tk::import_from("typing_extensions", "TypeAliasType")(tk::str("DMValue"), value);
  DMValue.attr("__module__") = tk::str(m.name());
  m.add("DMValue", DMValue);
}
