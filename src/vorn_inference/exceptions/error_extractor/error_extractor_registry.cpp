// vorn_inference.exceptions.error_extractor.error_extractor_registry: the extractor class of each
// provider.
#include <string>

#include "toolkit/tk.hpp"

namespace {

constexpr const char* kStrategies = "vorn_inference.exceptions.extractor_strategy.";

tk::Keep extractor_map;
tk::Keep CommonErrorExtractor;

py::object strategy(const char* unit, const char* name) {
  return tk::import_from(std::string(kStrategies) + unit, name);
}

py::object get_error_extractor(tk::Args& a) {
  PyObject* hit = PyDict_GetItemWithError(extractor_map.ptr(), a[0].ptr());
  if (hit) return py::reinterpret_borrow<py::object>(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  return CommonErrorExtractor.obj();
}

py::object get_all_provider_extractors(tk::Args&) {
  py::list out;
  for (auto item : py::reinterpret_borrow<py::dict>(extractor_map.get())) out.append(item.second());
  return out;
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.error_extractor.error_extractor_registry") {
  m.doc("The error extractor class of each model provider.");
  py::object provider = tk::import_from("vorn_inference.schema.model_id", "ModelProvider");
  py::object make = tk::import_from("vorn_inference.exceptions.error_extractor.error_extractor", "make_provider_extractor");
  CommonErrorExtractor = tk::import_from("vorn_inference.exceptions.error_extractor.common_extractor",
                                         "CommonErrorExtractor");

  py::object anthropic = strategy("anthropic_strategy", "AnthropicExtractionStrategy");
  py::object bedrock = strategy("bedrock_strategy", "BedrockExtractionStrategy");
  py::object cohere = strategy("cohere_strategy", "CohereExtractionStrategy");
  py::object google = strategy("google_strategy", "GoogleExtractionStrategy");
  py::object langchain = strategy("langchain_strategy", "LangChainExtractionStrategy");
  py::object litellm = strategy("litellm_strategy", "LiteLLMExtractionStrategy");
  py::object openai = strategy("openai_strategy", "OpenAIExtractionStrategy");
  py::object openrouter = strategy("openrouter_strategy", "OpenRouterOpenAIExtractionStrategy");
  py::object twelvelabs = strategy("twelvelabs_strategy", "TwelveLabsExtractionStrategy");
  py::object zarazido = strategy("zarazido_strategy", "ZaraZidoExtractionStrategy");
  py::object voyage = strategy("voyage_strategy", "VoyageExtractionStrategy");
  py::object xai = strategy("xai_strategy", "XAIExtractionStrategy");

  const std::pair<const char*, py::object> rows[] = {
      {"ANTHROPIC", anthropic},
      {"AZURE_OPENAI", openai},
      {"BEDROCK", bedrock},
      {"COHERE", cohere},
      {"DATASAUR", openai},
      {"DEEPSEEK", openai},
      {"GOOGLE", google},
      {"LANGCHAIN", tk::list({langchain, openai, anthropic, bedrock, cohere, google})},
      {"LITELLM", litellm},
      {"OPENAI", openai},
      {"OPENAI_CHAT_COMPLETIONS", openai},
      {"OPENROUTER", tk::list({zarazido, openrouter})},
      {"PORTKEY", openai},
      {"SEA_LION", openai},
      {"TWELVELABS", twelvelabs},
      {"ZARAZIDO", zarazido},
      {"VOYAGE", voyage},
      {"XAI", xai},
  };
  py::dict table;
  for (const auto& [member, strategies] : rows) table[provider.attr(member)] = make(strategies);
  extractor_map = table;
  m.add("EXTRACTOR_MAP", table);

  m.def("get_error_extractor", "(provider)", get_error_extractor,
        "The extractor class (not an instance) of `provider` (a ModelProvider); CommonErrorExtractor for a\n"
        "provider without an entry. Build one instance with no arguments.");
  m.def("get_all_provider_extractors", "()", get_all_provider_extractors,
        "A new list with one new extractor of each class of EXTRACTOR_MAP, in its order.");
}
