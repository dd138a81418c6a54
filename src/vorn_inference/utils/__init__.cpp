// vorn_inference.utils: the package body re-exports the helpers of its modules.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.utils") {
  m.doc("General and provider helper functions.");
  for (const char* module : {"google", "io_utils", "langchain", "openai", "openrouter", "size", "validation"}) {
    tk::import("vorn_inference.utils." + std::string(module));
  }
  const std::pair<const char*, const char*> exports[] = {
      {"size", "SizeUnit"},
      {"validation", "TraceValue"},
      {"io_utils", "base64_to_bytes"},
      {"google", "build_google_auth_params"},
      {"openai", "build_openai_embedded_error"},
      {"openrouter", "build_openrouter_provider_config"},
      {"openai", "coerce_openai_status_code"},
      {"openai", "get_openai_model_id_path"},
      {"size", "get_size"},
      {"validation", "is_valid_url"},
      {"langchain", "load_langchain_model"},
      {"langchain", "parse_model_data"},
      {"validation", "validate_os"},
      {"validation", "validate_trace_attributes"},
  };
  for (auto& [module, name] : exports) m.reexport("vorn_inference.utils." + std::string(module), name);
}
