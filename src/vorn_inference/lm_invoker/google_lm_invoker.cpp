// vorn_inference.lm_invoker.google_lm_invoker: the language-model invoker for Google's Gemini
// models, through Google Gen AI (API key) or Vertex AI (service-account credentials).
#include <string>
#include <vector>

#include "toolkit/tk.hpp"
#include "vorn_inference/observability/lm_span.hpp"

namespace {

// ---------------------------------------------------------------------------
// What the module uses of other modules (imported when it loads)

struct Refs {
  tk::Keep Base, Self, Client, types, Key, InputType, ModelId, google_provider, OTelProvider, AttachmentType, NativeToolType,
      NativeTool, MessageRole, role_user, role_system, LMOutput, LMOutputType, TokenUsage, StreamBuffer, ResponseEvent,
      ThinkingEvent, CodeEvent, CodeExecResult, Chunk, ToolCall, ToolResult, Thinking, Message, Attachment,
      UploadedAttachment, URLAttachment, ThinkingConfig, AutoUploadConfig, ContextWindow, build_google_auth_params,
      get_size, size_mb, constants, FileOperations, GoogleFileOperations, GoogleDataStoreOperations,
      GoogleBatchOperations, json_repair_loads, module, uuid4, youtube, asyncio, counting, uploads, sha256, remote_protocol_error;
};
Refs R;

constexpr const char* kModule = "vorn_inference.lm_invoker.google_lm_invoker";
constexpr const char* kRequireThinking = "-pro";
constexpr const char* kImageModel = "-image";
constexpr int kMaxInlineMb = 100;
constexpr const char* kYoutubeMime = "video/mp4";
constexpr const char* kGeneratedCallPrefix = "gcall_";
constexpr const char* kSystemNote = "[System note] ";
constexpr const char* kCountWarning =
    "Due to limitations in the Google GenAI SDK (https://github.com/googleapis/python-genai/issues/1023), input "
    "token counting for system instructions, response schemas, tools, native tools, and data stores is currently "
    "not supported. The reported token count may be lower than the actual token usage when these features are "
    "enabled.";

// A record type of the Gen AI client layer (its module is loaded on first use).
py::object T(const char* name) {
  if (!R.types) R.types = tk::import("vorn_inference._clients.google.types");
  return R.types.attr(name);
}
py::object key(const char* name) { return R.Key.attr(name); }
bool given(py::handle v) { return v && !v.is_none(); }

// a == b
bool eq(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
py::object logger(py::handle self) { return self.attr("_logger"); }
py::object new_id() { return py::str(R.uuid4()); }

bool contains(py::handle text, const char* part) {
  return PyUnicode_Check(text.ptr()) && std::string_view(tk::utf8(text)).find(part) != std::string_view::npos;
}

// The member name of an enum value, or the text of a value the client did not know.
py::object name_of(py::handle value) {
  if (!given(value)) return py::none();
  if (py::hasattr(value, "_name_")) return value.attr("name");
  return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------------------
// Construction, authentication and the client

py::object build_thinking_config(tk::Args& a) {
  // (self, model_name, thinking)
  py::object self = a[0], model_name = a[1], thinking = a[2];
  bool require = contains(model_name, kRequireThinking);
  py::object config = thinking.is_none() ? R.ThinkingConfig(py::arg("enabled") = require)
                                         : self.attr("_normalize_thinking_config")(thinking);
  if (require && !tk::truthy(config.attr("enabled"))) {
    tk::raise_value_error("`thinking` must be enabled for " + tk::repr(model_name) + ".");
  }
  return config;
}

bool is_vertex(py::handle self) {
  py::object params = self.attr("client_params");
  return tk::truthy(params.attr("get")(key("VERTEXAI")));
}

py::object resolve_auto_upload(tk::Args& a) {
  py::object self = a[0], value = a[1];
  py::object config;
  if (value.is_none()) config = R.AutoUploadConfig(py::arg("enabled") = !is_vertex(self));
  else if (PyBool_Check(value.ptr())) config = R.AutoUploadConfig(py::arg("enabled") = value);
  else config = value;
  if (is_vertex(self) && tk::truthy(config.attr("enabled"))) {
    tk::raise_value_error("`auto_upload` is not supported with Google Vertex AI authentication.");
  }
  return config;
}

py::object init(tk::Args& a) {
  // (self, model_name, api_key, credentials_path, credentials_info, project_id, location, model_kwargs,
  //  default_hyperparameters, tools, response_schema, output_analytics, retry_config, thinking, data_stores,
  //  auto_upload, input_transformers, output_transformers, input_transformer, output_transformer,
  //  client_config, content_policy)
  py::object self = a[0], model_name = a[1];
  py::object thinking = self.attr("_build_thinking_config")(model_name, a[13]);
  self.attr("image_generation") = py::bool_(contains(model_name, kImageModel));
  self.attr("data_stores") = given(a[14]) && tk::truthy(a[14]) ? a[14] : py::object(py::list());
  self.attr("_google_client") = py::none();
  py::object model_id = R.ModelId(py::arg("provider") = R.google_provider.get(), py::arg("name") = model_name);
  tk::super(R.Self.get(), self)
      .attr("__init__")(py::arg("model_id") = model_id, py::arg("default_hyperparameters") = a[8],
                        py::arg("tools") = a[9], py::arg("response_schema") = a[10],
                        py::arg("output_analytics") = a[11], py::arg("retry_config") = a[12],
                        py::arg("input_transformers") = a[16], py::arg("output_transformers") = a[17],
                        py::arg("input_transformer") = a[18], py::arg("output_transformer") = a[19],
                        py::arg("thinking") = thinking, py::arg("client_config") = a[20],
                        py::arg("content_policy") = a[21]);
  py::object timeout = self.attr("retry_config").attr("timeout");
  py::object client_timeout = py::none();
  if (tk::truthy(timeout)) client_timeout = timeout * R.constants.attr("SECONDS_TO_MILLISECONDS");
  py::dict params;
  if (given(a[7])) {
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(a[7])) params[k] = v;
  }
  py::dict http;
  http[key("TIMEOUT")] = client_timeout;
  params[key("HTTP_OPTIONS")] = http;
  py::dict auth = R.build_google_auth_params(a[2], a[3], a[4], a[5], a[6]);
  for (auto [k, v] : auth) params[k] = v;
  self.attr("client_params") = params;
  self.attr("auto_upload") = self.attr("_resolve_auto_upload")(a[15]);
  return py::none();
}

py::object client_property(tk::Args& a) {
  py::object self = a[0];
  py::object client = self.attr("_google_client");
  if (client.is_none()) {
    client = R.Client(**py::reinterpret_borrow<py::dict>(self.attr("client_params")));
    self.attr("_google_client") = client;
  }
  return client;
}

tk::Coro release_resources(tk::Args a) {
  py::object self = a[0];
  py::object client = self.attr("_google_client");
  self.attr("_google_client") = py::none();
  if (!client.is_none()) client.attr("close")();
  py::object releasing = tk::super(R.Self.get(), self).attr("release_resources")();
  co_await releasing;
  co_return py::none();
}

py::object otel_provider_name(tk::Args& a) {
  return R.OTelProvider.attr(is_vertex(a[0]) ? "GOOGLE_VERTEXAI" : "GOOGLE_GENAI");
}

// A namespace kept on the invoker once built.
py::object kept_namespace(py::handle self, const char* slot, const tk::Keep& cls) {
  py::object d = self.attr("__dict__");
  py::object ns = d.attr("get")(slot);
  if (ns.is_none()) {
    ns = cls(self);
    d[slot] = ns;
  }
  return ns;
}

// ---------------------------------------------------------------------------
// Request configuration

bool schema_set(py::handle schema) { return given(schema) && tk::truthy(schema); }

py::object native_type(py::handle tool) { return tool.attr("type"); }

bool has_type(py::handle tools, const char* member) {
  py::object wanted = R.NativeToolType.attr(member);
  for (py::handle t : tools)
    if (native_type(t).equal(wanted)) return true;
  return false;
}

py::object kwarg(py::handle tool, const char* name) { return tool.attr("kwargs").attr("get")(key(name)); }

py::object validate_config(tk::Args& a) {
  py::object self = a[0];
  py::object tools = self.attr("tools"), native = self.attr("native_tools");
  if (schema_set(self.attr("response_schema")) && (py::len(tools) || py::len(native))) {
    tk::raise_value_error("The `response_schema` parameter is not compatible with `tools`.");
  }
  for (py::handle tool : native) {
    if (!native_type(tool).equal(R.NativeToolType.attr("DATA_STORE"))) continue;
    py::object stores = kwarg(tool, "DATA_STORES");
    if (!given(stores)) continue;
    for (py::handle store : stores) {
      if (!eq(store.attr("provider"), R.google_provider.get())) {
        tk::raise_value_error("`GoogleLMInvoker` only supports data stores with provider type `google`.");
      }
    }
  }
  if (has_type(native, "IMAGE_GENERATION") && !contains(self.attr("model_name"), kImageModel)) {
    tk::raise_value_error("The model " + tk::repr(self.attr("model_name")) + " does not support image generation.");
  }
  return py::none();
}

py::object handle_deprecated_features(tk::Args& a) {
  py::object self = a[0];
  py::list native(self.attr("native_tools"));
  bool changed = false;
  if (tk::truthy(self.attr("image_generation")) && !has_type(native, "IMAGE_GENERATION")) {
    logger(self).attr("warning")(tk::str(
        "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable image "
        "generation."));
    native.append(R.NativeTool.attr("image_generation")());
    changed = true;
  }
  py::object stores = self.attr("data_stores");
  if (tk::truthy(stores)) {
    logger(self).attr("warning")(tk::str(
        "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
        "Please pass the `NativeTool.data_store()` to the `tools` parameter instead."));
    if (!has_type(native, "DATA_STORE")) {
      native.append(R.NativeTool.attr("data_store")(stores));
      changed = true;
    }
  }
  // A new list: the previous one is left as it was for a rebuild that fails.
  if (changed) self.attr("native_tools") = native;
  return py::none();
}

py::object format_tool(tk::Args& a) {
  py::object tool = a[1];
  return T("FunctionDeclaration")(py::arg("name") = tool.attr("name"), py::arg("description") = tool.attr("description"),
                                  py::arg("parameters_json_schema") = tool.attr("input_schema"));
}

py::object format_native_tool(tk::Args& a) {
  py::object tool = a[1];
  py::object type = native_type(tool);
  py::dict out;
  py::dict kwargs = py::reinterpret_borrow<py::dict>(tool.attr("kwargs"));
  if (type.equal(R.NativeToolType.attr("CODE_INTERPRETER"))) {
    out[key("CODE_EXECUTION")] = T("ToolCodeExecution")(**kwargs);
  } else if (type.equal(R.NativeToolType.attr("DATA_STORE"))) {
    py::dict fields;
    py::list names;
    py::object stores = kwarg(tool, "DATA_STORES");
    if (given(stores))
      for (py::handle s : stores) names.append(s.attr("id"));
    fields["file_search_store_names"] = names;
    py::object extra = kwarg(tool, "EXTRA_PARAMS");
    if (given(extra)) {
      for (auto [k, v] : py::reinterpret_borrow<py::dict>(extra)) {
        if (fields.contains(k)) tk::raise_type_error("FileSearch got multiple values for field " + tk::repr(k));
        fields[k] = v;
      }
    }
    out[key("FILE_SEARCH")] = T("FileSearch")(**fields);
  } else if (type.equal(R.NativeToolType.attr("WEB_SEARCH"))) {
    out[key("GOOGLE_SEARCH")] = T("GoogleSearch")(**kwargs);
  }
  return out;  // image generation contributes nothing to the request
}

py::object format_response_schema(tk::Args& a) {
  py::object schema = a[1];
  if (PyType_Check(schema.ptr())) schema = schema.attr("model_json_schema")();
  py::dict out;
  out[key("RESPONSE_SCHEMA")] = schema;
  out[key("RESPONSE_MIME_TYPE")] = R.InputType.attr("APPLICATION_JSON");
  return out;
}

py::object build_config(tk::Args& a) {
  py::object self = a[0];
  // Built into temporaries and committed at the end: a rebuild that fails leaves the invoker as
  // it was (its native tools included).
  py::object saved_native = self.attr("native_tools");
  try {
    self.attr("_handle_deprecated_features")();
    self.attr("_validate_config")();
    py::dict config, tool_fields;
    py::object tools = self.attr("tools");
    if (py::len(tools)) {
      py::list declarations;
      for (py::handle t : tools) declarations.append(self.attr("_format_tool")(t));
      tool_fields[key("FUNCTION_DECLARATIONS")] = declarations;
    }
    for (py::handle t : self.attr("native_tools")) {
      py::dict entry = self.attr("_format_native_tool")(t);
      for (auto [k, v] : entry) tool_fields[k] = v;
    }
    if (py::len(tool_fields)) {
      py::list list;
      list.append(T("Tool")(**tool_fields));
      config[key("TOOLS")] = list;
    }
    py::object schema = self.attr("response_schema");
    if (schema_set(schema)) {
      py::dict formatted = self.attr("_format_response_schema")(schema);
      for (auto [k, v] : formatted) config[k] = v;
    }
    py::object thinking = self.attr("thinking");
    if (tk::truthy(thinking.attr("enabled"))) {
      py::dict fields;
      for (auto [k, v] : py::reinterpret_borrow<py::dict>(thinking.attr("kwargs"))) fields[k] = v;
      if (given(thinking.attr("effort"))) fields[key("THINKING_LEVEL")] = thinking.attr("effort");
      fields[key("INCLUDE_THOUGHTS")] = py::bool_(true);
      config[key("THINKING_CONFIG")] = T("ThinkingConfig")(**fields);
    }
    bool image = tk::truthy(self.attr("_has_native_tool")(R.NativeToolType.attr("IMAGE_GENERATION")));
    self.attr("_builtin_config") = config;
    self.attr("_image_generation") = py::bool_(image);
  } catch (...) {
    self.attr("native_tools") = saved_native;
    throw;
  }
  return py::none();
}

// Snapshot of what a setter and its rebuild change, restored when they fail.
constexpr const char* kSetterState[] = {"tools",       "native_tools",    "tool_dict",        "_tool_dict",
                                         "response_schema", "data_stores", "_builtin_config", "_image_generation"};

py::dict snapshot(py::handle self) {
  py::dict d;
  py::object own = self.attr("__dict__");
  for (const char* name : kSetterState) {
    if (own.contains(name)) d[name] = own[name];
  }
  return d;
}

void restore(py::handle self, py::dict saved) {
  for (auto [k, v] : saved) py::setattr(self, k, v);
}

tk::SyncImpl atomic(const char* method, int args) {
  return [method, args](tk::Args& a) -> py::object {
    py::object self = a[0];
    py::dict saved = snapshot(self);
    try {
      py::object bound = tk::super(R.Self.get(), self).attr(method);
      if (args == 0) bound();
      else bound(a[1]);
    } catch (...) {
      restore(self, saved);
      throw;
    }
    return py::none();
  };
}

py::object set_data_stores(tk::Args& a) {
  py::object self = a[0];
  py::dict saved = snapshot(self);
  try {
    self.attr("data_stores") = py::list(a[1]);
    py::list kept;
    for (py::handle t : self.attr("native_tools"))
      if (!native_type(t).equal(R.NativeToolType.attr("DATA_STORE"))) kept.append(t);
    self.attr("native_tools") = kept;
    self.attr("_build_config")();
  } catch (...) {
    restore(self, saved);
    throw;
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Message formatting

py::object handle_system_message(tk::Args& a) {
  py::object self = a[0];
  py::tuple pair = self.attr("_separate_system_message")(a[1]);
  py::dict config;
  py::object text = pair[1];
  if (given(text) && tk::truthy(text)) config[key("SYSTEM_INSTRUCTION")] = text;
  return py::make_tuple(pair[0], config);
}

bool is_generated(py::handle id) {
  return PyUnicode_Check(id.ptr()) && std::string_view(tk::utf8(id)).starts_with(kGeneratedCallPrefix);
}

py::object format_messages(tk::Args& a) {
  py::object self = a[0], messages = a[1];
  py::object content_cls = T("Content"), part_cls = T("Part");
  // The function of each tool call, by call id: a tool result goes back under its function's name.
  py::dict functions;
  for (py::handle message : messages) {
    for (py::handle c : message.attr("contents")) {
      if (tk::isinstance(c, R.ToolCall.get())) functions[c.attr("id")] = c.attr("name");
    }
  }
  py::list out;
  py::object user = R.InputType.attr("USER"), model = R.InputType.attr("MODEL");
  for (py::handle message : messages) {
    py::object role = message.attr("role");
    bool system = role.equal(R.role_system.get());
    py::list parts;
    for (py::handle c : message.attr("contents")) {
      if (system && PyUnicode_Check(c.ptr())) {
        // A system message that is not first: the user's note, never the model's own words.
        parts.append(part_cls.attr("from_text")(py::arg("text") = tk::str(kSystemNote + tk::to_string(c))));
      } else if (tk::isinstance(c, R.ToolResult.get()) && functions.contains(c.attr("id"))) {
        py::dict response;
        response[key("CONTENT")] = c.attr("output");
        py::object part = part_cls.attr("from_function_response")(py::arg("name") = functions[c.attr("id")],
                                                                  py::arg("response") = response);
        if (!is_generated(c.attr("id"))) part.attr("function_response").attr("id") = c.attr("id");
        parts.append(part);
      } else {
        parts.append(self.attr("_parse_content")(c));
      }
    }
    py::object r = role.equal(R.role_user.get()) || system ? user : model;
    out.append(content_cls(py::arg("role") = r, py::arg("parts") = parts));
  }
  return out;
}

py::object parse_attachment(tk::Args& a) {
  py::object self = a[0], content = a[1];
  py::object url = py::getattr(content, "url", py::none());
  py::object mime = content.attr("mime_type");
  if (given(url) && tk::truthy(url) && tk::truthy(R.youtube.attr("match")(url))) {
    if (!mime.equal(py::str(kYoutubeMime))) {
      logger(self).attr("debug")(tk::str("YouTube URL attachment has mime_type '" + tk::to_string(mime) + "' but '" +
                                         kYoutubeMime + "' is required; using the default."));
    }
    return T("Part")(py::arg("file_data") = T("FileData")(py::arg("file_uri") = url, py::arg("mime_type") = kYoutubeMime));
  }
  if (tk::isinstance(content, R.UploadedAttachment.get())) {
    py::object m = tk::truthy(mime) ? mime : py::object(py::none());
    return T("Part")(py::arg("file_data") = T("FileData")(py::arg("file_uri") = url, py::arg("mime_type") = m));
  }
  return T("Part").attr("from_bytes")(py::arg("data") = content.attr("data"), py::arg("mime_type") = mime);
}

py::object parse_url_attachment(tk::Args& a) {
  return T("Part").attr("from_uri")(py::arg("file_uri") = a[1].attr("url"), py::arg("mime_type") = a[1].attr("mime_type"));
}

py::object parse_tool_call(tk::Args& a) {
  py::object call = a[0];
  py::object part = T("Part").attr("from_function_call")(py::arg("name") = call.attr("name"),
                                                          py::arg("args") = call.attr("args"));
  part.attr("thought_signature") = call.attr("data");
  // The provider's own call id goes back with the call (a generated one is the library's own).
  py::object id = call.attr("id");
  if (given(id) && tk::truthy(id) && !is_generated(id)) part.attr("function_call").attr("id") = id;
  return part;
}

py::object parse_tool_result(tk::Args& a) {
  py::dict response;
  response[key("CONTENT")] = a[0].attr("output");
  return T("Part").attr("from_function_response")(py::arg("name") = a[0].attr("id"), py::arg("response") = response);
}

py::object parse_thinking(tk::Args& a) { return T("Part").attr("from_text")(py::arg("text") = a[1].attr("thinking")); }

py::object parse_text(tk::Args& a) { return T("Part").attr("from_text")(py::arg("text") = a[0]); }

// ---------------------------------------------------------------------------
// Message preparation and automatic upload

py::object get_upload_items(tk::Args& a) {
  py::object self = a[0], messages = a[1];
  py::list items;
  py::object config = self.attr("auto_upload");
  if (!tk::truthy(config.attr("enabled"))) return items;
  double limit = R.module.attr("MAX_INLINE_ATTACHMENT_SIZE_MB").cast<double>();
  double size = R.get_size(messages, R.size_mb.get()).cast<double>();
  if (size < limit) return items;
  Py_ssize_t i = 0;
  for (py::handle message : messages) {
    Py_ssize_t j = 0;
    for (py::handle c : message.attr("contents")) {
      if (tk::isinstance(c, R.Attachment.get()) && tk::truthy(c.attr("data"))) {
        items.append(py::make_tuple(py::int_(i), py::int_(j), c));
      }
      ++j;
    }
    ++i;
  }
  if (py::len(items)) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f", size);
    char threshold[32];
    std::snprintf(threshold, sizeof threshold, "%.2f", limit);
    logger(self).attr("info")(tk::str(std::string("Inputs size (") + text + " MB) exceeds the threshold (" + threshold +
                                      " MB) for inline attachments usage. Auto uploading attachments to Google's files "
                                      "API."));
  }
  return items;
}

// The key under which an invocation keeps an upload: the attachment's MIME type and digest.
py::object upload_key(py::handle attachment) {
  py::object digest = R.sha256(attachment.attr("data")).attr("digest")();
  return py::make_tuple(attachment.attr("mime_type"), digest);
}

tk::Coro upload_single(tk::Args a) {
  // (self, item, semaphore)
  py::object self = a[0], item = a[1];
  // The shared semaphore is read from the arguments, where the garbage collector sees it: it
  // holds the futures of the uploads waiting on it.
  const py::object& semaphore = a[2];
  py::object attachment = item[py::int_(2)];
  py::object uploads = R.uploads.attr("get")();
  py::object k = upload_key(attachment);
  if (!uploads.is_none() && uploads.contains(k)) co_return py::make_tuple(item[py::int_(0)], item[py::int_(1)], uploads[k]);
  py::object acquiring = semaphore.attr("acquire")();
  co_await acquiring;
  py::object uploaded;
  try {
    py::object uploading = self.attr("file").attr("upload")(attachment);
    uploaded = co_await uploading;
  } catch (...) {
    semaphore.attr("release")();
    throw;
  }
  semaphore.attr("release")();
  // The stored file keeps the attachment's MIME type (the service's record has it too).
  py::dict update;
  update["mime_type"] = attachment.attr("mime_type");
  uploaded = uploaded.attr("model_copy")(py::arg("update") = update);
  if (!uploads.is_none()) uploads[k] = uploaded;
  co_return py::make_tuple(item[py::int_(0)], item[py::int_(1)], uploaded);
}

tk::Coro auto_upload(tk::Args a) {
  // (self, messages, upload_items)
  py::object self = a[0], messages = a[1];
  py::list tasks;
  py::object failure;
  try {
    // Only the uploads hold the semaphore (and the futures waiting on it) while they run.
    py::object semaphore = R.asyncio.attr("Semaphore")(self.attr("auto_upload").attr("max_concurrency"));
    for (py::handle item : a[2]) tasks.append(R.asyncio.attr("ensure_future")(self.attr("_upload_single_attachment")(item, semaphore)));
  } catch (py::error_already_set& e) {
    failure = e.value();
  }
  if (failure) {
    // The uploads started so far are cancelled and awaited before the failure goes on.
    for (py::handle t : tasks) t.attr("cancel")();
    tk::Coro settling = tk::gather_tasks(std::move(tasks), true);
    co_await std::move(settling);
    tk::raise_object(failure);
  }
  // One failing (or the call cancelled) cancels and awaits the others before the failure goes on.
  tk::Coro gathering = tk::gather_tasks(std::move(tasks));
  py::object results = co_await std::move(gathering);
  py::list out;
  for (py::handle message : messages) {
    py::list contents(message.attr("contents"));
    out.append(R.Message(py::arg("role") = message.attr("role"), py::arg("contents") = contents,
                         py::arg("metadata") = message.attr("metadata")));
  }
  for (py::handle r : results) {
    py::object msg = out[r[py::int_(0)]];
    msg.attr("contents")[r[py::int_(1)]] = r[py::int_(2)];
  }
  co_return out;
}

tk::Coro prepare_messages(tk::Args a) {
  py::object self = a[0];
  py::list merged(self.attr("_merge_adjacent_tool_result_messages")(a[1]));
  // Token counting never uploads.
  if (tk::truthy(R.counting.attr("get")())) co_return merged;
  py::object items = self.attr("_get_upload_items")(merged);
  if (py::len(items)) {
    py::object uploading = self.attr("_auto_upload")(merged, items);
    py::object out = co_await uploading;
    co_return out;
  }
  co_return merged;
}

// One invocation keeps its automatic uploads (reused by every model call of its tool loop and
// retries) and deletes them when it ends.
tk::Coro invoke(tk::Args a) {
  py::object self = a[0];
  py::tuple args = a[1];
  py::dict kwargs = a[2];
  py::dict uploads;
  py::object token = R.uploads.attr("set")(uploads);
  py::object result, failure;
  try {
    py::object running = tk::super(R.Self.get(), self).attr("invoke")(*args, **kwargs);
    result = co_await running;
  } catch (py::error_already_set& e) {
    failure = e.value();
  }
  R.uploads.attr("reset")(token);
  py::list left;
  for (auto [k, uploaded] : uploads) {
    try {
      py::object deleting = self.attr("file").attr("delete")(uploaded);
      co_await deleting;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      left.append(uploaded.attr("id"));
    }
  }
  if (py::len(left)) {
    logger(self).attr("warning")(tk::str("Could not delete the files uploaded for this invocation: " + tk::repr(left)));
  }
  if (failure) tk::raise_object(failure);
  co_return result;
}

tk::Coro count_input_tokens(tk::Args a) {
  py::object self = a[0];
  py::tuple args = a[1];
  py::dict kwargs = a[2];
  py::object token = R.counting.attr("set")(true);
  py::object result, failure;
  try {
    py::object counting = tk::super(R.Self.get(), self).attr("count_input_tokens")(*args, **kwargs);
    result = co_await counting;
  } catch (py::error_already_set& e) {
    failure = e.value();
  }
  R.counting.attr("reset")(token);
  if (failure) tk::raise_object(failure);
  co_return result;
}

// ---------------------------------------------------------------------------
// Response parts

py::list get_parts(tk::Args& a) {
  py::list out;
  py::object candidates = a[1].attr("candidates");
  if (!given(candidates)) return out;
  for (py::handle c : candidates) {
    py::object content = c.attr("content");
    if (!given(content)) continue;
    py::object parts = content.attr("parts");
    if (!given(parts)) continue;
    for (py::handle p : parts) out.append(p);
  }
  return out;
}

tk::Coro emit(py::object streamer, py::object event) {
  py::object emitting = streamer.attr("emit")(event);
  co_await emitting;
  co_return py::none();
}

tk::Coro flush_text_buffer(tk::Args a) {
  // (self, buffer, output, streamer=None)
  py::object buffer = a[1], output = a[2], streamer = a[3];
  if (!given(buffer) || !tk::truthy(buffer.attr("text"))) co_return py::none();
  if (given(streamer)) co_await emit(streamer, R.ResponseEvent.attr("end")(buffer.attr("id")));
  output.attr("add_text")(buffer.attr("text"));
  buffer.attr("text") = "";
  buffer.attr("id") = "";
  co_return py::none();
}

tk::Coro process_text(tk::Args a) {
  // (self, part, output, buffer=None, streamer=None)
  py::object self = a[0], part = a[1], output = a[2], buffer = a[3], streamer = a[4];
  py::object text = part.attr("text");
  if (!given(text) || !tk::truthy(text) || tk::truthy(part.attr("thought"))) co_return py::none();
  if (schema_set(self.attr("response_schema"))) {
    if (!R.json_repair_loads) R.json_repair_loads = tk::import_from("json_repair", "loads");
    py::object parsed = R.json_repair_loads(text);
    output.attr("add_structured")(self.attr("_extract_structured_output")(parsed));
    co_return py::none();
  }
  if (!given(buffer)) {
    output.attr("add_text")(text);
    co_return py::none();
  }
  if (!tk::truthy(buffer.attr("text"))) {
    buffer.attr("id") = new_id();
    co_await emit(streamer, R.ResponseEvent.attr("start")(buffer.attr("id")));
  }
  co_await emit(streamer, R.ResponseEvent.attr("content")(buffer.attr("id"), text));
  buffer.attr("text") = py::object(buffer.attr("text")) + text;
  co_return py::none();
}

tk::Coro process_thinking(tk::Args a) {
  py::object self = a[0], part = a[1], output = a[2], buffer = a[3], streamer = a[4];
  py::object text = part.attr("text");
  if (!tk::truthy(self.attr("thinking").attr("enabled")) || !given(text) || !tk::truthy(text) ||
      !tk::truthy(part.attr("thought"))) {
    co_return py::none();
  }
  py::object flushing = self.attr("_flush_text_buffer")(buffer, output, streamer);
  co_await flushing;
  output.attr("add_thinking")(R.Thinking(py::arg("thinking") = text));
  if (!given(streamer)) co_return py::none();
  py::object id = new_id();
  co_await emit(streamer, R.ThinkingEvent.attr("start")(id));
  co_await emit(streamer, R.ThinkingEvent.attr("content")(id, text));
  co_await emit(streamer, R.ThinkingEvent.attr("end")(id));
  co_return py::none();
}

tk::Coro process_tool_call(tk::Args a) {
  py::object self = a[0], part = a[1], output = a[2], buffer = a[3], streamer = a[4];
  py::object call = part.attr("function_call");
  // Function calls are taken whoever supplied the tools (the invoker or the call's hyperparameters).
  if (!given(call)) co_return py::none();
  py::object flushing = self.attr("_flush_text_buffer")(buffer, output, streamer);
  co_await flushing;
  py::object id = call.attr("id");
  if (!given(id) || !tk::truthy(id)) id = tk::str(std::string(kGeneratedCallPrefix) + tk::to_string(R.uuid4().attr("hex")));
  py::object args = call.attr("args");
  if (!given(args)) args = py::dict();
  output.attr("add_tool_call")(R.ToolCall(py::arg("id") = id, py::arg("name") = call.attr("name"),
                                          py::arg("args") = args, py::arg("data") = part.attr("thought_signature")));
  co_return py::none();
}

py::object process_attachment(tk::Args& a) {
  py::object self = a[0], part = a[1], output = a[2];
  py::object inline_data = part.attr("inline_data");
  if (!tk::truthy(self.attr("_image_generation")) || !given(inline_data)) return py::none();
  output.attr("add_attachment")(R.Attachment.attr("from_bytes")(inline_data.attr("data")));
  return py::none();
}

// ---------------------------------------------------------------------------
// Code execution, citations and usage

tk::Coro process_code_exec(tk::Args a) {
  // (self, part, output, streamer=None)
  py::object part = a[1], output = a[2], streamer = a[3];
  py::object code = part.attr("executable_code");
  if (!given(code)) co_return py::none();
  py::object text = code.attr("code");
  if (!given(text)) text = tk::str("");
  if (given(streamer)) {
    py::object id = new_id();
    co_await emit(streamer, R.CodeEvent.attr("start")(id));
    co_await emit(streamer, R.CodeEvent.attr("content")(id, text));
    co_await emit(streamer, R.CodeEvent.attr("end")(id));
  }
  py::object id = code.attr("id");
  output.attr("add_code_exec_result")(
      R.CodeExecResult(py::arg("id") = given(id) ? id : tk::str(""), py::arg("code") = text));
  co_return py::none();
}

py::object process_code_exec_result(tk::Args& a) {
  py::object part = a[1], output = a[2];
  py::object result = part.attr("code_execution_result");
  if (!given(result)) return py::none();
  py::object text = result.attr("output");
  if (!given(text) || !tk::truthy(text)) return py::none();
  py::object id = result.attr("id");
  bool has_id = given(id) && tk::truthy(id);
  py::object wanted = R.LMOutputType.attr("CODE_EXEC_RESULT");
  py::list items(output.attr("outputs"));
  py::object by_id, latest;
  for (Py_ssize_t i = py::len(items) - 1; i >= 0; --i) {
    py::object item = items[i];
    if (!eq(item.attr("type"), wanted)) continue;
    py::object record = item.attr("output");
    if (py::len(record.attr("output"))) continue;  // already has its result
    if (!latest) latest = record;
    if (has_id && eq(record.attr("id"), id)) {
      by_id = record;
      break;
    }
  }
  // A result pairs with the code of its id, else with the latest code still waiting for one.
  py::object match = by_id ? by_id : latest;
  if (match) match.attr("output").attr("append")(text);
  return py::none();
}

bool seen(py::handle citations, py::handle chunk) {
  for (py::handle c : citations) {
    if (eq(c.attr("content"), chunk.attr("content")) && eq(c.attr("metadata"), chunk.attr("metadata"))) return true;
  }
  return false;
}

py::list output_citations(py::handle output) {
  py::list out;
  py::object wanted = R.LMOutputType.attr("CITATION");
  for (py::handle item : output.attr("outputs"))
    if (eq(item.attr("type"), wanted)) out.append(item.attr("output"));
  return out;
}

py::object process_citation(tk::Args& a) {
  // (self, response, output, buffer=None)
  py::object response = a[1], output = a[2], buffer = a[3];
  py::object candidates = response.attr("candidates");
  if (!given(candidates) || !py::len(candidates)) return py::none();
  py::object grounding = candidates[py::int_(0)].attr("grounding_metadata");
  if (!given(grounding)) return py::none();
  py::object chunks = grounding.attr("grounding_chunks");
  if (!given(chunks)) return py::none();
  // A source reported again (by a later chunk of a stream, or twice in a response) is kept once.
  py::list known = given(buffer) ? py::list(buffer.attr("citations")) : output_citations(output);
  py::list fresh;
  auto add = [&](py::object chunk) {
    if (seen(known, chunk) || seen(fresh, chunk)) return;
    fresh.append(chunk);
  };
  for (py::handle c : chunks) {
    py::object retrieved = c.attr("retrieved_context");
    if (given(retrieved)) {
      py::dict metadata;
      for (auto [k, v] : py::reinterpret_borrow<py::dict>(retrieved.attr("model_dump")()))
        if (!k.equal(key("TEXT"))) metadata[k] = v;
      add(R.Chunk(py::arg("content") = retrieved.attr("text"), py::arg("metadata") = metadata));
    }
    py::object web = c.attr("web");
    if (given(web)) add(R.Chunk(py::arg("content") = py::none(), py::arg("metadata") = web.attr("model_dump")()));
  }
  if (given(buffer)) {
    for (py::handle c : fresh) buffer.attr("citations").attr("append")(c);
  } else if (py::len(fresh)) {
    output.attr("add_citation")(fresh);
  }
  return py::none();
}

py::object flush_citation_buffer(tk::Args& a) {
  py::object buffer = a[1], output = a[2];
  if (!given(buffer) || !py::len(buffer.attr("citations"))) return py::none();
  output.attr("add_citation")(py::list(buffer.attr("citations")));
  buffer.attr("citations").attr("clear")();
  return py::none();
}

py::object count_of(py::handle usage, const char* field) {
  if (!given(usage)) return py::none();
  return usage.attr(field);
}

long long as_int(py::handle v) { return given(v) ? v.cast<long long>() : 0; }

py::dict finish_details(py::object reason, py::object message) {
  py::dict d;
  d[key("FINISH_REASON")] = reason;
  d[key("FINISH_MESSAGE")] = message;
  return d;
}

py::object process_analytics(tk::Args& a) {
  py::object self = a[0], response = a[1], output = a[2];
  py::object candidates = response.attr("candidates");
  if (!given(candidates) || !py::len(candidates)) {
    py::object feedback = response.attr("prompt_feedback");
    if (given(feedback) && given(feedback.attr("block_reason"))) {
      output.attr("finish_details") =
          finish_details(name_of(feedback.attr("block_reason")), feedback.attr("block_reason_message"));
    }
    return py::none();
  }
  py::object first = candidates[py::int_(0)];
  if (!given(first.attr("finish_reason"))) return py::none();
  // A finish without usage metadata counts as no tokens; counts the usage record cannot hold keep
  // the answer and only the totals.
  py::object usage = response.attr("usage_metadata");
  auto mark_invalid = [&](const std::string& reason) {
    py::object metadata = output.attr("metadata");
    metadata[tk::str(vi::observability::key::kUsageStatus)] = tk::str("invalid");
    metadata[tk::str(vi::observability::key::kUsageInvalidReason)] = tk::str(reason);
  };
  if (!given(usage)) mark_invalid("The response carried no usage metadata.");
  long long input = as_int(count_of(usage, "prompt_token_count")) + as_int(count_of(usage, "tool_use_prompt_token_count"));
  long long out = as_int(count_of(usage, "candidates_token_count")) + as_int(count_of(usage, "thoughts_token_count"));
  try {
    output.attr("token_usage") = R.TokenUsage.attr("from_token_details")(
        py::arg("input_tokens") = input, py::arg("output_tokens") = out,
        py::arg("cached_tokens") = count_of(usage, "cached_content_token_count"),
        py::arg("thinking_tokens") = count_of(usage, "thoughts_token_count"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    mark_invalid("Inconsistent token usage: " + tk::to_string(e.value()));
    output.attr("token_usage") = R.TokenUsage(py::arg("input_tokens") = input, py::arg("output_tokens") = out);
  }
  output.attr("finish_details") = finish_details(name_of(first.attr("finish_reason")), first.attr("finish_message"));
  return py::none();
}

// ---------------------------------------------------------------------------
// Invocation

py::object content_config(py::handle config) {
  return T("GenerateContentConfig")(**py::reinterpret_borrow<py::dict>(config));
}

py::object models(py::handle self) { return self.attr("_client").attr("aio").attr("models"); }

tk::Coro process_standard_output(tk::Args a) {
  py::object self = a[0], response = a[1], output = a[2];
  py::object none = py::none();
  for (py::handle part : self.attr("_get_parts")(response)) {
    for (const char* hook : {"_process_text", "_process_tool_call", "_process_thinking"}) {
      py::object step = self.attr(hook)(part, output);
      co_await step;
    }
    py::object code = self.attr("_process_code_exec")(part, output);
    co_await code;
    self.attr("_process_code_exec_result")(part, output);
    self.attr("_process_attachment")(part, output);
  }
  self.attr("_process_citation")(response, output);
  self.attr("_process_analytics")(response, output);
  co_return py::none();
}

tk::Coro invoke_standard(tk::Args a) {
  py::object self = a[0];
  py::object config = content_config(a[2]);
  py::object calling = models(self).attr("generate_content")(py::arg("model") = self.attr("model_name"),
                                                             py::arg("contents") = a[1], py::arg("config") = config);
  py::object response = co_await calling;
  py::object output = R.LMOutput();
  py::object processing = self.attr("_process_standard_output")(response, output);
  co_await processing;
  co_return output;
}

bool finished(py::handle chunk) {
  py::object candidates = chunk.attr("candidates");
  if (given(candidates)) {
    for (py::handle c : candidates)
      if (given(c.attr("finish_reason"))) return true;
  }
  py::object feedback = chunk.attr("prompt_feedback");
  return given(feedback) && given(feedback.attr("block_reason"));
}

tk::Coro invoke_streaming(tk::Args a) {
  py::object self = a[0], streamer = a[3];
  py::object config = content_config(a[2]);
  py::object output = R.LMOutput();
  py::object buffer = R.StreamBuffer();
  py::object opening = models(self).attr("generate_content_stream")(
      py::arg("model") = self.attr("model_name"), py::arg("contents") = a[1], py::arg("config") = config);
  py::object stream = co_await opening;
  py::object it = stream.attr("__aiter__")();
  bool ended = false;
  for (;;) {
    py::object chunk;
    try {
      py::object next = it.attr("__anext__")();
      chunk = co_await next;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_StopAsyncIteration)) break;
      throw;
    }
    streamer.attr("mark_first_chunk")();
    for (py::handle part : self.attr("_get_parts")(chunk)) {
      for (const char* hook : {"_process_text", "_process_tool_call", "_process_thinking"}) {
        py::object step = self.attr(hook)(part, output, buffer, streamer);
        co_await step;
      }
      py::object code = self.attr("_process_code_exec")(part, output, streamer);
      co_await code;
      self.attr("_process_code_exec_result")(part, output);
    }
    self.attr("_process_citation")(chunk, output, buffer);
    self.attr("_process_analytics")(chunk, output);
    if (finished(chunk)) ended = true;
  }
  // A stream that stopped before its final chunk (or sent none) is a broken connection, not an
  // answer.
  if (!ended) {
    tk::raise_object(R.remote_protocol_error(tk::str("The Gemini stream ended before its final chunk.")));
  }
  py::object flushing = self.attr("_flush_text_buffer")(buffer, output, streamer);
  co_await flushing;
  self.attr("_flush_citation_buffer")(buffer, output);
  co_return output;
}

tk::Coro invoke_hook(tk::Args a) {
  // (self, messages, config, streamer, stream)
  py::object self = a[0];
  py::object running = tk::truthy(a[4]) ? self.attr("_invoke_streaming")(a[1], a[2], a[3])
                                        : self.attr("_invoke_standard")(a[1], a[2]);
  co_return co_await running;
}

// ---------------------------------------------------------------------------
// Token counting and context window

tk::Coro count_tokens_hook(tk::Args a) {
  py::object self = a[0], messages = a[1], config = a[2];
  bool tools = py::len(self.attr("tools")) || py::len(self.attr("native_tools"));
  if (py::reinterpret_borrow<py::dict>(config).contains(key("SYSTEM_INSTRUCTION")) ||
      given(self.attr("response_schema")) || tools) {
    logger(self).attr("warning")(tk::str(kCountWarning));
  }
  py::object counting = models(self).attr("count_tokens")(py::arg("model") = self.attr("model_name"),
                                                          py::arg("contents") = messages);
  py::object result = co_await counting;
  co_return result.attr("total_tokens");
}

tk::Coro context_window_hook(tk::Args a) {
  py::object self = a[0];
  py::object reading = models(self).attr("get")(py::arg("model") = self.attr("model_name"));
  py::object model = co_await reading;
  co_return R.ContextWindow(py::arg("max_input_tokens") = model.attr("input_token_limit"),
                            py::arg("max_output_tokens") = model.attr("output_token_limit"));
}

// ---------------------------------------------------------------------------

void load() {
  auto from = [](const char* module, const char* name) { return tk::import_from(module, name); };
  R.Base = from("vorn_inference.lm_invoker.lm_invoker", "BaseLMInvoker");
  R.Client = from("vorn_inference._clients.google", "Client");
  R.Key = from("vorn_inference.lm_invoker.schema.google", "Key");
  R.InputType = from("vorn_inference.lm_invoker.schema.google", "InputType");
  R.ModelId = from("vorn_inference.schema.model_id", "ModelId");
  R.google_provider = from("vorn_inference.schema.model_id", "ModelProvider").attr("GOOGLE");
  R.OTelProvider = from("vorn_inference.schema.otel", "OTelProvider");
  R.AttachmentType = from("vorn_inference.schema.enums", "AttachmentType");
  R.NativeToolType = from("vorn_inference.schema.enums", "NativeToolType");
  R.MessageRole = from("vorn_inference.schema.enums", "MessageRole");
  R.role_user = R.MessageRole.attr("USER");
  R.role_system = R.MessageRole.attr("SYSTEM");
  R.LMOutputType = from("vorn_inference.schema.enums", "LMOutputType");
  R.NativeTool = from("vorn_inference.schema.native_tool", "NativeTool");
  R.LMOutput = from("vorn_inference.schema.lm_output", "LMOutput");
  R.TokenUsage = from("vorn_inference.schema.token_usage", "TokenUsage");
  R.StreamBuffer = from("vorn_inference.schema.stream_buffer", "StreamBuffer");
  R.ResponseEvent = from("vorn_inference.schema.events", "ResponseEvent");
  R.ThinkingEvent = from("vorn_inference.schema.events", "ThinkingEvent");
  R.CodeEvent = from("vorn_inference.schema.events", "CodeEvent");
  R.CodeExecResult = from("vorn_inference.schema.code_exec_result", "CodeExecResult");
  R.Chunk = from("vorn_core.schema", "Chunk");
  R.ToolCall = from("vorn_inference.schema.tool_call", "ToolCall");
  R.ToolResult = from("vorn_inference.schema.tool_result", "ToolResult");
  R.Thinking = from("vorn_inference.schema.thinking", "Thinking");
  R.Message = from("vorn_inference.schema.message", "Message");
  R.Attachment = from("vorn_inference.schema.attachment", "Attachment");
  R.UploadedAttachment = from("vorn_inference.schema.attachment", "UploadedAttachment");
  R.URLAttachment = from("vorn_inference.schema.attachment", "URLAttachment");
  R.ThinkingConfig = from("vorn_inference.schema.config", "ThinkingConfig");
  R.AutoUploadConfig = from("vorn_inference.schema.config", "AutoUploadConfig");
  R.ContextWindow = from("vorn_inference.schema.context_window", "ContextWindow");
  R.build_google_auth_params = from("vorn_inference.utils.google", "build_google_auth_params");
  R.get_size = from("vorn_inference.utils.size", "get_size");
  R.size_mb = from("vorn_inference.utils.size", "SizeUnit").attr("MB");
  R.constants = tk::import("vorn_inference.constants");
  R.GoogleFileOperations = from("vorn_inference.lm_invoker.operations.file_operations.google_file_operations",
                                "GoogleFileOperations");
  R.GoogleDataStoreOperations = from(
      "vorn_inference.lm_invoker.operations.data_store_operations.google_data_store_operations",
      "GoogleDataStoreOperations");
  R.GoogleBatchOperations = from("vorn_inference.lm_invoker.operations.batch_operations.google_batch_operations",
                                 "GoogleBatchOperations");
  R.uuid4 = from("uuid", "uuid4");
  R.asyncio = tk::import("asyncio");
  R.sha256 = from("hashlib", "sha256");
  R.remote_protocol_error = from("httpx", "RemoteProtocolError");
  py::object context_var = from("contextvars", "ContextVar");
  R.counting = context_var(tk::str("vorn_google_counting"), py::arg("default") = false);
  R.uploads = context_var(tk::str("vorn_google_uploads"), py::arg("default") = py::none());
}

}  // namespace

TK_MODULE("vorn_inference.lm_invoker.google_lm_invoker") {
  m.doc("The language-model invoker for Google's Gemini models (Google Gen AI or Vertex AI).");
  load();
  R.module = m.obj();
  m.add("REQUIRE_THINKING_MODEL_SUBSTRING", tk::str(kRequireThinking));
  m.add("IMAGE_GENERATION_MODEL_SUBSTRING", tk::str(kImageModel));
  m.add("MAX_INLINE_ATTACHMENT_SIZE_MB", py::int_(kMaxInlineMb));
  m.add("YOUTUBE_DEFAULT_MIME_TYPE", tk::str(kYoutubeMime));
  py::object re = tk::import("re");
  R.youtube = re.attr("compile")(tk::str(R"(^(?:https?://)?(?:www\.|m\.)?(?:youtube\.com|youtu\.be)(?:/.*)?\Z)"),
                                 re.attr("IGNORECASE") | re.attr("DOTALL"));
  tk::ClassBuilder pattern(m, "URLPattern");
  pattern.doc("URL patterns: YOUTUBE matches YouTube video URLs (any letter case, optional scheme, www. or m.).");
  pattern.attr("YOUTUBE", R.youtube.obj());
  m.add("URLPattern", pattern.build());

  tk::ClassBuilder b(m, "GoogleLMInvoker", {R.Base.obj()});
  b.doc(
      "The language-model invoker for Google's Gemini models.\n\n"
      "With an `api_key` (or none: GOOGLE_API_KEY) it calls Google Gen AI; with service-account\n"
      "`credentials_path` or `credentials_info` (and `project_id`, `location`) it calls Vertex AI.\n"
      "It supports standard and streaming invocation, text, audio, document, image and video input,\n"
      "structured output, tool calling, the code interpreter, data store (file search), image\n"
      "generation and web search native tools, thinking, token counting and the context window, and\n"
      "the batch, file and data-store namespaces. Large conversations (100 MB or more) have their\n"
      "attachments uploaded to the Gen AI file store for the invocation (`auto_upload`).");
  py::set attachments, url_attachments, natives;
  for (const char* t : {"AUDIO", "DOCUMENT", "IMAGE", "VIDEO"}) attachments.add(R.AttachmentType.attr(t));
  for (const char* t : {"DOCUMENT", "IMAGE"}) url_attachments.add(R.AttachmentType.attr(t));
  for (const char* t : {"CODE_INTERPRETER", "DATA_STORE", "IMAGE_GENERATION", "WEB_SEARCH"}) natives.add(R.NativeToolType.attr(t));
  b.attr("_supported_attachments", attachments);
  b.attr("_supported_url_attachments", url_attachments);
  b.attr("_supported_native_tools", natives);
  b.attr("_supports_assistant_attachments", py::bool_(true));
  py::dict afc, defaults;
  afc[key("DISABLE")] = py::bool_(true);
  defaults[key("AUTOMATIC_FUNCTION_CALLING")] = afc;
  b.attr("_default_config", defaults);

  b.method("__init__",
           "(self, model_name, api_key=None, credentials_path=None, credentials_info=None, project_id=None, "
           "location='us-central1', model_kwargs=None, default_hyperparameters=None, tools=None, "
           "response_schema=None, output_analytics=None, retry_config=None, thinking=None, data_stores=None, "
           "auto_upload=None, input_transformers=None, output_transformers=None, input_transformer=None, "
           "output_transformer=None, client_config=None, content_policy=None)",
           init);
  b.property("is_vertex", [](tk::Args& a) -> py::object { return py::bool_(is_vertex(a[0])); }, {},
             "Whether the invoker authenticates with Vertex AI.");
  b.property("_client", client_property, {}, "The Gen AI client of the invoker, built at first use.");
  b.method("_get_otel_provider_name", "(self)", otel_provider_name);
  b.property("batch", [](tk::Args& a) { return kept_namespace(a[0], "_batch_operations", R.GoogleBatchOperations); },
             {}, "The batch namespace (GoogleBatchOperations).");
  b.property("data_store",
             [](tk::Args& a) { return kept_namespace(a[0], "_data_store_operations", R.GoogleDataStoreOperations); }, {},
             "The data-store namespace (GoogleDataStoreOperations).");
  b.property("file", [](tk::Args& a) { return kept_namespace(a[0], "_file_operations", R.GoogleFileOperations); }, {},
             "The file namespace (GoogleFileOperations).");
  b.method("set_data_stores", "(self, data_stores)", set_data_stores,
           "Deprecated: replaces the data stores given to the constructor (pass NativeTool.data_store()\n"
           "to `tools` instead). A refused list leaves the invoker as it was.");
  for (const char* setter : {"set_tools", "set_response_schema"}) {
    b.method(setter, std::string("(self, ") + (std::string(setter) == "set_tools" ? "tools" : "response_schema") + ")",
             atomic(setter, 1), "The base setter; a refused value leaves the invoker as it was.");
  }
  for (const char* setter : {"clear_tools", "clear_response_schema"}) {
    b.method(setter, "(self)", atomic(setter, 0), "The base setter; a refused change leaves the invoker as it was.");
  }
  b.method("_build_thinking_config", "(self, model_name, thinking)", build_thinking_config);
  b.method("_build_config", "(self)", build_config);
  b.method("_resolve_auto_upload", "(self, auto_upload)", resolve_auto_upload);
  b.method("_handle_deprecated_features", "(self)", handle_deprecated_features);
  b.method("_validate_config", "(self)", validate_config);
  b.method("_format_tool", "(self, tool)", format_tool);
  b.method("_format_native_tool", "(self, tool)", format_native_tool);
  b.method("_format_response_schema", "(self, response_schema)", format_response_schema);
  b.coroutine("_get_context_window", "(self)", context_window_hook);
  b.coroutine("_count_input_tokens", "(self, messages, config)", count_tokens_hook);
  b.coroutine("count_input_tokens", "(self, *args, **kwargs)", count_input_tokens,
              "The input tokens of a request, as the base counts them; attachments are never uploaded for a count.");
  b.coroutine("invoke", "(self, *args, **kwargs)", invoke,
              "Invokes the model as the base does; attachments uploaded automatically for this invocation are\n"
              "reused by each of its model calls and deleted when it ends.");
  b.coroutine("_invoke", "(self, messages, config, streamer=None, stream=False)", invoke_hook);
  b.coroutine("_invoke_standard", "(self, messages, config)", invoke_standard);
  b.coroutine("_invoke_streaming", "(self, messages, config, streamer)", invoke_streaming);
  b.method("_get_parts", "(self, result)", get_parts);
  b.coroutine("_process_standard_output", "(self, response, output)", process_standard_output);
  b.coroutine("_process_text", "(self, part, output, buffer=None, streamer=None)", process_text);
  b.coroutine("_process_tool_call", "(self, part, output, buffer=None, streamer=None)", process_tool_call);
  b.coroutine("_process_thinking", "(self, part, output, buffer=None, streamer=None)", process_thinking);
  b.method("_process_attachment", "(self, part, output)", process_attachment);
  b.coroutine("_process_code_exec", "(self, part, output, streamer=None)", process_code_exec);
  b.method("_process_code_exec_result", "(self, part, output)", process_code_exec_result);
  b.method("_process_citation", "(self, response, output, buffer=None)", process_citation);
  b.method("_process_analytics", "(self, response, output)", process_analytics);
  b.coroutine("_flush_text_buffer", "(self, buffer, output, streamer=None)", flush_text_buffer);
  b.method("_flush_citation_buffer", "(self, buffer, output)", flush_citation_buffer);
  b.method("_handle_system_message", "(self, messages)", handle_system_message);
  b.coroutine("_prepare_messages", "(self, messages)", prepare_messages);
  b.method("_format_messages", "(self, messages)", format_messages);
  b.method("_get_upload_items", "(self, messages)", get_upload_items);
  b.coroutine("_auto_upload", "(self, messages, upload_items)", auto_upload);
  b.coroutine("_upload_single_attachment", "(self, item, semaphore)", upload_single);
  b.method("_parse_attachment", "(self, content)", parse_attachment);
  b.method("_parse_url_attachment", "(self, content)", parse_url_attachment);
  b.method("_parse_thinking", "(self, content)", parse_thinking);
  b.staticmethod("_parse_tool_call", "(content)", parse_tool_call);
  b.staticmethod("_parse_tool_result", "(content)", parse_tool_result);
  b.staticmethod("_parse_text", "(content, **kwargs)", parse_text);
  b.coroutine("release_resources", "(self)", release_resources,
              "Closes the Gen AI client the invoker created (a later call builds a new one).");
  R.Self = m.add("GoogleLMInvoker", b.build());
}
