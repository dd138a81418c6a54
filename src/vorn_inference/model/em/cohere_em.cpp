// vorn_inference.model.em.cohere_em: names of Cohere embedding models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.em.cohere_em") {
  m.doc("Defines the Cohere embedding model names constants.");
  vorn::model_names::define(m, "CohereEM",
                            "Defines Cohere embedding model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import CohereEM\n    from vorn_inference.em_invoker import CohereEMInvoker\n\n    em_invoker = CohereEMInvoker(CohereEM.EMBED_V4_0)\n    result = await em_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"EMBED_V4_0", "embed-v4.0"},
                                {"EMBED_ENGLISH_V3_0", "embed-english-v3.0"},
                                {"EMBED_ENGLISH_LIGHT_V3_0", "embed-english-light-v3.0"},
                                {"EMBED_MULTILINGUAL_V3_0", "embed-multilingual-v3.0"},
                                {"EMBED_MULTILINGUAL_LIGHT_V3_0", "embed-multilingual-light-v3.0"},
                            });
}
