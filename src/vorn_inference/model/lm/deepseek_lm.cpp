// vorn_inference.model.lm.deepseek_lm: names of DeepSeek language models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.lm.deepseek_lm") {
  m.doc("Defines the DeepSeek language model names constants.");
  vorn::model_names::define(m, "DeepSeekLM",
                            "Defines DeepSeek language model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import DeepSeekLM\n    from vorn_inference.lm_invoker import DeepSeekLMInvoker\n\n    lm_invoker = DeepSeekLMInvoker(DeepSeekLM.DEEPSEEK_V4_FLASH)\n    result = await lm_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"DEEPSEEK_V4_FLASH", "deepseek-v4-flash"},
                                {"DEEPSEEK_V4_PRO", "deepseek-v4-pro"},
                            });
}
