// vorn_inference.schema.content_policy: the package body gathers the content-policy classes.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.content_policy") {
  m.doc("Modules concerning per-modality content constraint schemas.");
  const char* modules[] = {"audio_constraint", "constraint", "content_policy", "image_constraint", "text_constraint"};
  for (const char* name : modules) tk::import("vorn_inference.schema.content_policy." + std::string(name));
  const std::pair<const char*, const char*> exports[] = {
      {"audio_constraint", "AudioConstraint"}, {"audio_constraint", "AudioUnit"},
      {"content_policy", "ContentPolicy"},     {"image_constraint", "ImageConstraint"},
      {"image_constraint", "ImageUnit"},       {"constraint", "OnViolation"},
      {"text_constraint", "TextConstraint"},   {"text_constraint", "TextUnit"},
  };
  for (auto& [module, name] : exports) m.reexport("vorn_inference.schema.content_policy." + std::string(module), name);
}
