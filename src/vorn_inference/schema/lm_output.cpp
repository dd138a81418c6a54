// vorn_inference.schema.lm_output: the result of one language-model invocation.
#include <array>

#include "toolkit/tk.hpp"

namespace {

// The built LMOutputItem record class; add_output calls it once per element to make each item
// before appending.
tk::Keep LMOutputItem;
tk::Keep LMOutputType;
// Imported from vorn_core.utils and used only by output_repr, to render a non-empty metadata map.
tk::Keep get_value_repr;
// These are set at module init and passed straight to PyObject_GetAttr by get(), so every method
// relies on the init having run first.
tk::Keep s_type, s_output, s_outputs, s_value;  // interned attribute names

// The output kinds, in LMOutputType order.
enum Kind { kText, kStructured, kAttachment, kToolCall, kThinking, kCitation, kCodeExecResult, kMCPCall, kKindCount };
// Indexed by Kind: the init loop reads the LMOutputType member of each name into the same slot, so
// this order must match the enum's order.
constexpr std::array<const char*, kKindCount> kMembers = {"TEXT",     "STRUCTURED", "ATTACHMENT",       "TOOL_CALL",
                                                          "THINKING", "CITATION",   "CODE_EXEC_RESULT", "MCP_CALL"};
// Each slot holds the member's value text, interned. select compares each item's type against it.
std::array<tk::Keep, kKindCount> kind_values;  // each member's value, a plain str
// The LMOutputType members themselves. builder passes them to _add_output, which reads their
// `value`.
std::array<tk::Keep, kKindCount> kind_members;
// Per kind: the classes a payload may already be (kept as it is) and the validator of anything else.
std::array<tk::Keep, kKindCount> kind_classes;
// A pydantic TypeAdapter per kind, built once at import over the second entry of the init's
// `kinds` table.
std::array<tk::Keep, kKindCount> kind_adapters;

// Returns an owned reference. A failed lookup raises the pending Python exception, for example
// AttributeError on an item lacking `type`.
py::object get(py::handle obj, const tk::Keep& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The payloads of the items of one kind, in order; with `first`, at most the first one.
py::list select(py::handle self, Kind kind, bool first) {
  // `outputs` is read on every call and nothing is cached, so the properties always reflect the
  // current list.
  py::object outputs = get(self, s_outputs);
  PyObject* wanted = kind_values[kind].ptr();
  py::list out;
  auto visit = [&](py::handle item) {
    py::object type = get(item, s_type);
    // If the item's type is the very interned value object, the rich comparison is skipped. Any
    // other value goes through Python ==, and its error (-1) is raised.
    int equal = type.ptr() == wanted ? 1 : PyObject_RichCompareBool(type.ptr(), wanted, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal) out.append(get(item, s_output));
  };
  // An exact list is walked by index, re-reading its size on each step, so a list shortened during
  // a comparison ends the loop instead of running past its end. Any other iterable uses the
  // iterator protocol.
  if (PyList_CheckExact(outputs.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outputs.ptr()); ++i) {
      // Hold the item: a comparison may run Python code that changes the list.
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(outputs.ptr(), i));
      visit(item);
      // With `first`, the loop stops at the first match. For example, outputs [thinking, text "a",
      // text "b"] with kText give ["a"].
      if (first && PyList_GET_SIZE(out.ptr()) > 0) break;
    }
  } else {
    for (py::handle item : outputs) {
      visit(item);
      if (first && PyList_GET_SIZE(out.ptr()) > 0) break;
    }
  }
  return out;
}

// Makes a property getter for one kind. The kind is captured by value, so each registered property
// keeps its own.
tk::SyncImpl all_of(Kind kind) {
  return [kind](tk::Args& a) -> py::object { return select(a[0], kind, false); };
}

// When there is no text item, the result is "" rather than None.
py::object first_text(tk::Args& a) {
  py::list found = select(a[0], kText, true);
  return PyList_GET_SIZE(found.ptr()) ? py::object(found[0]) : py::object(tk::str(""));
}

// When there is no structured item, the result is None.
py::object first_structured(tk::Args& a) {
  py::list found = select(a[0], kStructured, true);
  return PyList_GET_SIZE(found.ptr()) ? py::object(found[0]) : py::object(py::none());
}

// One payload validated as its builder's kind: a payload already of that kind stays the same
// object; anything else goes through the record framework, which converts it or refuses it.
py::object as_kind(Kind kind, py::handle payload) {
  // The check is against a tuple of classes. For kStructured, any dict or BaseModel instance
  // passes untouched, and for kText any str instance does.
  if (tk::isinstance(payload, kind_classes[kind].get())) return py::reinterpret_borrow<py::object>(payload);
  // Anything else is converted by pydantic or refused with its ValidationError, which propagates
  // to the add_* caller.
  return kind_adapters[kind].attr("validate_python")(payload);
}

tk::SyncImpl builder(Kind kind) {
  return [kind](tk::Args& a) -> py::object {
    py::object self = a[0], given = a[1], checked = given;
    // PyList_Check also accepts list subclasses. A tuple or any other iterable is validated as one
    // payload, not element by element.
    if (PyList_Check(given.ptr())) {
      // Validate every element before anything is added; keep the caller's list when nothing changed.
      Py_ssize_t n = PyList_GET_SIZE(given.ptr());
      // The new list is pre-sized. Each slot is filled by PyList_SET_ITEM, which takes over the
      // reference released from `v`.
      py::list converted(n);
      bool changed = false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        py::object element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(given.ptr(), i));
        py::object v = as_kind(kind, element);
        // For example, add_tool_call([tc, {"id": ...}]) keeps tc as it is but converts the map, so
        // `changed` is true and the converted list is used.
        changed |= !v.is(element);
        PyList_SET_ITEM(converted.ptr(), i, v.release().ptr());
      }
      // When every element was kept, the caller's own list object is passed on.
      if (changed) checked = converted;
    } else {
      checked = as_kind(kind, given);
    }
    // The call goes through the Python attribute, so a subclass's _add_output is honoured.
    return self.attr("_add_output")(kind_members[kind].obj(), checked);
  };
}

// `type_` must have a `value`. Each item's type field gets that value, not the enum member.
py::object add_output(tk::Args& a) {
  py::object self = a[0], type = a[1], output = a[2];
  py::object value = get(type, s_value);
  py::list items;
  auto build_item = [&](py::handle element) {
    items.append(LMOutputItem(py::arg("type") = value, py::arg("output") = element));
  };
  // A list adds one item per element, and an empty list adds nothing. Any other object adds
  // exactly one item.
  if (PyList_Check(output.ptr())) {
    for (py::handle element : output) build_item(element);
  } else {
    build_item(output);
  }
  // All items are built before any is added; the list is extended in place.
  get(self, s_outputs).attr("extend")(items);
  return self;
}

// Uses the runtime class name so subclasses print as themselves, for example
// LMOutputItem(type='text', output='hi').
py::object item_repr(tk::Args& a) {
  py::handle self = a[0];
  std::string out = tk::to_string(py::type::handle_of(self).attr("__name__"));
  out += "(type=" + tk::repr(get(self, s_type)) + ", output=" + tk::repr(get(self, s_output)) + ")";
  return tk::str(out);
}

// __str__ looks up __repr__ on the instance, so an overriding __repr__ is used for both.
py::object own_repr(tk::Args& a) { return a[0].attr("__repr__")(); }

// Only truthy fields are shown, with fields indented four spaces and items eight. When every field
// is falsy, the result is "LMOutput()".
py::object output_repr(tk::Args& a) {
  py::handle self = a[0];
  std::vector<std::string> pieces;
  py::object outputs = get(self, s_outputs);
  if (tk::truthy(outputs)) {
    std::string piece = "outputs=[\n        ";
    bool first = true;
    for (py::handle item : outputs) {
      if (!first) piece += ",\n        ";
      first = false;
      // Each item is formatted with str(), which for LMOutputItem goes through item_repr.
      piece += tk::to_string(item);
    }
    pieces.push_back(piece + "\n    ]");
  }
  // Falsy values are omitted here, so a duration of 0.0 or an empty finish_details map does not
  // appear.
  for (const char* name : {"token_usage", "duration", "finish_details"}) {
    py::object value = self.attr(name);
    if (tk::truthy(value)) pieces.push_back(std::string(name) + "=" + tk::to_string(value));
  }
  py::object metadata = self.attr("metadata");
  // Metadata is rendered by get_value_repr and then converted to text.
  if (tk::truthy(metadata)) pieces.push_back("metadata=" + tk::to_string(get_value_repr(metadata)));
  if (pieces.empty()) return tk::str("LMOutput()");
  std::string out = "LMOutput(\n    ";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ",\n    ";
    out += pieces[i];
  }
  return tk::str(out + "\n)");
}

// PyUnicode_InternFromString returns a new reference, which is stolen into the result.
py::object intern(const char* s) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(s)); }

}  // namespace

TK_MODULE("vorn_inference.schema.lm_output") {
  m.doc("The result of one language-model invocation: typed output items with usage and details.");
  // The attribute names are interned before any record is built, so every method that reads them
  // finds them set.
  s_type = intern("type");
  s_output = intern("output");
  s_outputs = intern("outputs");
  s_value = intern("value");
  LMOutputType = tk::import_from("vorn_inference.schema.enums", "LMOutputType");
  get_value_repr = tk::import_from("vorn_core.utils", "get_value_repr");
  py::object Attachment = tk::import_from("vorn_inference.schema.attachment", "Attachment");
  py::object ToolCall = tk::import_from("vorn_inference.schema.tool_call", "ToolCall");
  py::object Thinking = tk::import_from("vorn_inference.schema.thinking", "Thinking");
  py::object Chunk = tk::import_from("vorn_core.schema", "Chunk");
  py::object CodeExecResult = tk::import_from("vorn_inference.schema.code_exec_result", "CodeExecResult");
  py::object MCPCall = tk::import_from("vorn_inference.schema.mcp", "MCPCall");
  py::object TokenUsage = tk::import_from("vorn_inference.schema.token_usage", "TokenUsage");
  py::object BaseModel = tk::base_model();
  py::module_ builtins = py::module_::import("builtins");
  py::object TypeAdapter = tk::import_from("pydantic", "TypeAdapter");
  py::object str = tk::t::str(), any = tk::t::any();
  py::object map = tk::t::dict(str, any);

  // Per Kind, in enum order: the classes kept as they are, then the type that everything else is
  // validated into. A structured payload that is neither dict nor BaseModel must validate into a
  // str-keyed map or a BaseModel.
  const std::array<std::pair<py::object, py::object>, kKindCount> kinds = {{
      {tk::tuple({builtins.attr("str")}), str},
      {tk::tuple({builtins.attr("dict"), BaseModel}), tk::t::union_({map, BaseModel})},
      {tk::tuple({Attachment}), Attachment},
      {tk::tuple({ToolCall}), ToolCall},
      {tk::tuple({Thinking}), Thinking},
      {tk::tuple({Chunk}), Chunk},
      {tk::tuple({CodeExecResult}), CodeExecResult},
      {tk::tuple({MCPCall}), MCPCall},
  }};
  for (size_t i = 0; i < kKindCount; ++i) {
    kind_members[i] = LMOutputType.attr(kMembers[i]);
    // The value is converted to text and interned, so type strings that are the same interned
    // object pass select's identity shortcut.
    kind_values[i] = intern(tk::to_string(kind_members[i].attr("value")).c_str());
    kind_classes[i] = kinds[i].first;
    kind_adapters[i] = TypeAdapter(kinds[i].second);
  }

  // The item's payload type: a union of every kind's accepted type.
  py::object LMOutputData = m.add(
      "LMOutputData",
      tk::t::union_({str, map, BaseModel, Attachment, ToolCall, Thinking, Chunk, CodeExecResult, MCPCall}));

  tk::RecordBuilder item(m, "LMOutputItem");
  item.doc(
      "One output item: its kind (an LMOutputType value such as \"text\" or \"tool_call\") and its\n"
      "payload. A record payload is held as the same object.");
  item.field("type", str);
  item.field("output", LMOutputData);
  item.method("__str__", "(self)", own_repr);
  item.method("__repr__", "(self)", item_repr);
  LMOutputItem = m.add("LMOutputItem", item.build());

  tk::RecordBuilder record(m, "LMOutput");
  record.doc(
      "The result of one language-model invocation.\n\n"
      "outputs: the output items in the order the model produced them.\n"
      "token_usage: the invocation's TokenUsage, or None when not reported.\n"
      "duration: the invocation's duration in seconds, or None.\n"
      "finish_details: how the generation finished, as the provider reports it.\n"
      "metadata: further facts about the output.\n\n"
      "Read items by kind with `text`, `structured_output`, `texts`, `structured_outputs`,\n"
      "`attachments`, `tool_calls`, `thinkings`, `citations`, `code_exec_results` and `mcp_calls`\n"
      "(computed at each read). Add them with `add_text` and its siblings, which take one payload or\n"
      "a list, validate each payload as their own kind and return the output.");
  // default_factory gives each output its own list, which add_output then extends in place.
  record.field("outputs", tk::t::list(LMOutputItem.get()), tk::field(tk::kw({{"default_factory", builtins.attr("list")}})));
  record.field("token_usage", tk::t::optional(TokenUsage), py::none());
  record.field("duration", tk::t::optional(tk::t::float_()), py::none());
  record.field("finish_details", map, tk::field(tk::kw({{"default_factory", builtins.attr("dict")}})));
  record.field("metadata", map, tk::field(tk::kw({{"default_factory", builtins.attr("dict")}})));

  // Every property below is computed at each read by scanning `outputs`.
  record.property("text", first_text, {}, "The first text, or \"\" when there is none.");
  record.property("structured_output", first_structured, {}, "The first structured output, or None.");
  record.property("texts", all_of(kText), {}, "Every text, in order.");
  record.property("structured_outputs", all_of(kStructured), {}, "Every structured output, in order.");
  record.property("attachments", all_of(kAttachment), {}, "Every attachment, in order.");
  record.property("tool_calls", all_of(kToolCall), {}, "Every tool call, in order.");
  record.property("thinkings", all_of(kThinking), {}, "Every thinking, in order.");
  record.property("citations", all_of(kCitation), {}, "Every citation, in order.");
  record.property("code_exec_results", all_of(kCodeExecResult), {}, "Every code execution result, in order.");
  record.property("mcp_calls", all_of(kMCPCall), {}, "Every MCP call, in order.");

  struct Builder {
    const char* name;
    const char* param;
    Kind kind;
    const char* doc;
  };
  // Each row becomes a method whose shown signature is "(self, <param>)" and whose implementation
  // validates as the row's kind.
  const Builder builders[] = {
      {"add_text", "text", kText, "Adds a text, or each text of a list."},
      {"add_attachment", "attachment", kAttachment, "Adds an Attachment, or each of a list."},
      {"add_tool_call", "tool_call", kToolCall, "Adds a ToolCall, or each of a list (a map is validated into one)."},
      {"add_structured", "structured", kStructured, "Adds a structured output (a map or a record), or each of a list."},
      {"add_thinking", "thinking", kThinking, "Adds a Thinking, or each of a list."},
      {"add_citation", "citation", kCitation, "Adds a citation Chunk, or each of a list."},
      {"add_code_exec_result", "code_exec_result", kCodeExecResult, "Adds a CodeExecResult, or each of a list."},
      {"add_mcp_call", "mcp_call", kMCPCall, "Adds an MCPCall, or each of a list."},
  };
  for (const Builder& b : builders) {
    record.method(b.name, std::string("(self, ") + b.param + ")", builder(b.kind),
                  std::string(b.doc) + " Returns the output.");
  }
  // The shared append path that every add_* method calls after validating its payload.
  record.method("_add_output", "(self, type_, output)", add_output,
                "Adds one item of kind `type_` (an LMOutputType) per element of a list `output`, or one for\n"
                "`output` itself, all validated before any is appended; returns the output.");
  // __str__ shares own_repr with the item class, so str() and repr() match.
  record.method("__str__", "(self)", own_repr);
  record.method("__repr__", "(self)", output_repr);
  m.add("LMOutput", record.build());
}
