// vorn_inference.schema.model_id: model providers and model identifiers.
#include "toolkit/tk.hpp"

namespace {

// The first "/" in an id splits the provider from the rest. Later slashes, such as those in a URL,
// stay in the remainder.
constexpr std::string_view kProviderSeparator = "/";
constexpr std::string_view kPathSeparator = ":";
constexpr std::string_view kUrlNamePattern = R"(^(https?://[^:\s/]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$)";

// Members in the order callers see them.
constexpr std::pair<const char*, const char*> kProviders[] = {
    {"ALIBABA", "alibaba"},
    {"ANTHROPIC", "anthropic"},
    {"AZURE_OPENAI", "azure-openai"},
    {"BEDROCK", "bedrock"},
    {"COHERE", "cohere"},
    {"DATASAUR", "datasaur"},
    {"DEEPINFRA", "deepinfra"},
    {"DEEPSEEK", "deepseek"},
    {"GOOGLE", "google"},
    {"GROQ", "groq"},
    {"HUGGINGFACE", "huggingface"},
    {"JINA", "jina"},
    {"LANGCHAIN", "langchain"},
    {"LITELLM", "litellm"},
    {"MOONSHOTAI", "moonshotai"},
    {"NOVITAAI", "novitaai"},
    {"OPENAI", "openai"},
    {"PORTKEY", "portkey"},
    {"OPENAI_CHAT_COMPLETIONS", "openai-chat-completions"},
    {"OPENROUTER", "openrouter"},
    {"SEA_LION", "sea-lion"},
    {"SNOWFLAKE", "snowflake"},
    {"TOGETHERAI", "togetherai"},
    {"TWELVELABS", "twelvelabs"},
    {"ZARAZIDO", "zarazido"},
    {"VLLM", "vllm"},
    {"VOYAGE", "voyage"},
    {"XAI", "xai"},
    {"ZAI", "zai"},
};

// Providers whose path may be absent. Each of them also supports a path, through
// support_path_provider.
constexpr std::string_view kOptionalPath[] = {"cohere", "jina", "openai", "openai-chat-completions", "snowflake", "vllm"};

bool optional_path_provider(std::string_view p) {
  for (auto v : kOptionalPath) {
    if (v == p) return true;
  }
  return false;
}
bool support_path_provider(std::string_view p) {
  return p == "azure-openai" || p == "langchain" || p == "snowflake" || optional_path_provider(p);
}

tk::Keep ModelProvider;
tk::Keep url_name_regex;
// It matches digits followed by "/" or the end of the text, as in "8000" or "8000/v1".
tk::Keep port_then_path;  // a name that is really the port (and path) of the URL before it
tk::Keep validate_enum;

// A ValueError with `cause` attached as in `raise ... from cause`.
[[noreturn]] void raise_value_error_from(const std::string& message, py::object cause) {
  py::object exc = py::handle(PyExc_ValueError)(tk::str(message));
  // PyException_SetCause takes over the reference, so the cause is released into it.
  if (cause) PyException_SetCause(exc.ptr(), cause.release().ptr());
  tk::raise_object(exc);
}

// Builds the exception without raising it, so it can serve as a cause.
py::object value_error(std::string_view message) { return py::handle(PyExc_ValueError)(tk::str(message)); }

// Members' quoted forms between braces, in iteration order ("{}" when empty).
std::string quoted_set(py::handle values) {
  std::string out = "{";
  bool first = true;
  for (py::handle v : values) {
    if (!first) out += ", ";
    first = false;
    out += tk::repr(v);
  }
  return out + "}";
}

py::object parse_path(tk::Args& a) {
  py::object model_name = a[0];
  // Argument 1 tells whether the whole text may be a bare name. Argument 2 selects URL matching
  // over a plain split.
  const bool optional_path = a.truthy(1);
  const bool validate_url = a.truthy(2);
  std::string_view text = tk::utf8(model_name);
  py::object cause;
  if (validate_url) {
    py::object match = url_name_regex.attr("match")(model_name);
    if (!match.is_none()) {
      py::object path = match.attr("group")(1), name = match.attr("group")(2);
      // Without ":name" after a port, backtracking takes the port's ":" as the separator
      // ("http://host:8000/v1" -> "http://host" and "8000/v1"): refuse that split.
      std::string_view path_text = tk::utf8(path);
      bool path_has_port = path_text.find(':') != path_text.rfind(':');
      if (!path_has_port && !port_then_path.attr("match")(name).is_none()) {
        raise_value_error_from("Invalid format: " + tk::repr(model_name) + ". Expected 'base-url:name'.",
                               value_error("The text after the host is a port, not a model name."));
      }
      return py::make_tuple(path, name);
    }
    // When nothing matched, the cause is kept and the optional-path check below decides.
    cause = value_error("No base URL followed by ':' and a name was found.");
  } else {
    // The text splits at the first ':', so the name may itself contain ':'. For example, "a:b:c"
    // gives ("a", "b:c").
    size_t sep = text.find(kPathSeparator);
    if (sep != std::string_view::npos) {
      return py::make_tuple(tk::str(text.substr(0, sep)), tk::str(text.substr(sep + kPathSeparator.size())));
    }
    cause = value_error("not enough values to unpack (expected 2, got 1)");
  }
  // With an optional path, the whole text is the name. For example, "gpt-4o" gives (None,
  // "gpt-4o").
  if (optional_path) return py::make_tuple(py::none(), model_name);
  std::string expected = validate_url ? "base-url:name" : "path:name";
  raise_value_error_from("Invalid format: " + tk::repr(model_name) + ". Expected " + tk::repr(tk::str(expected)) + ".",
                         cause);
}

py::object from_string(tk::Args& a) {
  py::object cls = a[0], model_id = a[1], validation_map = a[2];
  // None or an empty map both become an empty dict, which skips the name check below.
  if (validation_map.is_none() || !tk::truthy(validation_map)) validation_map = py::dict();
  // Every key must be a ModelProvider, so an unknown key raises before the id is parsed.
  for (py::handle key : validation_map) validate_enum(ModelProvider.obj(), key);

  std::string_view text = a.str(1);
  size_t sep = text.find(kProviderSeparator);
  if (sep == std::string_view::npos) {
    tk::raise_value_error("Invalid format: " + tk::repr(model_id) + ". Expected 'provider/model-name'.");
  }
  py::str provider_text = tk::str(text.substr(0, sep));
  py::str remainder = tk::str(text.substr(sep + kProviderSeparator.size()));
  validate_enum(ModelProvider.obj(), provider_text);

  std::string_view provider(tk::utf8(provider_text));
  py::object path = py::none(), name = py::none();
  // langchain is split at ':' without URL matching, while the other path providers need a base
  // URL. Only the kOptionalPath providers may omit the path, which leaves azure-openai requiring
  // "url:name".
  if (support_path_provider(provider)) {
    py::tuple pair = cls.attr("_parse_path")(remainder, py::bool_(optional_path_provider(provider)),
                                             py::bool_(provider != "langchain"));
    path = pair[0];
    name = pair[1];
  } else if (provider == "datasaur") {
    // For datasaur, the whole remainder is the path and the name stays None.
    path = remainder;
  } else {
    name = remainder;
  }

  if (validation_map.contains(provider_text)) {
    py::object allowed = validation_map[provider_text];
    // The name, which may be None, must be in the provider's allowed collection. Otherwise the
    // error lists every allowed name.
    if (!allowed.contains(name)) {
      tk::raise_value_error("Invalid " + tk::repr(provider_text) + " model: " + tk::repr(name) +
                            ". Valid model names: " + quoted_set(allowed) + ".");
    }
  }
  // The provider is passed as text, and the record's field validation turns it into the enum
  // member.
  return cls(py::arg("provider") = provider_text, py::arg("name") = name, py::arg("path") = path);
}

py::object to_string(tk::Args& a) {
  py::object self = a[0];
  std::string out = tk::to_string(self.attr("provider"));
  out += kProviderSeparator;
  py::object path = self.attr("path"), name = self.attr("name");
  // With no path, only the name follows the "/". With neither path nor name, the text ends at the
  // "/".
  if (path.is_none()) {
    if (!name.is_none()) out += tk::utf8(name);
  } else if (name.is_none()) {
    out += tk::utf8(path);
  } else {
    // The separator stays even around empty parts, so the text parses back to an equal id.
    out += tk::utf8(path);
    out += kPathSeparator;
    out += tk::utf8(name);
  }
  return tk::str(out);
}

py::object to_log_string(tk::Args& a) {
  py::object self = a[0];
  std::string out = tk::to_string(self.attr("provider"));
  py::object name = self.attr("name");
  // A None or empty name gives the provider alone, with no trailing "/".
  if (!name.is_none() && !tk::utf8(name).empty()) {
    out += kProviderSeparator;
    out += tk::utf8(name);
  }
  return tk::str(out);
}

}  // namespace

TK_MODULE("vorn_inference.schema.model_id") {
  m.doc("Model providers and model identifiers (\"provider/model-name\").");
  validate_enum = tk::import_from("vorn_core.utils", "validate_enum");

  tk::EnumBuilder provider(m, "ModelProvider");
  provider.doc("The model providers. A member's value is what model id strings carry.");
  // Members are added in kProviders order, which is the order in which iteration yields them.
  for (auto& [member, value] : kProviders) provider.member(member, value);
  ModelProvider = provider.build();
  m.add("ModelProvider", ModelProvider.obj());

  m.add("PROVIDER_SEPARATOR", tk::str(kProviderSeparator));
  m.add("PATH_SEPARATOR", tk::str(kPathSeparator));
  m.add("URL_NAME_REGEX_PATTERN", tk::str(kUrlNamePattern));
  url_name_regex = tk::re_compile(kUrlNamePattern);
  port_then_path = tk::re_compile(R"(\d+(?:/|\Z))");

  py::set optional, support;
  // The sets hold enum members built from their value strings. Adding snowflake again to `support`
  // leaves one copy.
  for (auto v : kOptionalPath) optional.add(ModelProvider(tk::str(v)));
  for (py::handle p : optional) support.add(p);
  for (const char* v : {"azure-openai", "langchain", "snowflake"}) support.add(ModelProvider(v));
  m.add("PROVIDERS_OPTIONAL_PATH", optional);
  m.add("PROVIDERS_SUPPORT_PATH", support);

  tk::RecordBuilder model_id(m, "ModelId");
  model_id.doc(
      "A model's provider, name and optional path.\n\n"
      "The path is a base URL (providers that accept one), the Azure OpenAI endpoint, a LangChain\n"
      "class path (\"langchain_openai.ChatOpenAI\") or a Datasaur deployment URL.");
  model_id.field("provider", ModelProvider.obj());
  model_id.field("name", tk::t::optional(tk::t::str()), py::none());
  model_id.field("path", tk::t::optional(tk::t::str()), py::none());
  model_id.classmethod(
      "from_string", "(cls, model_id, validation_map=None)", from_string,
      "Parses \"provider/model-name\" and the provider-specific forms (\"openai/https://host/v1:name\",\n"
      "\"azure-openai/https://endpoint:deployment\", \"langchain/module.Class:name\",\n"
      "\"datasaur/deployment-url\"). `validation_map` optionally limits the names allowed per provider.\n"
      "Raises ValueError for a malformed id, an unknown provider or a name not allowed.");
  model_id.method("to_string", "(self)", to_string,
                  "The id as text: provider, \"/\", then path and name joined by \":\".");
  model_id.method("to_log_string", "(self)", to_log_string,
                  "Provider and name only, never the path (safe for logs).");
  model_id.staticmethod("_parse_path", "(model_name, optional_path, validate_url)", parse_path,
                        "Splits the text after the provider into (path, name).");
  m.add("ModelId", model_id.build());
}
