// vorn_inference.schema.otel: OpenTelemetry generative-AI provider names.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.otel") {
  m.doc("Provider names for spans, where the OpenTelemetry conventions differ from the provider ids.");
  py::object ModelProvider = tk::import_from("vorn_inference.schema.model_id", "ModelProvider");

  tk::ClassBuilder names(m, "OTelProvider");
  names.doc("Provider names of the OpenTelemetry generative-AI conventions that differ from the package's.");
  names.attr("AZURE_OPENAI", tk::str("azure.ai.openai"));
  names.attr("BEDROCK", tk::str("aws.bedrock"));
  names.attr("GOOGLE_GENAI", tk::str("gcp.gen_ai"));
  names.attr("GOOGLE_VERTEXAI", tk::str("gcp.vertex_ai"));
  names.attr("XAI", tk::str("x_ai"));
  py::object OTelProvider = names.build();
  m.add("OTelProvider", OTelProvider);

  // Keyed by the providers' value strings; a provider without a row uses its own value.
  auto value_of = [&](const char* member) { return ModelProvider.attr(member).attr("value"); };
  py::dict mapping;
  mapping[value_of("AZURE_OPENAI")] = OTelProvider.attr("AZURE_OPENAI");
  mapping[value_of("BEDROCK")] = OTelProvider.attr("BEDROCK");
  mapping[value_of("OPENAI_CHAT_COMPLETIONS")] = value_of("OPENAI");
  mapping[value_of("XAI")] = OTelProvider.attr("XAI");
  m.add("OTEL_PROVIDER_MAPPING", mapping);
}
