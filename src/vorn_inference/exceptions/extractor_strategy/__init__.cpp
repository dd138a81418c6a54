// vorn_inference.exceptions.extractor_strategy: the extraction-strategy package.
#include <string>

#include "toolkit/tk.hpp"

// Builds the package module and re-exports each of the twelve strategy classes listed in the table
// from its sibling unit, so importers can reach every provider strategy through the package
// itself.
TK_MODULE("vorn_inference.exceptions.extractor_strategy") {
  m.doc("Extraction method modules for provider-specific error parsing.");
  static const char* const exported[][2] = {
      {"anthropic_strategy", "AnthropicExtractionStrategy"},
      {"bedrock_strategy", "BedrockExtractionStrategy"},
      {"cohere_strategy", "CohereExtractionStrategy"},
      {"common_strategy", "CommonExtractionStrategy"},
      {"google_strategy", "GoogleExtractionStrategy"},
      {"langchain_strategy", "LangChainExtractionStrategy"},
      {"litellm_strategy", "LiteLLMExtractionStrategy"},
      {"openai_strategy", "OpenAIExtractionStrategy"},
      {"twelvelabs_strategy", "TwelveLabsExtractionStrategy"},
      {"zarazido_strategy", "ZaraZidoExtractionStrategy"},
      {"voyage_strategy", "VoyageExtractionStrategy"},
      {"xai_strategy", "XAIExtractionStrategy"},
  };
  // Each unit name is joined to the package's own name, e.g. "anthropic_strategy" becomes
  // "vorn_inference.exceptions.extractor_strategy.anthropic_strategy"; the class name is passed as
  // given.
  for (const auto& [unit, name] : exported) m.reexport(m.name() + "." + unit, name);
}
