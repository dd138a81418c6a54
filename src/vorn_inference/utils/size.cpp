// vorn_inference.utils.size: serialised size of objects.
#include <cmath>

#include "toolkit/tk.hpp"

namespace {

tk::Keep SizeUnit;
tk::Keep validate_enum;
tk::Keep dumps;
tk::Keep highest_protocol;

py::object get_size(tk::Args& a) {
  py::object obj = a[0], unit = a[1];
  validate_enum(SizeUnit.obj(), unit);
  Py_ssize_t size = 0;
  try {
    size = py::len(dumps(obj, highest_protocol.obj()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object cause = e.value();
    py::object error = py::handle(PyExc_ValueError)(
        tk::str("Failed to get the pickle-serialized size of the object: " + tk::to_string(cause)));
    PyException_SetCause(error.ptr(), cause.release().ptr());
    tk::raise_object(error);
  }
  long long power = py::int_(unit).cast<long long>();
  return py::float_(static_cast<double>(size) / std::pow(1024.0, static_cast<double>(power)));
}

}  // namespace

TK_MODULE("vorn_inference.utils.size") {
  m.doc("Serialised (pickle) size of objects in bytes, kilobytes, megabytes or gigabytes.");
  validate_enum = tk::import_from("vorn_core.utils", "validate_enum");
  py::module_ pickle = py::module_::import("pickle");
  dumps = pickle.attr("dumps");
  highest_protocol = pickle.attr("HIGHEST_PROTOCOL");

  tk::EnumBuilder unit(m, "SizeUnit", tk::int_enum());
  unit.doc("Defines the valid size units.");
  unit.member("BYTES", 0);
  unit.member("KB", 1);
  unit.member("MB", 2);
  unit.member("GB", 3);
  SizeUnit = unit.build();
  m.add("SizeUnit", SizeUnit.obj());

  tk::FunctionSpec spec;
  spec.name = spec.qualname = "get_size";
  spec.module = m.name();
  spec.sig = tk::Signature::parse("(obj, unit=?)", {SizeUnit.attr("BYTES")});
  spec.sync = get_size;
  spec.doc =
      "The size of `obj` serialised with pickle (highest protocol), in `unit` (1 KB = 1024 bytes), as\n"
      "a float. Raises ValueError when the object cannot be serialised.";
  m.add("get_size", tk::make_function(std::move(spec)));
}
