// vorn_inference.model.em.openai_em: names of OpenAI embedding models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.em.openai_em") {
  m.doc("Defines the OpenAI embedding model names constants.");
  vorn::model_names::define(m, "OpenAIEM",
                            "Defines OpenAI embedding model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import OpenAIEM\n    from vorn_inference.em_invoker import OpenAIEMInvoker\n\n    em_invoker = OpenAIEMInvoker(OpenAIEM.TEXT_EMBEDDING_3_SMALL)\n    result = await em_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"TEXT_EMBEDDING_3_SMALL", "text-embedding-3-small"},
                                {"TEXT_EMBEDDING_3_LARGE", "text-embedding-3-large"},
                                {"TEXT_EMBEDDING_ADA_002", "text-embedding-ada-002", 's', "text-embedding-3-small"},
                            });
}
