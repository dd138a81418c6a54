// vorn_inference.model.em.twelvelabs_em: names of TwelveLabs embedding models.
#include "toolkit/tk.hpp"
#include "vorn_inference/model/names.hpp"

TK_MODULE("vorn_inference.model.em.twelvelabs_em") {
  m.doc("Defines the TwelveLabs embedding model names constants.");
  vorn::model_names::define(m, "TwelveLabsEM",
                            "Defines TwelveLabs embedding model names constants.\n\nExample:\n    ```python\n    from vorn_inference.model import TwelveLabsEM\n    from vorn_inference.em_invoker import TwelveLabsEMInvoker\n\n    em_invoker = TwelveLabsEMInvoker(TwelveLabsEM.MARENGO_3_0)\n    result = await em_invoker.invoke(\"Hello, world!\")\n    ```",
                            {
                                {"MARENGO_3_0", "marengo3.0"},
                            });
}
