// vorn_inference.model.lm.sea_lion_lm: names of SEA-LION language models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.lm.sea_lion_lm") {
  m.doc("Defines the SEA-LION language model names constants.");
  vorn::model_names::define(m, "SeaLionLM",
                            "Defines SEA-LION language model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import SeaLionLM\n    from vorn_inference.lm_invoker import SeaLionLMInvoker\n\n    lm_invoker = SeaLionLMInvoker(SeaLionLM.QWEN_SEA_LION_V4_5_27B_IT)\n    result = await lm_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"QWEN_SEA_LION_V4_5_27B_IT", "aisingapore/Qwen-SEA-LION-v4.5-27B-IT"},
                                {"GEMMA_SEA_LION_V4_5_E2B_IT", "aisingapore/Gemma-SEA-LION-v4.5-E2B-IT"},
                                {"GEMMA_SEA_LION_V4_27B_IT", "aisingapore/Gemma-SEA-LION-v4-27B-IT"},
                                {"LLAMA_SEA_LION_V3_5_70B_R", "aisingapore/Llama-SEA-LION-v3.5-70B-R"},
                                {"LLAMA_SEA_LION_V3_70B_IT", "aisingapore/Llama-SEA-LION-v3-70B-IT"},
                                {"QWEN_SEA_LION_V4_32B_IT", "aisingapore/Qwen-SEA-LION-v4-32B-IT"},
                            });
}
