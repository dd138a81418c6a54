// vorn_inference.model.lm.anthropic_lm: names of Anthropic language models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.lm.anthropic_lm") {
  m.doc("Defines the Anthropic language model names constants.");
  vorn::model_names::define(m, "AnthropicLM",
                            "Defines Anthropic language model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import AnthropicLM\n    from vorn_inference.lm_invoker import AnthropicLMInvoker\n\n    lm_invoker = AnthropicLMInvoker(AnthropicLM.CLAUDE_SONNET_4_6)\n    result = await lm_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"CLAUDE_OPUS_5", "claude-opus-5"},
                                {"CLAUDE_SONNET_5", "claude-sonnet-5"},
                                {"CLAUDE_MYTHOS_5", "claude-mythos-5"},
                                {"CLAUDE_FABLE_5", "claude-fable-5"},
                                {"CLAUDE_OPUS_4_8", "claude-opus-4-8"},
                                {"CLAUDE_OPUS_4_7", "claude-opus-4-7"},
                                {"CLAUDE_OPUS_4_6", "claude-opus-4-6"},
                                {"CLAUDE_SONNET_4_6", "claude-sonnet-4-6"},
                                {"CLAUDE_OPUS_4_5", "claude-opus-4-5"},
                                {"CLAUDE_SONNET_4_5", "claude-sonnet-4-5"},
                                {"CLAUDE_HAIKU_4_5", "claude-haiku-4-5"},
                                {"CLAUDE_OPUS_4_1", "claude-opus-4-1", 'r', "2026-08-01"},
                                {"CLAUDE_OPUS_4", "claude-opus-4-0", 'r', "2026-06-15"},
                                {"CLAUDE_SONNET_4", "claude-sonnet-4-0", 'r', "2026-06-15"},
                            });
}
