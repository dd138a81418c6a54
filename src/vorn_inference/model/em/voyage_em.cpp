// vorn_inference.model.em.voyage_em: names of Voyage embedding models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.em.voyage_em") {
  m.doc("Defines the Voyage embedding model names constants.");
  vorn::model_names::define(m, "VoyageEM",
                            "Defines Voyage embedding model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import VoyageEM\n    from vorn_inference.em_invoker import VoyageEMInvoker\n\n    em_invoker = VoyageEMInvoker(VoyageEM.VOYAGE_4_LITE)\n    result = await em_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"VOYAGE_4_LARGE", "voyage-4-large"},
                                {"VOYAGE_4", "voyage-4"},
                                {"VOYAGE_4_LITE", "voyage-4-lite"},
                                {"VOYAGE_4_NANO", "voyage-4-nano"},
                                {"VOYAGE_CONTEXT_4", "voyage-context-4"},
                                {"VOYAGE_MULTIMODAL_3_5", "voyage-multimodal-3.5"},
                                {"VOYAGE_CODE_4", "voyage-code-4"},
                                {"VOYAGE_CODE_3", "voyage-code-3"},
                                {"VOYAGE_CONTEXT_3", "voyage-context-3", 's', "voyage-context-4"},
                                {"VOYAGE_CODE_2", "voyage-code-2", 's', "voyage-code-3"},
                                {"VOYAGE_FINANCE_2", "voyage-finance-2"},
                                {"VOYAGE_LAW_2", "voyage-law-2"},
                            });
}
