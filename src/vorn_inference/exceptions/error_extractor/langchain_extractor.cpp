// vorn_inference.exceptions.error_extractor.langchain_extractor: an extractor for failures that come
// out of LangChain chat models.
#include "toolkit/tk.hpp"

namespace {

constexpr const char* kStrategies = "vorn_inference.exceptions.extractor_strategy.";

tk::Keep LangChainErrorExtractor;
tk::Keep strategy_classes;  // tuple, in order

py::object init(tk::Args& a) {
  py::list strategies;
  for (py::handle cls : strategy_classes.obj()) strategies.append(cls());
  tk::super(LangChainErrorExtractor.obj(), a[0]).attr("__init__")(py::arg("provider_strategy") = strategies);
  return py::none();
}

}  // namespace

TK_MODULE("vorn_inference.exceptions.error_extractor.langchain_extractor") {
  m.doc("The error extractor for failures of LangChain chat models and the providers they wrap.");
  static const char* const units[][2] = {
      {"langchain_strategy", "LangChainExtractionStrategy"}, {"openai_strategy", "OpenAIExtractionStrategy"},
      {"anthropic_strategy", "AnthropicExtractionStrategy"}, {"bedrock_strategy", "BedrockExtractionStrategy"},
      {"cohere_strategy", "CohereExtractionStrategy"},       {"google_strategy", "GoogleExtractionStrategy"},
      {"common_strategy", "CommonExtractionStrategy"},
  };
  py::tuple classes(std::size(units));
  for (size_t i = 0; i < std::size(units); ++i) {
    classes[i] = tk::import_from(std::string(kStrategies) + units[i][0], units[i][1]);
  }
  strategy_classes = classes;
  py::object base = tk::import_from("vorn_inference.exceptions.error_extractor.error_extractor", "BaseErrorExtractor");

  tk::ClassBuilder b(m, "LangChainErrorExtractor", {base});
  b.doc(
      "An error extractor for LangChain chat models: the LangChain strategy, then the OpenAI, Anthropic,\n"
      "Bedrock, Cohere and Google strategies, and the common strategy last.");
  b.method("__init__", "(self)", init);
  LangChainErrorExtractor = m.add("LangChainErrorExtractor", b.build());
}
