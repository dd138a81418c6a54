// vorn_inference.schema.attachment: the attachment records and their constants.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.attachment") {
  m.doc("Attachments: file content with detected types, URL attachments and uploaded attachments.");
  const std::pair<const char*, const char*> exports[] = {
      {"constants", "CONTENT_TYPE_PARAM_SEPARATOR"},
      {"constants", "DATA_URL_SEPARATOR"},
      {"constants", "DEFAULT_MIME_TYPE"},
      {"constants", "GET_REQUEST_HEADERS"},
      {"constants", "HEX_REPR_LENGTH"},
      {"attachment", "Attachment"},
      {"attachment", "AttachmentContextConfig"},
      {"!vorn_core.schema", "ContextConfig"},
      {"attachment", "ContextField"},
      {"attachment", "ContextPlacement"},
      {"constants", "HTTPConfig"},
      {"constants", "Key"},
      {"uploaded_attachment", "UploadedAttachment"},
      {"url_attachment", "URLAttachment"},
  };
  for (auto& [module, name] : exports) {
    std::string from = module[0] == '!' ? std::string(module + 1) : "vorn_inference.schema.attachment." + std::string(module);
    m.reexport(from, name);
  }
}
