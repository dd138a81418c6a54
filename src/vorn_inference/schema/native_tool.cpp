// vorn_inference.schema.native_tool: tools that the provider runs on its own side.
#include "toolkit/tk.hpp"

namespace {

tk::Keep NativeToolType;
tk::Keep validate_enum;
tk::Keep SecretStr;

// Attribute names of the Key class, each paired with the kwargs key text that the constructors
// below write.
constexpr const char* kKeys[][2] = {
    {"ALLOWED_TOOLS", "allowed_tools"}, {"AUTH", "auth"}, {"CONNECTOR_ID", "connector_id"},
    {"DATA_STORES", "data_stores"},     {"EXTRA_PARAMS", "extra_params"}, {"NAME", "name"},
    {"SKILL_ID", "skill_id"},           {"TYPE", "type"},  {"URL", "url"},
    {"VERSION", "version"}};

// Every constructor goes through cls, with the NativeToolType member picked by name and the
// settings map.
py::object make(py::handle cls, const char* member, py::object kwargs) {
  return py::reinterpret_borrow<py::object>(cls)(py::arg("type") = NativeToolType.attr(member),
                                                 py::arg("kwargs") = kwargs);
}

tk::SyncImpl flat(const char* member) {
  // The **kwargs map arrives at index 1 and becomes the settings as it is.
  return [member](tk::Args& a) -> py::object { return make(a[0], member, a[1]); };
}

py::object data_store(tk::Args& a) {
  // A falsy data_stores value, such as an empty list or None, is refused before anything is built.
  if (!tk::truthy(a[1])) tk::raise_value_error("The `data_store` native tool must have at least one data store.");
  py::dict kwargs;
  kwargs["data_stores"] = a[1];
  // Index 2 holds the remaining keyword arguments, which are kept under "extra_params".
  kwargs["extra_params"] = a[2];
  return make(a[0], "DATA_STORE", kwargs);
}

py::object mcp_server(tk::Args& a) {
  py::dict kwargs;
  // Indexes 1 to 4 are url, name, allowed_tools and the remaining keyword arguments.
  kwargs["url"] = a[1];
  kwargs["name"] = a[2];
  kwargs["allowed_tools"] = a[3];
  kwargs["extra_params"] = a[4];
  return make(a[0], "MCP_SERVER", kwargs);
}

py::object mcp_connector(tk::Args& a) {
  py::dict kwargs;
  // Indexes 1 to 4 are connector_id, name, auth and the remaining keyword arguments. A string auth
  // is hidden later by the after-validator.
  kwargs["connector_id"] = a[1];
  kwargs["name"] = a[2];
  kwargs["auth"] = a[3];
  kwargs["extra_params"] = a[4];
  return make(a[0], "MCP_CONNECTOR", kwargs);
}

py::object skill(tk::Args& a) {
  py::object record = a[1];
  py::object skill_id, type, version;
  // A skill record takes precedence: its id, skill_type and version are read, and skill_id, type_
  // and version are ignored.
  if (!record.is_none()) {
    skill_id = record.attr("id");
    type = record.attr("skill_type");
    version = record.attr("version");
  } else {
    // Without a record, both skill_id and type_ must be truthy, while version may stay None. For
    // example, skill_id="x" with type_=None raises.
    if (!a.truthy(2) || !a.truthy(3)) tk::raise_value_error("Either skill or both skill_id and type_ must be provided.");
    skill_id = a[2];
    type = a[3];
    version = a[4];
  }
  py::dict kwargs;
  kwargs["skill_id"] = skill_id;
  kwargs["type"] = type;
  kwargs["version"] = version;
  kwargs["extra_params"] = a[5];
  return make(a[0], "SKILL", kwargs);
}

py::object from_str_or_dict(tk::Args& a) {
  py::object cls = a[0], data = a[1];
  py::str type_key("type");
  // A bare type name such as "web_search" becomes {"type": "web_search"}, so its kwargs end up
  // empty.
  if (PyUnicode_Check(data.ptr())) {
    py::dict d;
    d[type_key] = data;
    data = d;
  }
  // This is a membership test through the sequence protocol, so any container holding "type"
  // passes. An error from the test is raised.
  int has_type = PySequence_Contains(data.ptr(), type_key.ptr());
  if (has_type < 0) throw py::error_already_set();
  if (!has_type) tk::raise_value_error("Missing the 'type' key in the native tool configuration.");
  // A shallow copy: the caller's map keeps its "type" entry.
  py::dict rest = PyDict_Check(data.ptr()) ? py::reinterpret_steal<py::dict>(PyDict_Copy(data.ptr()))
                                           : py::dict(data);
  // Popping "type" leaves only the other entries as kwargs. The type is then validated against
  // NativeToolType, and an unknown one raises.
  py::object tool_type = rest.attr("pop")(type_key);
  validate_enum(NativeToolType.obj(), tool_type);
  return cls(py::arg("type") = tool_type, py::arg("kwargs") = rest);
}

// A static access token of an MCP connector is held as a SecretStr, so that it never shows in
// the record's printed or dumped forms.
py::object hide_static_token(tk::Args& a) {
  py::object self = a[0];
  py::object type = self.attr("type");
  // Tools of any other type are returned unchanged.
  if (!type.equal(NativeToolType.attr("MCP_CONNECTOR"))) return self;
  py::object kwargs = self.attr("kwargs");
  if (!PyDict_Check(kwargs.ptr())) return self;
  // PyDict_GetItemString returns a borrowed reference, or null when the key is absent.
  PyObject* auth = PyDict_GetItemString(kwargs.ptr(), "auth");  // borrowed
  // Only a str is wrapped. A SecretStr is not a str, so validating again does not wrap it twice,
  // and other auth kinds stay as they are.
  if (auth && PyUnicode_Check(auth)) {
    py::object secret = SecretStr(py::reinterpret_borrow<py::object>(auth));
    // The replacement is made in the record's own kwargs map, in place.
    if (PyDict_SetItemString(kwargs.ptr(), "auth", secret.ptr()) < 0) throw py::error_already_set();
  }
  return self;
}

}  // namespace

TK_MODULE("vorn_inference.schema.native_tool") {
  m.doc("Native tools: tools that the provider runs on its own side while it answers.");
  NativeToolType = tk::import_from("vorn_inference.schema.enums", "NativeToolType");
  validate_enum = tk::import_from("vorn_core.utils", "validate_enum");
  SecretStr = tk::import_from("pydantic", "SecretStr");

  tk::ClassBuilder key(m, "Key");
  key.doc("The keys that the NativeTool constructors write into `kwargs` (plain strings).");
  // Each attribute of Key is a plain string, for example Key.AUTH == "auth".
  for (auto& [name, value] : kKeys) key.attr(name, tk::str(value));
  m.add("Key", key.build());

  tk::RecordBuilder record(m, "NativeTool");
  record.doc(
      "A tool that the provider runs on its own side: its type and its settings.\n\n"
      "type: a NativeToolType (or its value).\n"
      "kwargs: the settings. The code-interpreter, image-generation and web-search tools hold their\n"
      "    keyword arguments flat; the data-store, MCP-server, MCP-connector and skill tools hold\n"
      "    their named settings and put every other keyword argument under \"extra_params\".\n\n"
      "The static access token of an MCP connector (a string `auth`, given to `mcp_connector`, in a\n"
      "dictionary or to the constructor) is kept as a `pydantic.SecretStr` under kwargs[\"auth\"], so it\n"
      "shows as '**********' in the printed forms and in `model_dump()`; request builders read it with\n"
      "`kwargs[\"auth\"].get_secret_value()`. Other kinds of `auth` (OAuthCredentials, an asynchronous\n"
      "function returning the token, None) are stored unchanged.");
  record.field("type", NativeToolType.obj());
  record.field("kwargs", tk::t::dict(tk::t::str(), tk::t::any()),
               tk::field(tk::kw({{"default_factory", py::module_::import("builtins").attr("dict")}})));
  // An "after" model validator runs once field validation has finished on every construction,
  // including the classmethod constructors, so a string auth never stays in plain form.
  record.model_validator("after", "_hide_static_token", "(self)", hide_static_token);
  record.classmethod("code_interpreter", "(cls, **kwargs)", flat("CODE_INTERPRETER"),
                     "A code-interpreter tool whose settings are the keyword arguments.");
  record.classmethod("data_store", "(cls, data_stores, **kwargs)", data_store,
                     "A search over the given AttachmentStore list (at least one); other keyword arguments go\n"
                     "under \"extra_params\".");
  record.classmethod("image_generation", "(cls, **kwargs)", flat("IMAGE_GENERATION"),
                     "An image-generation tool whose settings are the keyword arguments.");
  record.classmethod("mcp_server", "(cls, url, name, allowed_tools=None, **kwargs)", mcp_server,
                     "A remote MCP server by URL and name, optionally limited to `allowed_tools`.");
  record.classmethod("mcp_connector", "(cls, connector_id, name, auth=None, **kwargs)", mcp_connector,
                     "An MCP connector by its connector id. `auth` is a static access token (kept as a SecretStr),\n"
                     "OAuthCredentials, an asynchronous function returning the token, or None.");
  record.classmethod("skill", "(cls, skill=None, *, skill_id=None, type_=None, version=None, **kwargs)", skill,
                     "A provider skill, from a Skill record or from `skill_id` and `type_` (and `version`).");
  record.classmethod("from_str_or_dict", "(cls, data)", from_str_or_dict,
                     "A tool from its type name or from a dictionary with a \"type\" key whose other entries become\n"
                     "`kwargs` as they are.");
  record.classmethod("web_search", "(cls, **kwargs)", flat("WEB_SEARCH"),
                     "A web-search tool whose settings are the keyword arguments.");
  m.add("NativeTool", record.build());
}
