// vorn_inference.client_management: client ownership of the invokers.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.client_management") {
  m.doc(
      "How invokers own their provider clients: teardown hooks and hooked clients, the caller-owned\n"
      "ClientManager, and the PersistentClientMixin that invokers inherit.");
  const std::pair<const char*, const char*> imports[] = {
      {"client_manager", "ClientManager"},
      {"client_manager", "ManagedClient"},
      {"hooked_client", "HookedClient"},
      {"hooked_client", "TeardownHook"},
      {"hooked_client", "async_aclose_hook"},
      {"hooked_client", "async_close_hook"},
      {"hooked_client", "noop_hook"},
      {"hooked_client", "resolve_default_teardown_hook"},
      {"hooked_client", "sync_close_hook"},
      {"persistent_client_mixin", "PersistentClientMixin"},
  };
  for (auto& [module, name] : imports) m.reexport("vorn_inference.client_management." + std::string(module), name);
  // Public names in alphabetical order.
  m.obj().attr("__all__") = tk::list({"ClientManager", "HookedClient", "ManagedClient", "PersistentClientMixin",
                                      "TeardownHook", "async_aclose_hook", "async_close_hook", "noop_hook",
                                      "resolve_default_teardown_hook", "sync_close_hook"});
}
