// vorn_inference.exceptions: the exceptions package.
#include <string>

#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.exceptions") {
  m.doc("Provides custom exception classes, error handling and parsing utilities.");
  m.set("get_all_provider_extractors",
        tk::import_from("vorn_inference.exceptions.error_extractor", "get_all_provider_extractors"));
  m.set("get_error_extractor", tk::import_from("vorn_inference.exceptions.error_extractor", "get_error_extractor"));
  m.set("InvokerErrorTranslator",
        tk::import_from("vorn_inference.exceptions.error_translator", "InvokerErrorTranslator"));
  static const char* const errors[] = {
      "APIConnectionError",     "APITimeoutError",          "BaseInvokerError",        "ContextOverflowError",
      "ErrorStrMode",           "FileOperationError",       "InvokerRuntimeError",     "MissingOutputItemError",
      "ModelNotFoundError",     "OperationUnsupportedError", "ProviderAuthError",      "ProviderBillingError",
      "ProviderConflictError",  "ProviderInternalError",    "ProviderInvalidArgsError", "ProviderOverloadedError",
      "ProviderRateLimitError", "SkillOperationError",
  };
  for (const char* name : errors) m.set(name, tk::import_from("vorn_inference.exceptions.exceptions", name));
  m.set("__all__", tk::list({
                       "APIConnectionError",      "APITimeoutError",         "BaseInvokerError",
                       "InvokerErrorTranslator",  "ContextOverflowError",    "ErrorStrMode",
                       "FileOperationError",      "InvokerRuntimeError",     "MissingOutputItemError",
                       "ModelNotFoundError",      "OperationUnsupportedError", "ProviderAuthError",
                       "ProviderBillingError",    "ProviderConflictError",   "ProviderInternalError",
                       "ProviderInvalidArgsError", "ProviderOverloadedError", "ProviderRateLimitError",
                       "SkillOperationError",     "get_all_provider_extractors", "get_error_extractor",
                   }));
}
