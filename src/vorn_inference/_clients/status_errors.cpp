#include "vorn_inference/_clients/status_errors.hpp"

#include <memory>
#include <string>

namespace vi::clients {

namespace {

struct Family {
  StatusErrorFamily spec;
  tk::Keep api_error;
  tk::Keep status_error;
  tk::Keep server_error;  // the class of statuses of 500 and above, if any
  tk::Keep by_status;     // status -> class
};

std::string name_of(const Family& f, const char* suffix) { return std::string(f.spec.prefix) + suffix; }

// `response.request`, or None when the response has none (httpx raises when it was never set).
py::object request_of(py::handle response) {
  try {
    return py::getattr(response, "request", py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

py::object header(py::handle response, const char* name) {
  if (!name) return py::none();
  py::object headers = py::getattr(response, "headers", py::none());
  if (headers.is_none()) return py::none();
  return headers.attr("get")(name);
}

bool is_mapping(py::handle obj) {
  static tk::Keep mapping;
  if (!mapping) mapping = tk::import_from("collections.abc", "Mapping");
  return PyDict_Check(obj.ptr()) || tk::isinstance(obj, mapping.get());
}

}  // namespace

void define_status_errors(tk::Module& m, const StatusErrorFamily& spec) {
  auto f = std::make_shared<Family>();
  f->spec = spec;
  const std::string module = spec.module;
  const std::string status_attr = spec.status_attr;
  py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);

  tk::ClassBuilder base(module, spec.base_name, {exception});
  base.doc("The base of the client's errors.");
  py::object base_cls = m.add(spec.base_name, base.build());

  tk::ClassBuilder api(module, name_of(*f, "APIError"), {base_cls});
  api.doc(
      "A failure reported about an API request: `message`, `request` and the parsed error `body`.");
  api.method("__init__", "(self, message, request=None, *, body=None)", [f](tk::Args& a) -> py::object {
    py::object self = a[0], message = a[1], body = a[3];
    py::handle(PyExc_Exception).attr("__init__")(self, message);
    self.attr("message") = message;
    self.attr("request") = a[2];
    self.attr("body") = body;
    if (f->spec.body_fields) {
      bool keyed = is_mapping(body);
      for (const char* field : {"code", "param", "type"}) {
        self.attr(field) = keyed ? py::object(body.attr("get")(field)) : py::object(py::none());
      }
    }
    return py::none();
  });
  f->api_error = m.add(name_of(*f, "APIError"), api.build());

  tk::ClassBuilder validation(module, name_of(*f, "APIResponseValidationError"), {f->api_error.obj()});
  validation.doc("The API answered with data that does not fit the expected schema.");
  validation.method("__init__", "(self, response, body, *, message=None)", [f, status_attr](tk::Args& a) -> py::object {
    py::object self = a[0], response = a[1], body = a[2], message = a[3];
    if (message.is_none()) message = py::str("Data returned by API invalid for expected schema.");
    f->api_error.attr("__init__")(self, message, request_of(response), py::arg("body") = body);
    self.attr("response") = response;
    self.attr(status_attr.c_str()) = response.attr("status_code");
    return py::none();
  });
  m.add(name_of(*f, "APIResponseValidationError"), validation.build());

  tk::ClassBuilder status(module, name_of(*f, "APIStatusError"), {f->api_error.obj()});
  status.doc(
      std::string("The API answered with an error status: `response`, its status as `") + status_attr +
      "`, `request_id` and the parsed error `body`.");
  status.method("__init__", "(self, message, *, response, body=None)", [f, status_attr](tk::Args& a) -> py::object {
    py::object self = a[0], message = a[1], response = a[2], body = a[3];
    f->api_error.attr("__init__")(self, message, request_of(response), py::arg("body") = body);
    self.attr("response") = response;
    self.attr(status_attr.c_str()) = response.attr("status_code");
    self.attr("request_id") = header(response, f->spec.request_id_header);
    return py::none();
  });
  f->status_error = m.add(name_of(*f, "APIStatusError"), status.build());

  tk::ClassBuilder connection(module, name_of(*f, "APIConnectionError"), {f->api_error.obj()});
  connection.doc("The request could not reach the API.");
  connection.method("__init__", "(self, *, message='Connection error.', request=None)", [f](tk::Args& a) -> py::object {
    f->api_error.attr("__init__")(a[0], a[1], a[2], py::arg("body") = py::none());
    return py::none();
  });
  py::object connection_cls = m.add(name_of(*f, "APIConnectionError"), connection.build());

  tk::ClassBuilder timeout(module, name_of(*f, "APITimeoutError"), {connection_cls});
  timeout.doc("The request to the API timed out.");
  timeout.method("__init__", "(self, request=None)", [connection_cls](tk::Args& a) -> py::object {
    connection_cls.attr("__init__")(a[0], py::arg("message") = "Request timed out.", py::arg("request") = a[1]);
    return py::none();
  });
  m.add(name_of(*f, "APITimeoutError"), timeout.build());

  py::dict by_status;
  for (const StatusClass& s : spec.statuses) {
    tk::ClassBuilder cls(module, name_of(*f, s.name), {f->status_error.obj()});
    cls.doc(s.doc);
    if (s.status) cls.attr(status_attr, py::int_(s.status));
    py::object built = m.add(name_of(*f, s.name), cls.build());
    if (s.status) by_status[py::int_(s.status)] = built;
    else f->server_error = built;
  }
  f->by_status = by_status;

  m.def("make_status_error", "(response, body=None, message=None)", [f](tk::Args& a) -> py::object {
    py::object response = a[0], body = a[1], message = a[2];
    py::object status = response.attr("status_code");
    if (message.is_none()) {
      message = body.is_none() ? py::str("Error code: {}").format(status)
                               : py::str("Error code: {} - {}").format(status, body);
    }
    py::object data = body;
    if (f->spec.unwrap_error_body && is_mapping(body)) data = body.attr("get")("error", body);
    py::object cls = f->status_error.obj();
    PyObject* hit = PyLong_Check(status.ptr()) ? PyDict_GetItemWithError(f->by_status.ptr(), status.ptr()) : nullptr;
    if (hit) {
      cls = py::reinterpret_borrow<py::object>(hit);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    } else if (f->server_error && PyLong_Check(status.ptr()) && PyLong_AsLong(status.ptr()) >= 500) {
      cls = f->server_error.obj();
    }
    return cls(message, py::arg("response") = response, py::arg("body") = data);
  }, "The status error for an HTTP response and its parsed body, of the class of its status.");
}

}  // namespace vi::clients
