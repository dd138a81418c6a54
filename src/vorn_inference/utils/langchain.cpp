// vorn_inference.utils.langchain: building and identifying LangChain models.
#include "toolkit/tk.hpp"

namespace {

// Tried in this order, so a model that sets several gives the same name in every process.
constexpr const char* kNameKeys[] = {"model", "model_name", "model_id"};

tk::Keep check_optional_packages;
tk::Keep model_bases;  // (BaseChatModel, Embeddings), imported on first use

// LangChain's model classes pull in its tracing stack (hundreds of modules, about a second):
// they are imported when a model is first built, not when the package loads.
py::handle langchain_model_bases() {
  if (!model_bases) {
    model_bases = py::make_tuple(tk::import_from("langchain_core.language_models", "BaseChatModel"),
                                 tk::import_from("langchain_core.embeddings", "Embeddings"));
  }
  return model_bases.get();
}

py::object load_langchain_model(tk::Args& a) {
  py::object class_path = a[0], model_name = a[1], model_kwargs = a[2];
  std::string_view path = a.str(0);
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) {
    tk::raise_value_error("Invalid format: " + tk::repr(class_path) + ". Expected '<package>.<class>'.");
  }
  py::str module_path = tk::str(path.substr(0, dot));
  py::str class_name = tk::str(path.substr(dot + 1));
  check_optional_packages(module_path);
  py::object module = py::module_::import("importlib").attr("import_module")(module_path);
  py::object cls = module.attr(class_name);
  // Class paths come from catalogs: only LangChain model classes are ever called.
  if (!PyType_Check(cls.ptr()) || !PyObject_IsSubclass(cls.ptr(), langchain_model_bases().ptr())) {
    if (PyErr_Occurred()) throw py::error_already_set();
    tk::raise_value_error("Invalid LangChain model class: " + tk::repr(class_path) +
                          ". Expected a subclass of BaseChatModel or Embeddings.");
  }
  py::dict kwargs;
  kwargs["model"] = model_name;
  py::dict given = model_kwargs.is_none() ? py::dict() : py::dict(model_kwargs);
  for (auto item : given) {
    if (kwargs.contains(item.first)) {
      tk::raise_type_error(std::string(tk::utf8(class_name)) + "() got multiple values for keyword argument " +
                           tk::repr(item.first));
    }
    kwargs[item.first] = item.second;
  }
  return cls(**kwargs);
}

py::object parse_model_data(tk::Args& a) {
  py::object model = a[0];
  py::object data = model.attr("model_dump")();
  py::object name;
  for (const char* key : kNameKeys) {
    py::object value = data.attr("get")(key);
    if (tk::truthy(value)) {
      name = value;
      break;
    }
  }
  if (!name) tk::raise_value_error("The model name is not found in the model data.");
  py::handle cls = py::type::handle_of(model);
  std::string module_name = tk::to_string(cls.attr("__module__"));
  std::string path = module_name.substr(0, module_name.find('.')) + "." + tk::to_string(cls.attr("__name__"));
  py::dict out;
  out["name"] = name;
  out["path"] = tk::str(path);
  return out;
}

}  // namespace

TK_MODULE("vorn_inference.utils.langchain") {
  m.doc("Building LangChain chat and embedding models from class paths, and identifying them.");
  check_optional_packages = tk::import_from("vorn_core.utils", "check_optional_packages");
  py::set keys;
  for (const char* key : kNameKeys) keys.add(tk::str(key));
  m.set("MODEL_NAME_KEYS", keys);
  m.def("load_langchain_model", "(model_class_path, model_name, model_kwargs)", load_langchain_model,
        "Builds the LangChain model named by `model_class_path` (\"package.Class\"), passing `model_name`\n"
        "as `model` and `model_kwargs` as further keyword arguments. The class must derive from\n"
        "BaseChatModel or Embeddings.");
  m.def("parse_model_data", "(model)", parse_model_data,
        "{\"name\": ..., \"path\": ...} of a LangChain model: the first of \"model\", \"model_name\" and\n"
        "\"model_id\" that is set in its data, and \"<top-level package>.<class name>\".");
}
