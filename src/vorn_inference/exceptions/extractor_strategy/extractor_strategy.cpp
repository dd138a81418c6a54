// vorn_inference.exceptions.extractor_strategy.extractor_strategy: the extraction-strategy
// base and its four-stage pipeline.
#include "vorn_inference/exceptions/extractor_strategy/support.hpp"

#include "toolkit/tk.hpp"

namespace vi::strategy {

namespace {

// Implements the base extraction strategy and the table helpers the provider modules use. parse
// hands off to _run_resolution_stages, which asks _get_resolution_stages for four (type, hook,
// table) stages in fixed order. It calls each hook on the failure and passes a non-None value to
// _map_error, which looks the value up and builds the error from the row's factory through
// _build_error. When no row resolves, the class's default_error_factory is used, or None is
// returned. File-level handles keep the enum types, the stage-order tuple, lazily imported library
// objects and the compiled patterns; this module's init must set the enums and tuple before any
// strategy runs.
constexpr int kReIgnoreCase = 2;             // re.IGNORECASE
constexpr Py_ssize_t kPatternCacheLimit = 4096;  // tables are finite; this only bounds odd subclasses

// Keyed by pattern text and filled lazily by pattern_matches; entries are never evicted, and once
// the limit is reached new patterns are compiled on each call without being stored.
tk::Keep pattern_cache;  // pattern -> compiled pattern
tk::Keep re_compile_fn;
tk::Keep mapping_abc;
tk::Keep http_status;

tk::Keep ErrorResolverType;
tk::Keep ExtendedHTTPStatus;
tk::Keep ResolutionStage;
tk::Keep stage_types;  // tuple of the four ErrorResolverType members in pipeline order

// Whether the Python error being raised is an ordinary failure (an Exception subclass).
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Looks `value` up in `mapping` by equality with the whole key. A value that cannot be
// hashed (a list, a record) equals no key and finds no row.
py::object lookup(py::handle mapping, py::handle value) {
  // Dict fast path: a TypeError from hashing an unhashable value is cleared and means no row; any
  // other lookup error propagates.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* hit = PyDict_GetItemWithError(mapping.ptr(), value.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
    }
    // An empty handle, not None, signals no row; map_error tests it with !factory.
    return py::object();
  }
  // Other mappings go through their get, so a row storing None is indistinguishable from a missing
  // key.
  try {
    py::object hit = mapping.attr("get")(value);
    return hit.is_none() ? py::object() : hit;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::object();
  }
}

// --- BaseExtractionStrategy ---------------------------------------------------------

py::object parse(tk::Args& a) { return a[0].attr("_run_resolution_stages")(a[1], a[2]); }

// Stages are unpacked positionally, so anything without exactly three items raises ValueError
// instead of being skipped.
py::object run_resolution_stages(tk::Args& a) {
  py::object self = a[0], error = a[1], class_name = a[2];
  py::object stages = self.attr("_get_resolution_stages")();
  for (py::handle stage : stages) {
    py::tuple parts = py::reinterpret_borrow<py::object>(stage);
    if (py::len(parts) != 3) {
      throw py::value_error("a resolution stage holds a resolver type, an extractor and a mapping");
    }
    py::object resolver_type = parts[0], extractor = parts[1], mapping = parts[2];
    py::object value;
    try {
      value = extractor(error);
    } catch (py::error_already_set& e) {
      // An ordinary failure of a hook only skips its stage; cancellation passes.
      if (!ordinary(e)) throw;
      continue;
    }
    // Only None skips here; falsy values such as 0 or "" still reach _map_error, which rejects
    // them.
    if (value.is_none()) continue;
    py::dict extracted;
    // The value travels as a keyword named by the stage's enum value, e.g. STATUS_CODE with 429
    // becomes status_code=429; _map_error reads it back by that key, and the same dict becomes the
    // built error's debug_info.
    extracted[resolver_type.attr("value")] = value;
    py::object built = self.attr("_map_error")(error, class_name, resolver_type, mapping, **extracted);
    // A row whose factory returns None does not end the pipeline; later stages are still tried.
    if (!built.is_none()) return built;
  }
  // Read from the class: a plain function stored there must not bind to the strategy.
  py::object factory = py::type::handle_of(self).attr("default_error_factory");
  if (factory.is_none()) return py::none();
  // The fallback error gets an empty debug_info, since no stage decided it.
  return self.attr("_build_error")(factory, error, class_name, py::dict());
}

// Hooks and tables are paired by index with stage_types, so the three sequences must keep the same
// order; both are read through self on every call, so subclass or instance assignments take
// effect.
py::object get_resolution_stages(tk::Args& a) {
  py::object self = a[0];
  static const char* const hooks[] = {"_extract_response_detail", "_match_message_pattern", "_extract_status_code",
                                      "_extract_exception_name"};
  static const char* const tables[] = {"response_detail_mapping", "message_pattern_mapping", "status_code_mapping",
                                       "exception_mapping"};
  py::tuple types = stage_types.obj();
  py::list stages;
  for (size_t i = 0; i < 4; ++i) {
    stages.append(ResolutionStage(types[i], self.attr(hooks[i]), self.attr(tables[i])));
  }
  return stages;
}

// Iterating the table yields its keys in insertion order, so the first listed pattern that matches
// wins; the pattern itself is the extracted value, later looked up in the same table.
py::object match_message_pattern(tk::Args& a) {
  py::object self = a[0], error = a[1];
  try {
    // Long messages are truncated first; a non-string returned by an overriding _extract_message
    // reaches re unchanged, and the resulting TypeError is swallowed below.
    py::object message = message_for_matching(self.attr("_extract_message")(error));
    py::object table = self.attr("message_pattern_mapping");
    for (py::handle pattern : table) {
      if (pattern_matches(pattern, message)) return py::reinterpret_borrow<py::object>(pattern);
    }
    return py::none();
  } catch (py::error_already_set& e) {
    // No message, or a pattern that does not compile: the stage gives nothing.
    if (!ordinary(e)) throw;
    return py::none();
  }
}

py::object extract_nothing(tk::Args&) { return py::none(); }

py::object extract_message(tk::Args& a) { return py::str(a[1]); }

py::object extract_exception_name(tk::Args& a) {
  // Uses the failure's exact class, not its bases, e.g. "httpx.ConnectError", so a subclass
  // matches only a row naming it.
  py::handle cls = py::type::handle_of(a[1]);
  return py::str("{}.{}").format(cls.attr("__module__"), cls.attr("__name__"));
}

py::object map_error(tk::Args& a) {
  py::object self = a[0], error = a[1], class_name = a[2], resolver_type = a[3], mapping = a[4];
  py::dict extracted = a[5];
  py::object key = resolver_type.attr("value");
  PyObject* value = PyDict_GetItemWithError(extracted.ptr(), key.ptr());
  // Absent when _map_error is called without the stage's keyword; that gives None.
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  // Nothing, an empty text, 0 and False give no lookup.
  int truth = PyObject_IsTrue(value);
  // A value whose truth test raises an ordinary exception counts as no value; anything else
  // propagates.
  if (truth < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  if (truth == 0) return py::none();
  py::object factory = lookup(mapping, value);
  if (!factory) return py::none();
  return self.attr("_build_error")(factory, error, class_name, extracted);
}

py::object build_error(tk::Args& a) {
  // The factory must accept exactly these three keywords, as the ErrorFactory protocol describes.
  return a[1](py::arg("class_name") = a[3], py::arg("error") = a[2], py::arg("debug_info") = a[4]);
}

// Lets Class[E] subscriptions return the class unchanged, for annotations.
py::object same_class(tk::Args& a) { return a[0]; }

}  // namespace

// --- shared helpers ---------------------------------------------------------------------

py::object base_strategy() { return tk::import_from(kBaseUnit, "BaseExtractionStrategy"); }

// Resolves a table's error name against the exceptions module; only the first dot splits, so
// "ProviderAuthError.no_organization" works but a second dot would not. An unknown name raises
// AttributeError while the calling module initialises.
py::object error_class(std::string_view name) {
  static tk::Keep exceptions;
  if (!exceptions) exceptions = tk::import("vorn_inference.exceptions.exceptions");
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return exceptions.attr(std::string(name).c_str());
  return exceptions.attr(std::string(name.substr(0, dot)).c_str()).attr(std::string(name.substr(dot + 1)).c_str());
}

// Rows keep their listed order, which is the order message patterns are tried; a duplicate key
// keeps its first position but the later row's error.
py::dict text_table(std::initializer_list<Row> rows) {
  py::dict table;
  for (const Row& r : rows) table[py::str(r.key)] = error_class(r.error);
  return table;
}

// Keys become HTTPStatus members so a plain int from a hook finds them, e.g. 429 equals
// HTTPStatus.TOO_MANY_REQUESTS; 529 is missing from HTTPStatus and uses the ExtendedHTTPStatus
// member instead, and HTTPStatus raises ValueError for any other code it lacks.
py::object status_key(int status) {
  if (status == 529) return tk::import_from(kBaseUnit, "ExtendedHTTPStatus").attr("SERVICE_OVERLOADED");
  if (!http_status) http_status = tk::import_from("http", "HTTPStatus");
  return http_status(status);
}

py::dict status_table(std::initializer_list<StatusRow> rows) {
  py::dict table;
  for (const StatusRow& r : rows) table[status_key(r.status)] = error_class(r.error);
  return table;
}

// A shallow copy: keys and factories are shared, but adding or replacing rows leaves the source
// unchanged.
py::dict copy_table(py::handle table) {
  PyObject* copy = PyDict_New();
  if (!copy) throw py::error_already_set();
  py::dict out = py::reinterpret_steal<py::dict>(copy);
  if (PyDict_Update(out.ptr(), table.ptr()) < 0) throw py::error_already_set();
  return out;
}

// Rows of second replace same-keyed rows of first; order follows first, then new keys of second.
py::dict merged_tables(py::handle first, py::handle second) {
  py::dict out = copy_table(first);
  if (PyDict_Update(out.ptr(), second.ptr()) < 0) throw py::error_already_set();
  return out;
}

// Separates a missing attribute (empty handle) from one set to None; only AttributeError is
// swallowed, so other errors raised by the attribute lookup propagate.
py::object attr_or_null(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

py::object attr_or_none(py::handle obj, const char* name) {
  py::object value = attr_or_null(obj, name);
  return value ? value : py::none();
}

bool is_mapping(py::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  // The abc import is deferred until a non-dict is first tested.
  if (!mapping_abc) mapping_abc = tk::import_from("collections.abc", "Mapping");
  return tk::isinstance(obj, mapping_abc.get());
}

// A missing dict key gives None; other mappings fall back to their get with its own default.
py::object mapping_get(py::handle mapping, const char* key) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* hit = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return mapping.attr("get")(py::str(key));
}

py::object message_for_matching(py::handle message) {
  // Longer strings are cut to the first kMessageMatchLimit characters to bound regex work, so a
  // pattern needing text beyond the cut cannot match.
  if (PyUnicode_Check(message.ptr()) && PyUnicode_GET_LENGTH(message.ptr()) > kMessageMatchLimit) {
    PyObject* head = PyUnicode_Substring(message.ptr(), 0, kMessageMatchLimit);
    if (!head) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(head);
  }
  return py::reinterpret_borrow<py::object>(message);
}

bool pattern_matches(py::handle pattern, py::handle text) {
  if (!pattern_cache) pattern_cache = py::dict();
  PyObject* compiled = PyDict_GetItemWithError(pattern_cache.ptr(), pattern.ptr());
  py::object holder;
  if (!compiled) {
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!re_compile_fn) re_compile_fn = tk::import_from("re", "compile");
    // Compiles with IGNORECASE only; a compile error propagates, and in the message stage that
    // skips the stage.
    holder = re_compile_fn(pattern, kReIgnoreCase);
    if (PyDict_Size(pattern_cache.ptr()) < kPatternCacheLimit &&
        PyDict_SetItem(pattern_cache.ptr(), pattern.ptr(), holder.ptr()) < 0) {
      throw py::error_already_set();
    }
    compiled = holder.ptr();
  }
  // match anchors at the text's start, which is why the table patterns begin with .*.
  py::object match = py::reinterpret_borrow<py::object>(compiled).attr("match")(text);
  return !match.is_none();
}

}  // namespace vi::strategy

using namespace vi::strategy;

TK_MODULE("vorn_inference.exceptions.extractor_strategy.extractor_strategy") {
  m.doc(
      "The extraction-strategy base: classifies a provider failure into an invoker error through four stages\n"
      "(provider error code, message pattern, HTTP status, exception class name), or declines it.");

  // Enum values double as keyword names and debug_info keys, so renaming a value changes what
  // _map_error reads and what built errors record.
  tk::EnumBuilder resolver(m, "ErrorResolverType");
  resolver.doc(
      "The stages of the pipeline. Each value also names the debug-info entry under which a resolved\n"
      "error records the value that decided it.");
  resolver.member("RESPONSE_DETAIL", "response_detail");
  resolver.member("MESSAGE_PATTERN", "message");
  resolver.member("STATUS_CODE", "status_code");
  resolver.member("EXCEPTION_NAME", "exception_name");
  ErrorResolverType = m.add("ErrorResolverType", resolver.build());
  // This tuple's order is the pipeline order that _get_resolution_stages follows.
  stage_types = py::make_tuple(ErrorResolverType.attr("RESPONSE_DETAIL"), ErrorResolverType.attr("MESSAGE_PATTERN"),
                               ErrorResolverType.attr("STATUS_CODE"), ErrorResolverType.attr("EXCEPTION_NAME"));

  tk::EnumBuilder extended(m, "ExtendedHTTPStatus", tk::int_enum());
  extended.doc("HTTP statuses outside the standard list.");
  extended.member("SERVICE_OVERLOADED", 529);
  ExtendedHTTPStatus = m.add("ExtendedHTTPStatus", extended.build());

  py::module_ typing = py::module_::import("typing");
  m.add("E", typing.attr("TypeVar")("E", py::arg("bound") = py::handle(PyExc_Exception)));

  tk::ClassBuilder factory(m, "ErrorFactory", {typing.attr("Protocol")});
  factory.doc(
      "What a table row holds: a callable taking the keywords `class_name` (the invoker class on whose\n"
      "behalf the failure is classified), `error` (the failure) and `debug_info` (a dict) and returning\n"
      "the built error. An invoker error class is its own factory; so is a class-level factory such as\n"
      "`ProviderAuthError.no_organization`. `ErrorFactory[E]` is the class itself.");
  // The protocol's call is abstract; invoking it raises NotImplementedError.
  factory.method("__call__", "(self, *, class_name, error, debug_info)", [](tk::Args&) -> py::object {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
  });
  factory.classmethod("__class_getitem__", "(cls, item)", same_class);
  m.add("ErrorFactory", factory.build());

  // The default status table, used by strategies that do not assign their own; 402 counts as
  // authorization, and 529 maps to overloaded like 503.
  py::dict base_status = status_table({
      {404, "ModelNotFoundError"},
      {400, "ProviderInvalidArgsError"},
      {401, "ProviderAuthError"},
      {402, "ProviderAuthError"},  // an authorization failure here, not a billing one
      {403, "ProviderAuthError"},
      {429, "ProviderRateLimitError"},
      {500, "ProviderInternalError"},
      {503, "ProviderOverloadedError"},
      {422, "ProviderInvalidArgsError"},
      {529, "ProviderOverloadedError"},
  });
  m.add("HTTP_STATUS_TO_EXCEPTION_MAP", base_status);

  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  // ResolutionStage is a namedtuple, so _run_resolution_stages can unpack it positionally.
  py::object stage = namedtuple("ResolutionStage", tk::list({"resolver_type", "extractor", "mapping"}),
                                py::arg("module") = m.name());
  stage.attr("__doc__") = py::str(
      "One step of the pipeline: its ErrorResolverType, the hook that extracts the stage's value from a\n"
      "failure (or None), and the table that the value is looked up in. `ResolutionStage[E]` is the class.");
  stage.attr("__class_getitem__") =
      py::module_::import("builtins")
          .attr("classmethod")(tk::make_function("ResolutionStage.__class_getitem__", "(cls, item)", same_class,
                                                 m.name()));
  ResolutionStage = m.add("ResolutionStage", stage);

  tk::ClassBuilder b(m, "BaseExtractionStrategy", {tk::abc_base()});
  b.doc(
      "Classifies one provider failure into an error of the package's family, or declines it (None).\n\n"
      "Subclasses supply class-level tables and override the extraction hooks; the pipeline runs the\n"
      "stages of `_get_resolution_stages` in order and the first stage whose value has a row decides:\n"
      "  1. response_detail_mapping: the provider error code (`_extract_response_detail`);\n"
      "  2. message_pattern_mapping: regular expressions tried in order against the message, from its\n"
      "     start, ignoring case (`_match_message_pattern`);\n"
      "  3. status_code_mapping: the HTTP status (`_extract_status_code`);\n"
      "  4. exception_mapping: \"module.ClassName\" of the failure's own class (`_extract_exception_name`).\n"
      "A hook that raises an ordinary exception only skips its stage. The built error receives the\n"
      "stage's value as its debug info, e.g. {\"status_code\": 429}. When nothing resolves, the\n"
      "`default_error_factory` (None: decline) builds the error. Tables are read through the strategy at\n"
      "every call, so a subclass replaces one by assigning its own. `BaseExtractionStrategy[E]` is the class.");
  // Empty tables make their stages give nothing unless a subclass supplies rows; only
  // status_code_mapping starts filled, with a copy of the base status table.
  b.attr("response_detail_mapping", py::dict());
  b.attr("message_pattern_mapping", py::dict());
  b.attr("status_code_mapping", copy_table(base_status));
  b.attr("exception_mapping", py::dict());
  // None means that an unresolved failure is declined.
  b.attr("default_error_factory", py::none());
  b.classmethod("__class_getitem__", "(cls, item)", same_class);
  b.method("parse", "(self, error, class_name)", parse,
           "The invoker error for `error`, built on behalf of the invoker class `class_name`, or None when\n"
           "this strategy does not recognise the failure.");
  b.method("_run_resolution_stages", "(self, error, class_name)", run_resolution_stages,
           "The pipeline: the first stage that resolves builds the error; otherwise the default factory's\n"
           "error, or None.");
  b.method("_get_resolution_stages", "(self)", get_resolution_stages,
           "The stages in order, each hook bound to this strategy and each table read from it now.");
  b.method("_match_message_pattern", "(self, error)", match_message_pattern,
           "The first key of message_pattern_mapping (the pattern itself) that matches the failure's message\n"
           "from its start, ignoring case; None when none matches or anything fails on the way. The patterns\n"
           "examine the first 4096 characters of the message.");
  b.method("_extract_response_detail", "(self, error)", extract_nothing,
           "The provider's error code or type; None here.");
  b.method("_extract_message", "(self, error)", extract_message, "The failure's message: its text form.");
  b.method("_extract_status_code", "(self, error)", extract_nothing, "The failure's HTTP status; None here.");
  b.method("_extract_exception_name", "(self, error)", extract_exception_name,
           "\"module.ClassName\" of the failure's own class.");
  b.method("_map_error", "(self, error, class_name, resolver_type, mapping, **extracted_values)", map_error,
           "The error of the row of `mapping` whose key equals the stage's extracted value, or None. Nothing,\n"
           "an empty text, 0 and False give no lookup; a value that cannot be hashed finds no row.");
  b.method("_build_error", "(self, error_factory, error, class_name, debug_info)", build_error,
           "Calls the factory with `class_name`, `error` and `debug_info` by keyword.");
  m.add("BaseExtractionStrategy", b.build());
}
