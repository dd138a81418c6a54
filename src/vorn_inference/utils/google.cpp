// vorn_inference.utils.google: client parameters for Google Gen AI and Vertex AI.
#include "toolkit/tk.hpp"

namespace {

tk::Keep module;  // the loaders are looked up on the module at each call
tk::Keep scopes_module;

py::object build_google_auth_params(tk::Args& a) {
  py::object api_key = a[0], credentials_path = a[1], credentials_info = a[2], project_id = a[3], location = a[4];
  int given = !api_key.is_none() + !credentials_path.is_none() + !credentials_info.is_none();
  if (given > 1) {
    tk::raise_value_error(
        "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for "
        "Google Gen AI and service account credentials (file path or dict)for Google Vertex AI.");
  }
  py::dict params;
  if (!api_key.is_none()) {
    params["api_key"] = api_key;
    return params;
  }
  py::object scopes = scopes_module.attr("GOOGLE_SCOPES");
  py::object credentials, default_project;
  if (!credentials_path.is_none()) {
    py::tuple loaded = module.attr("load_credentials_from_file")(credentials_path, py::arg("scopes") = scopes);
    credentials = loaded[0];
    default_project = loaded[1];
  } else if (!credentials_info.is_none()) {
    credentials = module.attr("Credentials").attr("from_service_account_info")(credentials_info,
                                                                               py::arg("scopes") = scopes);
    default_project = credentials_info.attr("get")(tk::str("project_id"));
  } else {
    return params;
  }
  params["vertexai"] = py::bool_(true);
  params["credentials"] = credentials;
  bool own_project = PyUnicode_Check(project_id.ptr()) && PyUnicode_GetLength(project_id.ptr()) > 0;
  params["project"] = own_project ? project_id : default_project;
  params["location"] = location;
  return params;
}

}  // namespace

TK_MODULE("vorn_inference.utils.google") {
  m.doc("Client parameters for Google Gen AI (API key) and Vertex AI (service-account credentials).");
  module = m.obj();
  scopes_module = tk::import("vorn_inference.constants");
  // google-auth's service-account support loads the whole crypto stack: bound on first use.
  m.lazy("load_credentials_from_file", [] { return tk::import_from("google.auth", "load_credentials_from_file"); });
  m.lazy("Credentials", [] { return tk::import_from("google.oauth2.service_account", "Credentials"); });
  m.def("build_google_auth_params", "(api_key, credentials_path, credentials_info, project_id, location)",
        build_google_auth_params,
        "Keyword arguments for a Google Gen AI client.\n\n"
        "`api_key` gives {\"api_key\": ...}. `credentials_path` (a service-account JSON file, read now)\n"
        "or `credentials_info` (its parsed contents) gives {\"vertexai\": True, \"credentials\": ...,\n"
        "\"project\": ..., \"location\": ...}, the project being `project_id` or else the one of the\n"
        "credentials. None of them gives {}. More than one raises ValueError.");
}
