// vorn_core.observability: opt-in capture of content into traces, per domain.
#include <map>

#include "toolkit/tk.hpp"

namespace {

constexpr long kDefaultMaxAttributeBytes = 65536;

struct Domain {
  tk::Keep default_config;
  tk::Keep process_config;  // set by the domain's configure(); null: the default
  tk::Keep context_var;     // scoped override for the current context
};

std::map<std::string, Domain*, std::less<>>& domains() {
  static auto* d = new std::map<std::string, Domain*, std::less<>>();
  return *d;
}

tk::Keep ScopeClass;

py::object in_force(Domain& d) {
  py::object scoped = d.context_var.attr("get")();
  if (!scoped.is_none()) return scoped;
  return d.process_config ? d.process_config.obj() : d.default_config.obj();
}

// A configuration from a record (taken as it is), a mapping (applied field by field over
// `base`) or None (`base`), with keyword fields applied last.
py::object coerce(Domain& d, py::object value, py::object base, py::dict fields) {
  py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(d.default_config.obj()));
  py::object result;
  if (value.is_none()) {
    result = base;
  } else if (tk::isinstance(value, type)) {
    result = value;
  } else if (PyDict_Check(value.ptr())) {
    py::dict merged = base.attr("model_dump")();
    for (auto item : py::reinterpret_borrow<py::dict>(value)) merged[item.first] = item.second;
    result = type.attr("model_validate")(merged);
  } else {
    tk::raise_type_error("A content-capture configuration must be a " + tk::to_string(type.attr("__name__")) +
                         ", a dict or None, got " + tk::repr(value) + ".");
  }
  if (py::len(fields)) {
    py::dict merged = result.attr("model_dump")();
    for (auto item : fields) merged[item.first] = item.second;
    result = type.attr("model_validate")(merged);
  }
  return result;
}

py::object make_scope(py::list pairs) {
  py::object scope = ScopeClass();
  scope.attr("_pairs") = pairs;
  scope.attr("_tokens") = py::list();
  return scope;
}

py::object scope_enter(tk::Args& a) {
  py::list tokens;
  for (py::handle pair : a[0].attr("_pairs")) tokens.append(pair[py::int_(0)].attr("set")(pair[py::int_(1)]));
  a[0].attr("_tokens") = tokens;
  return py::none();
}

py::object scope_exit(tk::Args& a) {
  py::list pairs = a[0].attr("_pairs");
  py::list tokens = a[0].attr("_tokens");
  for (size_t i = py::len(tokens); i-- > 0;) pairs[i][py::int_(0)].attr("reset")(tokens[i]);
  a[0].attr("_tokens") = py::list();
  return py::bool_(false);
}

tk::Coro scope_aenter(tk::Args a) {
  scope_enter(a);
  co_return py::none();
}

tk::Coro scope_aexit(tk::Args a) {
  scope_exit(a);
  co_return py::bool_(false);
}

py::object build_accessors(tk::Args& a) {
  py::object default_config = a[0];
  std::string name(tk::utf8(py::str(a[1])));
  if (!tk::isinstance(default_config, py::module_::import("pydantic").attr("BaseModel"))) {
    tk::raise_type_error("The default content-capture configuration must be a record, got " + tk::repr(default_config) + ".");
  }
  auto& reg = domains();
  Domain* d;
  auto it = reg.find(name);
  if (it != reg.end()) {
    d = it->second;  // rebuilt (module reloaded): keep the domain, take the new default
  } else {
    d = new Domain();
    d->context_var = py::module_::import("contextvars").attr("ContextVar")("vorn_capture_" + name, py::arg("default") = py::none());
    reg.emplace(name, d);
  }
  d->default_config = default_config;

  py::object configure = tk::make_function("configure", "(config=None, /, **fields)", [d](tk::Args& c) -> py::object {
    py::dict fields = c[1];
    if (c[0].is_none() && py::len(fields) == 0) {
      d->process_config = d->default_config.obj();
      return d->default_config.obj();
    }
    py::object base = d->process_config ? d->process_config.obj() : d->default_config.obj();
    py::object config = coerce(*d, c[0], base, fields);
    d->process_config = config;
    return config;
  }, "vorn_core.observability");
  configure.attr("__doc__") = py::str(
      "Sets the process-wide configuration of the domain: a record, a dict applied over the current\n"
      "one, and/or keyword fields. Without arguments, restores the default. Returns it.");
  py::object get = tk::make_function("get", "()", [d](tk::Args&) -> py::object { return in_force(*d); },
                                     "vorn_core.observability");
  get.attr("__doc__") = py::str("The configuration in force: the innermost scope's, else the process-wide one, else the default.");
  py::object override_fn = tk::make_function("override", "(config=None, /, **fields)", [d](tk::Args& c) -> py::object {
    py::list pairs;
    pairs.append(py::make_tuple(d->context_var.obj(), coerce(*d, c[0], in_force(*d), c[1])));
    return make_scope(pairs);
  }, "vorn_core.observability");
  override_fn.attr("__doc__") = py::str(
      "A context manager (with or async with) within which the given configuration (a record, a\n"
      "dict applied over the one in force, and/or keyword fields) is in force for the current\n"
      "context only; tasks started inside inherit it.");
  get.attr("override") = override_fn;
  return py::make_tuple(configure, get);
}

py::object capture_content(tk::Args& a) {
  py::dict requested = a[0];
  py::list pairs;
  for (auto item : requested) {
    std::string name(tk::utf8(py::str(item.first)));
    auto it = domains().find(name);
    if (it == domains().end()) {
      std::string known;
      for (auto& [k, v] : domains()) known += (known.empty() ? "'" : ", '") + k + "'";
      tk::raise_value_error("Unknown content-capture domain '" + name + "'. Known domains: " +
                            (known.empty() ? std::string("none") : known) + ".");
    }
    if (py::reinterpret_borrow<py::object>(item.second).is_none()) continue;
    Domain& d = *it->second;
    pairs.append(py::make_tuple(d.context_var.obj(), coerce(d, py::reinterpret_borrow<py::object>(item.second), in_force(d), py::dict())));
  }
  return make_scope(pairs);
}

}  // namespace

TK_MODULE("vorn_core.observability") {
  m.doc("Opt-in capture of content (messages, tool definitions, outputs) into trace spans.");
  m.add("DEFAULT_MAX_ATTRIBUTE_BYTES", py::int_(kDefaultMaxAttributeBytes));

  tk::EnumBuilder domain(m, "CaptureDomain");
  domain.doc("Content-capture domains; a domain's value is its keyword in `capture_content`.");
  domain.member("LM_TRACE_CONTENT", "lm_trace_content");
  m.add("CaptureDomain", domain.build());

  tk::RecordBuilder config(m, "ContentCaptureConfig");
  config.doc(
      "Base of a domain's capture configuration.\n\n"
      "max_attribute_bytes: the largest UTF-8 size of one captured attribute value (None: no limit).");
  config.config(tk::kw({{"extra", "forbid"}}));
  config.field("max_attribute_bytes", tk::t::optional(tk::t::int_()),
               tk::field(tk::kw({{"default", kDefaultMaxAttributeBytes}, {"gt", 0}})));
  m.add("ContentCaptureConfig", config.build());

  tk::ClassBuilder scope(m, "CaptureScope");
  scope.doc("A scope within which content-capture configurations are in force for the current context.");
  scope.method("__enter__", "(self)", scope_enter);
  scope.method("__exit__", "(self, exc_type, exc, tb)", scope_exit);
  scope.coroutine("__aenter__", "(self)", scope_aenter);
  scope.coroutine("__aexit__", "(self, exc_type, exc, tb)", scope_aexit);
  ScopeClass = scope.build();
  m.set("CaptureScope", ScopeClass.obj());

  m.def("build_content_capture_accessors", "(default, *, name)", build_accessors,
        "Registers the capture domain `name` with its default configuration (a record) and returns\n"
        "(configure, get): `configure` sets the process-wide configuration, `get()` returns the one\n"
        "in force, and `get.override(...)` scopes one to the current context.");
  m.def("capture_content", "(**domains)", capture_content,
        "A context manager that puts each domain's configuration in force for the current context:\n"
        "`capture_content(lm_trace_content=config)`. A record is taken as it is, a dict is applied\n"
        "field by field over the configuration in force, None leaves the domain unchanged. An\n"
        "unknown domain raises ValueError. Concurrent tasks keep their own scopes.");
}
