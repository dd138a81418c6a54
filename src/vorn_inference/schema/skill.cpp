// vorn_inference.schema.skill: a skill that a provider stores and a request can switch on.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.skill") {
  m.doc("Provider-side skills.");
  tk::RecordBuilder record(m, "Skill");
  record.doc(
      "A skill stored by a language-model provider.\n\n"
      "id: the skill's identifier as the provider returned it.\n"
      "name: the display name the user gave it, if any.\n"
      "provider: the provider that stores and manages it.\n"
      "skill_type: the kind of skill in the provider's words (for Anthropic \"anthropic\" or \"custom\").\n"
      "version: the skill's version, if any.\n"
      "metadata: further data about the skill.");
  record.field("id", tk::t::str());
  record.field("name", tk::t::optional(tk::t::str()), py::none());
  record.field("provider", tk::t::str());
  record.field("skill_type", tk::t::str());
  record.field("version", tk::t::optional(tk::t::str()), py::none());
  record.field("metadata", tk::t::dict(tk::t::str(), tk::t::any()),
               tk::field(tk::kw({{"default_factory", py::module_::import("builtins").attr("dict")}})));
  m.add("Skill", record.build());
}
