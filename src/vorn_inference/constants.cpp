// vorn_inference.constants: fixed values shared across the package.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.constants") {
  m.doc("Fixed values shared across the package: time-outs, endpoints, unit factors and patterns.");
  m.add("AZURE_OPENAI_URL_SUFFIX", tk::str("/openai/v1"));
  m.add("BITS_PER_BYTE", py::int_(8));
  m.add("BITS_PER_KBIT", py::int_(1000));
  py::set document_mime_types;
  document_mime_types.add(tk::str("application"));
  document_mime_types.add(tk::str("text"));
  m.add("DOCUMENT_MIME_TYPES", document_mime_types);
  m.add("EMBEDDING_ENDPOINT", tk::str("/embeddings"));
  m.add("GOOGLE_SCOPES", tk::list({"https://www.googleapis.com/auth/cloud-platform"}));
  m.add("GRPC_ENABLE_RETRIES_KEY", tk::str("grpc.enable_retries"));
  m.add("INVOKER_DEFAULT_TIMEOUT", py::float_(30.0));
  m.add("REALTIME_SESSION_DEFAULT_TIMEOUT", py::int_(3600));
  m.add("INVOKER_PROPAGATED_MAX_RETRIES", py::int_(0));
  m.add("JINA_DEFAULT_URL", tk::str("https://api.jina.ai/v1"));
  m.add("OPENAI_DEFAULT_URL", tk::str("https://api.openai.com/v1"));
  m.add("SECONDS_TO_MILLISECONDS", py::int_(1000));
  m.add("UPLOAD_FILE_STATUS_CHECK_INTERVAL", py::float_(1.0));
  // Single-brace template keys; doubled braces are literal braces and never open or close one.
  m.add("KEY_EXTRACTOR_REGEX", tk::re_compile(R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))"));
}
