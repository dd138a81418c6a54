// vorn_inference.schema.dm_input: decision-model questions and requests.
#include "toolkit/tk.hpp"

namespace {

tk::Keep DMQuestionType;
tk::Keep abc_mapping, abc_sequence;

bool is_mapping(py::handle v) { return tk::isinstance(v, abc_mapping.get()); }

bool is_sequence(py::handle v) { return !PyUnicode_Check(v.ptr()) && tk::isinstance(v, abc_sequence.get()); }

bool type_is(py::handle self, const char* member) {
  int r = PyObject_RichCompareBool(py::reinterpret_borrow<py::object>(self).attr("type").ptr(),
                                   DMQuestionType.attr(member).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object validate_criteria(tk::Args& a) {
  py::object self = a[0];
  py::object criteria = self.attr("criteria");
  if (type_is(self, "NOUL")) {
    if (criteria.is_none()) return self;
    bool ok = is_mapping(criteria);
    if (ok) {
      for (py::handle key : criteria) {
        if (!PyUnicode_Check(key.ptr()) || (tk::utf8(key) != "true" && tk::utf8(key) != "false")) ok = false;
      }
    }
    if (!ok) tk::raise_value_error("Noul criteria keys must be `true` or `false`.");
  } else if (type_is(self, "CHOICE")) {
    if (criteria.is_none() || !is_mapping(criteria) || py::len(criteria) == 0) {
      tk::raise_value_error("Choice questions must have at least one criterion.");
    }
  } else if (type_is(self, "SCORE")) {
    if (criteria.is_none() || !is_sequence(criteria) || py::len(criteria) == 0) {
      tk::raise_value_error("Score questions must have at least one criterion.");
    }
  }
  return self;
}

tk::SyncImpl of_type(const char* member) {
  return [member](tk::Args& a) -> py::object {
    return a[0](py::arg("type") = DMQuestionType.attr(member), py::arg("instructions") = a[1],
                py::arg("criteria") = a[2]);
  };
}

}  // namespace

TK_MODULE("vorn_inference.schema.dm_input") {
  m.doc("Defines the DM input schema.");
  DMQuestionType = tk::import_from("vorn_inference.schema.enums", "DMQuestionType");
  py::object DMValue = tk::import_from("vorn_inference.schema.type_alias", "DMValue");
  py::module_ typing = py::module_::import("typing");
  py::module_ abc = py::module_::import("collections.abc");
  abc_mapping = abc.attr("Mapping");
  abc_sequence = abc.attr("Sequence");
  py::object str = tk::t::str(), any = tk::t::any();
  py::object Mapping = typing.attr("Mapping"), Sequence = typing.attr("Sequence");

  // A state, instructions or a criterion: a text, or a JSON-like mapping or sequence.
  py::object DMContent = m.add("DMContent", tk::t::union_({str, Mapping[py::make_tuple(str, DMValue)], Sequence[DMValue]}));
  py::object strict = tk::kw({{"extra", "forbid"}, {"strict", true}});

  tk::RecordBuilder question(m, "DMQuestion");
  question.doc(
      "A typed decision model question with convenience constructors.\n\n"
      "type: \"noul\" (a binary question), \"choice\" (one label of several) or \"score\" (a place on an\n"
      "    ordered rubric).\n"
      "instructions: what the decision model is asked.\n"
      "criteria: for noul, None or a mapping with the keys \"true\" and/or \"false\"; for choice, a\n"
      "    non-empty mapping of labels to optional descriptions; for score, a non-empty sequence of\n"
      "    rubric entries.");
  question.config(strict);
  question.field("type", DMQuestionType.obj(), tk::field(tk::kw({{"strict", false}})));
  question.field("instructions", DMContent);
  question.field("criteria",
                 tk::t::union_({Mapping[py::make_tuple(str, tk::t::optional(DMContent))], Sequence[DMContent], py::none()}),
                 py::none());
  question.classmethod("noul", "(cls, instructions, criteria=None)", of_type("NOUL"), "A binary question.");
  question.classmethod("choice", "(cls, instructions, criteria)", of_type("CHOICE"),
                       "A question that picks one of the labels of `criteria`.");
  question.classmethod("score", "(cls, instructions, criteria)", of_type("SCORE"),
                       "A question that places the state on the rubric `criteria`.");
  question.model_validator("after", "validate_criteria", "(self)", validate_criteria);
  py::object DMQuestion = m.add("DMQuestion", question.build());

  tk::RecordBuilder input(m, "DMInput");
  input.doc(
      "A validated decision model request and its invocation configuration.\n\n"
      "state: the JSON-compatible state the decision model evaluates.\n"
      "questions: the named questions; each name keys its answer in the output.\n"
      "hyperparameters: provider-specific request parameters.\n"
      "trace_attributes: OpenTelemetry attributes for the invocation span.");
  input.config(strict);
  input.field("state", DMContent);
  input.field("questions", tk::t::dict(str, DMQuestion));
  input.field("hyperparameters", tk::t::optional(tk::t::dict(str, any)), py::none());
  input.field("trace_attributes", tk::t::optional(tk::t::dict(str, any)), py::none());
  m.add("DMInput", input.build());
}
