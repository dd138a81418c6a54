// vorn_inference.model.lm.google_lm: names of Google language models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.lm.google_lm") {
  m.doc("Defines the Google language model names constants.");
  vorn::model_names::define(m, "GoogleLM",
                            "Defines Google language model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import GoogleLM\n    from vorn_inference.lm_invoker import GoogleLMInvoker\n\n    lm_invoker = GoogleLMInvoker(GoogleLM.GEMINI_3_6_FLASH)\n    result = await lm_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"GEMINI_3_7_FLASH", "gemini-3.7-flash"},
                                {"GEMINI_3_6_FLASH", "gemini-3.6-flash"},
                                {"GEMINI_3_5_FLASH_CYBER", "gemini-3.5-flash-cyber"},
                                {"GEMINI_3_5_FLASH", "gemini-3.5-flash"},
                                {"GEMINI_3_5_FLASH_LITE", "gemini-3.5-flash-lite"},
                                {"GEMINI_3_1_PRO", "gemini-3.1-pro-preview"},
                                {"GEMINI_3_1_FLASH_IMAGE", "gemini-3.1-flash-image-preview"},
                                {"GEMINI_3_1_FLASH_LITE", "gemini-3.1-flash-lite-preview", 's', "gemini-3.5-flash-lite"},
                                {"GEMINI_3_PRO_IMAGE", "gemini-3-pro-image-preview"},
                                {"GEMINI_3_FLASH", "gemini-3-flash-preview", 's', "gemini-3.5-flash"},
                            });
}
