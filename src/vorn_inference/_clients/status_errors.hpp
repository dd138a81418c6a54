// The error family shared by the HTTP clients of the OpenAI, Anthropic, TwelveLabs and ZaraZido
// client layers: a base error, an API error with the parsed body, a status error with its HTTP
// response, connection and time-out errors, response-validation errors and one class per status.
//
// The classes carry the provider library's qualified names (`__module__` and `__name__`), as the
// error extraction strategies name them: they are looked up by those names, not by type.
#pragma once

#include <vector>

#include "toolkit/tk.hpp"

namespace vi::clients {

struct StatusClass {
  int status;  // 0: every status of 500 and above without a class of its own
  const char* name;
  const char* doc;
};

struct StatusErrorFamily {
  const char* module;             // the classes' `__module__`, e.g. "openai"
  const char* prefix;             // prefix of the class names: "" or "ZaraZido"
  const char* base_name;          // the family's base class, e.g. "OpenAIError"
  const char* status_attr;        // where a status error keeps its HTTP status: "status_code" or "status"
  const char* request_id_header;  // response header with the request id, or nullptr
  bool body_fields;               // an API error reads `code`, `param` and `type` from a mapping body
  bool unwrap_error_body;         // make_status_error hands the body's "error" entry to the error
  std::vector<StatusClass> statuses;
};

// Defines the family's classes in `m` (exported) and its `make_status_error(response, body=None,
// message=None)`, which picks the class for the response's status and writes the message as
// "Error code: <status> - <body>".
void define_status_errors(tk::Module& m, const StatusErrorFamily& family);

}  // namespace vi::clients
