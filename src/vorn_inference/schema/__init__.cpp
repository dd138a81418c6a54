// vorn_inference.schema: the package body gathers the records, enums, type aliases and constants
// of the schema modules under one import path.
#include "toolkit/tk.hpp"

namespace {

struct Source {
  const char* module;
  std::initializer_list<const char*> names;
};

}  // namespace

TK_MODULE("vorn_inference.schema") {
  m.doc("Modules concerning the schema of VORN Inference modules.");
  // One import per module, in alphabetical order of the modules.
  const Source sources[] = {
      {"activity", {"Activity"}},
      {"attachment",
       {"Attachment", "AttachmentContextConfig", "ContextConfig", "ContextField", "ContextPlacement",
        "UploadedAttachment", "URLAttachment"}},
      {"attachment_store", {"AttachmentStore"}},
      {"code_exec_result", {"CodeExecResult"}},
      {"config", {"AutoUploadConfig", "ClientConfig", "PromptSelectionConfig", "ThinkingConfig", "TruncationConfig"}},
      {"content_policy",
       {"AudioConstraint", "AudioUnit", "ContentPolicy", "ImageConstraint", "ImageUnit", "OnViolation",
        "TextConstraint", "TextUnit"}},
      {"context_window", {"ContextWindow"}},
      {"credentials", {"OAuthCredentials"}},
      {"dm_input", {"DMContent", "DMInput", "DMQuestion"}},
      {"dm_output", {"ChoiceAnswer", "DMAnswer", "DMOutput", "NoulAnswer", "ScoreAnswer"}},
      {"enums",
       {"ActivityType", "AttachmentType", "BatchStatus", "ClientLifecycle", "DMQuestionType", "InputTransformerType",
        "JinjaEnvType", "LMOutputType", "MessageRole", "NativeToolType", "OperationType", "OutputTransformerType",
        "TruncateSide", "ValidationOutputMode", "VectorFuserType"}},
      {"events", {"ActivityEvent", "CodeEvent", "ResponseEvent", "ThinkingEvent"}},
      {"formatter", {"HistoryFormatter"}},
      {"lm_input", {"LMInput"}},
      {"lm_output", {"LMOutput", "LMOutputData", "LMOutputItem"}},
      {"mcp", {"MCPCall"}},
      {"message", {"Message"}},
      {"model_id", {"ModelId", "ModelProvider"}},
      {"native_tool", {"NativeTool"}},
      {"otel", {"OTEL_PROVIDER_MAPPING", "OTelProvider"}},
      {"skill", {"Skill"}},
      {"stream_buffer", {"StreamBuffer", "StreamBufferType"}},
      {"thinking", {"Thinking"}},
      {"token_usage", {"InputTokenDetails", "OutputTokenDetails", "TokenUsage"}},
      {"tool_call", {"ToolCall"}},
      {"tool_result", {"ToolResult"}},
      {"type_alias", {"DMValue", "EMContent", "LMTool", "MessageContent", "ResponseSchema", "Vector"}},
  };
  for (const Source& source : sources) {
    py::module_ module = tk::import("vorn_inference.schema." + std::string(source.module));
    for (const char* name : source.names) m.set(name, module.attr(name));
  }
  static constexpr const char* kAll[] = {
      "OTEL_PROVIDER_MAPPING", "Activity", "ActivityEvent", "ActivityType", "Attachment", "AttachmentContextConfig",
      "AttachmentStore", "AttachmentType", "AudioConstraint", "AudioUnit", "AutoUploadConfig", "BatchStatus",
      "ChoiceAnswer", "ClientConfig", "ClientLifecycle", "CodeEvent", "CodeExecResult", "ContentPolicy",
      "ContextConfig", "ContextField", "ContextPlacement", "ContextWindow", "DMAnswer", "DMContent", "DMInput",
      "DMOutput", "DMQuestion", "DMQuestionType", "DMValue", "EMContent", "HistoryFormatter", "ImageConstraint",
      "ImageUnit", "InputTokenDetails", "InputTransformerType", "JinjaEnvType", "LMInput", "LMOutput", "LMOutputItem",
      "LMOutputData", "LMOutputType", "LMTool", "MCPCall", "Message", "MessageContent", "MessageRole", "ModelId",
      "ModelProvider", "NativeTool", "NativeToolType", "NoulAnswer", "OAuthCredentials", "OnViolation",
      "OperationType", "OTelProvider", "OutputTokenDetails", "OutputTransformerType", "PromptSelectionConfig",
      "ResponseEvent", "ResponseSchema", "ScoreAnswer", "Skill", "StreamBuffer", "StreamBufferType", "TextConstraint",
      "TextUnit", "Thinking", "ThinkingConfig", "ThinkingEvent", "TokenUsage", "ToolCall", "ToolResult",
      "TruncateSide", "TruncationConfig", "UploadedAttachment", "URLAttachment", "ValidationOutputMode", "Vector",
      "VectorFuserType",
  };
  py::list all;
  for (const char* name : kAll) all.append(py::str(name));
  m.set("__all__", all);
}
