// vorn_inference.model.lm.xai_lm: names of XAI language models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.lm.xai_lm") {
  m.doc("Defines the XAI language model names constants.");
  vorn::model_names::define(m, "XAILM",
                            "Defines XAI language model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import XAILM\n    from vorn_inference.lm_invoker import XAILMInvoker\n\n    lm_invoker = XAILMInvoker(XAILM.GROK_4_6)\n    result = await lm_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"GROK_4_6", "grok-4.6"},
                                {"GROK_4_5", "grok-4.5"},
                                {"GROK_4_3", "grok-4.3"},
                                {"GROK_BUILD_0_1", "grok-build-0.1"},
                                {"GROK_IMAGINE_IMAGE_PRO_IMAGE", "grok-imagine-image-pro", 's', "grok-imagine-image"},
                                {"GROK_IMAGINE_IMAGE", "grok-imagine-image"},
                                {"GROK_IMAGINE_VIDEO", "grok-imagine-video"},
                                {"GROK_4_20_REASONING", "grok-4.20-0309-reasoning"},
                                {"GROK_4_20_NON_REASONING", "grok-4.20-0309-non-reasoning"},
                                {"GROK_4_20_MULTI_AGENT", "grok-4.20-multi-agent-0309"},
                                {"GROK_4_1_FAST_REASONING", "grok-4-1-fast-reasoning", 's', "grok-4.5 / grok-4.6"},
                                {"GROK_4_1_FAST_NON_REASONING", "grok-4-1-fast-non-reasoning", 's', "grok-4.5 / grok-4.6"},
                                {"GROK_4_FAST_REASONING", "grok-4-fast-reasoning", 's', "grok-4.5 / grok-4.6"},
                                {"GROK_4_FAST_NON_REASONING", "grok-4-fast-non-reasoning", 's', "grok-4.5 / grok-4.6"},
                                {"GROK_4_0709", "grok-4-0709", 's', "grok-4.5 / grok-4.6"},
                            });
}
