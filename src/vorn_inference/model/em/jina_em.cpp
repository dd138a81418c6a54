// vorn_inference.model.em.jina_em: names of Jina embedding models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.em.jina_em") {
  m.doc("Defines the Jina embedding model names constants.");
  vorn::model_names::define(m, "JinaEM",
                            "Defines Jina embedding model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import JinaEM\n    from vorn_inference.em_invoker import JinaEMInvoker\n\n    em_invoker = JinaEMInvoker(JinaEM.JINA_EMBEDDINGS_V5_TEXT_SMALL)\n    result = await em_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"JINA_EMBEDDINGS_V5_TEXT_SMALL", "jina-embeddings-v5-text-small"},
                                {"JINA_EMBEDDINGS_V5_TEXT_NANO", "jina-embeddings-v5-text-nano"},
                                {"JINA_EMBEDDINGS_V5_OMNI_SMALL", "jina-embeddings-v5-omni-small"},
                                {"JINA_EMBEDDINGS_V5_OMNI_NANO", "jina-embeddings-v5-omni-nano"},
                                {"JINA_EMBEDDINGS_V4", "jina-embeddings-v4"},
                                {"JINA_EMBEDDINGS_V3", "jina-embeddings-v3", 's', "jina-embeddings-v5-text-small"},
                                {"JINA_EMBEDDINGS_V2_BASE_EN", "jina-embeddings-v2-base-en", 's', "jina-embeddings-v5-text-small"},
                                {"JINA_EMBEDDINGS_V2_BASE_CODE", "jina-embeddings-v2-base-code", 's', "jina-embeddings-v5-text-small"},
                                {"JINA_CLIP_V2", "jina-clip-v2"},
                                {"JINA_CLIP_V1", "jina-clip-v1", 's', "jina-clip-v2"},
                                {"JINA_CODE_EMBEDDINGS_1_5B", "jina-code-embeddings-1.5b"},
                                {"JINA_CODE_EMBEDDINGS_0_5B", "jina-code-embeddings-0.5b"},
                                {"JINA_COLBERT_V2", "jina-colbert-v2"},
                                {"JINA_COLBERT_V1_EN", "jina-colbert-v1-en", 's', "jina-colbert-v2"},
                            });
}
