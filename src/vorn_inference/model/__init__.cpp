// vorn_inference.model: the model-name classes of language and embedding models.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.model") {
  m.doc("Defines the model names constants.");
  py::dict classes;
  const std::pair<const char*, const char*> modules[] = {
      {"em.cohere_em", "CohereEM"},     {"em.google_em", "GoogleEM"},       {"em.jina_em", "JinaEM"},
      {"em.openai_em", "OpenAIEM"},     {"em.twelvelabs_em", "TwelveLabsEM"}, {"em.voyage_em", "VoyageEM"},
      {"lm.anthropic_lm", "AnthropicLM"}, {"lm.deepseek_lm", "DeepSeekLM"},  {"lm.google_lm", "GoogleLM"},
      {"lm.openai_lm", "OpenAILM"},     {"lm.sea_lion_lm", "SeaLionLM"},    {"lm.xai_lm", "XAILM"},
  };
  for (auto& [module, name] : modules) {
    classes[name] = tk::import_from("vorn_inference.model." + std::string(module), name);
  }
  for (const char* name : {"AnthropicLM", "CohereEM", "DeepSeekLM", "GoogleEM", "GoogleLM", "JinaEM", "OpenAIEM",
                           "OpenAILM", "SeaLionLM", "TwelveLabsEM", "VoyageEM", "XAILM"}) {
    m.add(name, classes[name]);
  }
}
