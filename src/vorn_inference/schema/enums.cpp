// vorn_inference.schema.enums: the string vocabularies shared across the package.
#include "toolkit/tk.hpp"

namespace {

struct Member {
  const char* name;
  const char* value;
};

struct Vocabulary {
  const char* name;
  const char* doc;
  std::vector<Member> members;
};

}  // namespace

TK_MODULE("vorn_inference.schema.enums") {
  m.doc("String enumerations shared by the package's records, invokers and transformers.");
  m.add("StrEnum", tk::str_enum());

  const Vocabulary vocabularies[] = {
      {"AttachmentType", "Kinds of attachment content.",
       {{"AUDIO", "audio"}, {"DOCUMENT", "document"}, {"IMAGE", "image"}, {"VIDEO", "video"}}},
      {"BatchStatus", "Status of a batch job; a provider state without counterpart is UNKNOWN.",
       {{"IN_PROGRESS", "in_progress"},
        {"FINISHED", "finished"},
        {"FAILED", "failed"},
        {"CANCELING", "canceling"},
        {"EXPIRED", "expired"},
        {"UNKNOWN", "unknown"}}},
      {"NativeToolType", "Kinds of provider-native tools.",
       {{"CODE_INTERPRETER", "code_interpreter"},
        {"DATA_STORE", "data_store"},
        {"IMAGE_GENERATION", "image_generation"},
        {"MCP_CONNECTOR", "mcp_connector"},
        {"MCP_SERVER", "mcp_server"},
        {"SKILL", "skill"},
        {"WEB_SEARCH", "web_search"}}},
      {"LMOutputType", "Kinds of items in a language-model output.",
       {{"TEXT", "text"},
        {"STRUCTURED", "structured"},
        {"ATTACHMENT", "attachment"},
        {"TOOL_CALL", "tool_call"},
        {"THINKING", "thinking"},
        {"CITATION", "citation"},
        {"CODE_EXEC_RESULT", "code_exec_result"},
        {"MCP_CALL", "mcp_call"}}},
      {"DMQuestionType",
       "Kinds of decision-model questions: NOUL (true or false), CHOICE (labelled options), SCORE\n"
       "(an ordered rubric).",
       {{"NOUL", "noul"}, {"CHOICE", "choice"}, {"SCORE", "score"}}},
      {"InputTransformerType", "Names of the input transformers.",
       {{"FILTER_EMPTY", "filter_empty"}, {"IDENTITY", "identity"}}},
      {"OutputTransformerType", "Names of the output transformers.",
       {{"EVENT_FILTER", "event_filter"},
        {"IDENTITY", "identity"},
        {"JSON", "json"},
        {"THINK_TAG", "think_tag"},
        {"VALIDATION", "validation"}}},
      {"ValidationOutputMode", "Whether all or any of the required output-item types must be present.",
       {{"ALL", "all"}, {"ANY", "any"}}},
      {"OperationType", "Operation groups of a language-model invoker.",
       {{"BATCH", "batch"}, {"DATA_STORE", "data_store"}, {"FILE", "file"}, {"SKILL", "skill"}}},
      {"ActivityType", "Kinds of provider-side activities reported while streaming.",
       {{"FIND_IN_PAGE", "find_in_page"},
        {"MCP_CALL", "mcp_call"},
        {"MCP_LIST_TOOLS", "mcp_list_tools"},
        {"OPEN_PAGE", "open_page"},
        {"SEARCH", "search"},
        {"WEB_SEARCH", "web_search"}}},
      {"MessageRole", "Roles of conversation messages.",
       {{"SYSTEM", "system"}, {"USER", "user"}, {"ASSISTANT", "assistant"}}},
      {"VectorFuserType", "Names of the vector fusers: an (optionally weighted) average, or a sum.",
       {{"AVERAGE", "average"}, {"SUM", "sum"}}},
      {"TruncateSide", "Which end is cut: RIGHT keeps the beginning, LEFT keeps the end.",
       {{"RIGHT", "RIGHT"}, {"LEFT", "LEFT"}}},
      {"JinjaEnvType", "Jinja environments: the full default one, or a minimal restricted one.",
       {{"JINJA_DEFAULT", "jinja_default"}, {"RESTRICTED", "restricted"}}},
      {"WebSearchKey", "Keys of a web-search entry.",
       {{"PATTERN", "pattern"}, {"QUERY", "query"}, {"SOURCES", "sources"}, {"TYPE", "type"}, {"URL", "url"}}},
      {"ClientLifecycle",
       "How an invoker owns its provider client: EPHEMERAL (one per operation) or PERSISTENT (reused\n"
       "until its resources are released).",
       {{"EPHEMERAL", "ephemeral"}, {"PERSISTENT", "persistent"}}},
  };
  for (const Vocabulary& v : vocabularies) {
    tk::EnumBuilder e(m, v.name);
    e.doc(v.doc);
    for (const Member& member : v.members) e.member(member.name, member.value);
    m.add(v.name, e.build());
  }
}
