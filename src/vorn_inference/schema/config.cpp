// vorn_inference.schema.config: configuration records of invokers and catalogs.
#include "toolkit/tk.hpp"

namespace {

tk::Keep EPHEMERAL;

py::object validate_ephemeral_ownership(tk::Args& a) {
  py::object self = a[0];
  if (py::object(self.attr("lifecycle")).equal(EPHEMERAL.obj()) &&
      (!self.attr("http_client").is_none() || !self.attr("manager").is_none())) {
    tk::raise_value_error(
        "client_config with an injected `http_client` or `manager` requires lifecycle=ClientLifecycle.PERSISTENT; "
        "ephemeral ownership would close a client it does not own.");
  }
  return self;
}

py::object dict_factory() { return py::module_::import("builtins").attr("dict"); }

}  // namespace

TK_MODULE("vorn_inference.schema.config") {
  m.doc("Configuration records of invokers and catalogs: thinking, truncation, uploads, prompt selection, clients.");
  py::module_ enums = tk::import("vorn_inference.schema.enums");
  py::object ClientLifecycle = enums.attr("ClientLifecycle");
  py::object TruncateSide = enums.attr("TruncateSide");
  py::object ModelProvider = tk::import_from("vorn_inference.schema.model_id", "ModelProvider");
  py::object ClientManager = tk::import_from("vorn_inference.client_management.client_manager", "ClientManager");
  EPHEMERAL = ClientLifecycle.attr("EPHEMERAL");
  py::object dict = dict_factory();

  py::object constraints = tk::import_from("pydantic", "StringConstraints")(
      **tk::kw({{"strip_whitespace", true}, {"min_length", 1}}));
  py::object PromptBuilderName = tk::t::annotated(tk::t::str(), {constraints});
  m.set("PromptBuilderName", PromptBuilderName);

  tk::RecordBuilder upload(m, "AutoUploadConfig");
  upload.doc(
      "Automatic upload of large attachments.\n\n"
      "enabled: whether attachments are uploaded automatically.\n"
      "max_concurrency: the most uploads in flight at once (at least 1).");
  upload.field("enabled", tk::t::bool_(), py::bool_(true));
  upload.field("max_concurrency", tk::t::int_(), tk::field(tk::kw({{"default", 8}, {"ge", 1}})));
  m.add("AutoUploadConfig", upload.build());

  tk::RecordBuilder thinking(m, "ThinkingConfig");
  thinking.doc(
      "Reasoning settings of a language-model invoker.\n\n"
      "enabled: whether the model is asked to think.\n"
      "effort: a provider-independent effort level (each invoker decides which it accepts).\n"
      "kwargs: further provider-specific thinking arguments.");
  thinking.config(tk::kw({{"extra", "forbid"}}));
  thinking.field("enabled", tk::t::bool_(), py::bool_(true));
  thinking.field("effort", tk::t::optional(tk::t::str()), tk::field(tk::kw({{"default", nullptr}, {"min_length", 1}})));
  thinking.field("kwargs", tk::t::dict(tk::t::str(), tk::t::any()), tk::field(tk::kw({{"default_factory", dict}})));
  m.add("ThinkingConfig", thinking.build());

  tk::RecordBuilder selection(m, "PromptSelectionConfig");
  selection.doc(
      "Which named prompt builder a catalog attaches to which language-model invoker.\n\n"
      "model_id_prompt_names: a name per exact model id text (\"provider/model-name\").\n"
      "provider_prompt_names: a name per provider.\n"
      "default_prompt_name: the name used when nothing else matches.");
  selection.field("model_id_prompt_names", tk::t::dict(tk::t::str(), PromptBuilderName),
                  tk::field(tk::kw({{"default_factory", dict}})));
  selection.field("provider_prompt_names", tk::t::dict(ModelProvider, PromptBuilderName),
                  tk::field(tk::kw({{"default_factory", dict}})));
  selection.field("default_prompt_name", tk::t::optional(PromptBuilderName), py::none());
  m.add("PromptSelectionConfig", selection.build());

  tk::RecordBuilder truncation(m, "TruncationConfig");
  truncation.doc(
      "Text truncation of embedding inputs.\n\n"
      "max_length: the longest text, in characters, that passes unchanged (at least 1).\n"
      "truncate_side: RIGHT keeps the beginning, LEFT keeps the end; None counts as RIGHT.");
  truncation.field("max_length", tk::t::int_(), tk::field(tk::kw({{"ge", 1}})));
  truncation.field("truncate_side", tk::t::optional(TruncateSide), TruncateSide.attr("RIGHT"));
  m.add("TruncationConfig", truncation.build());

  tk::RecordBuilder client(m, "ClientConfig");
  client.doc(
      "How an invoker owns its provider client.\n\n"
      "lifecycle: EPHEMERAL (a new client for each operation, closed afterwards) or PERSISTENT (one\n"
      "    client kept across operations; call the invoker's release_resources() before shutdown).\n"
      "http_client: an asynchronous HTTP client of the caller that the provider client is built on\n"
      "    (persistent only); the invoker never closes it.\n"
      "manager: a caller-owned ClientManager that shares and closes the clients (persistent only).\n\n"
      "The record is frozen and compared by identity: one object stands for one connection set-up,\n"
      "and invokers share a manager-tracked client only when given the very same object.");
  client.config(tk::kw({{"frozen", true}, {"extra", "forbid"}, {"arbitrary_types_allowed", true}}));
  client.field("lifecycle", ClientLifecycle, EPHEMERAL.obj());
  client.field("http_client", tk::t::any(), py::none());
  client.field("manager", tk::t::optional(ClientManager), py::none());
  client.model_validator("after", "_validate_ephemeral_ownership", "(self)", validate_ephemeral_ownership);
  client.method("__eq__", "(self, other)", [](tk::Args& a) -> py::object { return py::bool_(a[0].is(a[1])); });
  client.method("__hash__", "(self)", [](tk::Args& a) -> py::object {
    return py::int_(reinterpret_cast<uintptr_t>(a[0].ptr()));
  });
  m.add("ClientConfig", client.build());
}
