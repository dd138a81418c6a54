// vorn_inference.model.em.google_em: names of Google embedding models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.em.google_em") {
  m.doc("Defines the Google embedding model names constants.");
  vorn::model_names::define(m, "GoogleEM",
                            "Defines Google embedding model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import GoogleEM\n    from vorn_inference.em_invoker import GoogleEMInvoker\n\n    em_invoker = GoogleEMInvoker(GoogleEM.GEMINI_EMBEDDING_001)\n    result = await em_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"GEMINI_EMBEDDING_001", "gemini-embedding-001"},
                                {"GEMINI_EMBEDDING_2", "gemini-embedding-2-preview", 's', "gemini-embedding-001"},
                                {"GEMINI_EMBEDDING_2_PREVIEW", "gemini-embedding-2-preview", 's', "gemini-embedding-001"},
                                {"TEXT_EMBEDDING_005", "text-embedding-005", 's', "gemini-embedding-001"},
                                {"TEXT_MULTILINGUAL_EMBEDDING_002", "text-multilingual-embedding-002", 's', "gemini-embedding-001"},
                            });
}
