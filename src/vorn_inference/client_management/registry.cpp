// vorn_inference.client_management.registry: reserved for client registries; defines nothing.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.client_management.registry") { m.doc("Reserved for client registries; defines nothing."); }
