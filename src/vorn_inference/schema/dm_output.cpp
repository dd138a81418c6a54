// vorn_inference.schema.dm_output: typed decision-model answers and the output of one invocation.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_inference.schema.dm_output") {
  m.doc("Defines the DM output schema.");
  py::object DMQuestionType = tk::import_from("vorn_inference.schema.enums", "DMQuestionType");
  py::object DMValue = tk::import_from("vorn_inference.schema.type_alias", "DMValue");
  py::object TokenUsage = tk::import_from("vorn_inference.schema.token_usage", "TokenUsage");
  py::object str = tk::t::str(), any = tk::t::any(), int_ = tk::t::int_();
  py::object dict_type = py::module_::import("builtins").attr("dict");
  py::object strict = tk::kw({{"extra", "forbid"}, {"strict", true}});
  auto empty_dict = [&] { return tk::field(tk::kw({{"default_factory", dict_type}})); };

  // A probability: a float from 0 to 1, both included.
  py::object Probability = m.set("Probability", tk::t::annotated(tk::t::float_(), {tk::field(tk::kw({{"ge", 0}, {"le", 1}}))}));

  auto answer = [&](const char* name, const char* doc, const char* member) {
    auto rec = std::make_unique<tk::RecordBuilder>(m, name);
    rec->doc(doc);
    rec->config(strict);
    py::object value = DMQuestionType.attr(member);
    rec->field("type", tk::t::literal({value}), value);
    return rec;
  };

  auto noul = answer("NoulAnswer", "A binary decision model answer represented as a probability.", "NOUL");
  noul->field("noul", Probability);
  py::object NoulAnswer = m.add("NoulAnswer", noul->build());

  auto choice = answer("ChoiceAnswer", "A labelled-choice decision model answer.", "CHOICE");
  choice->field("choice", str);
  choice->field("confidence", tk::t::optional(Probability), py::none());
  choice->field("probabilities", tk::t::dict(str, Probability), empty_dict());
  py::object ChoiceAnswer = m.add("ChoiceAnswer", choice->build());

  auto score = answer("ScoreAnswer", "An ordered-score decision model answer.", "SCORE");
  score->field("score", tk::t::float_());
  score->field("confidence", tk::t::optional(Probability), py::none());
  score->field("legend", tk::t::dict(int_, DMValue), empty_dict());
  score->field("probabilities", tk::t::dict(int_, Probability), empty_dict());
  py::object ScoreAnswer = m.add("ScoreAnswer", score->build());

  // One answer, validated as the record its "type" names.
  py::object DMAnswer = m.add("DMAnswer", tk::t::annotated(tk::t::union_({NoulAnswer, ChoiceAnswer, ScoreAnswer}),
                                                           {tk::field(tk::kw({{"discriminator", "type"}}))}));

  tk::RecordBuilder output(m, "DMOutput");
  output.doc(
      "Typed output returned by a decision model invocation.\n\n"
      "answers: the typed answers, keyed by question name.\n"
      "token_usage: input and output token usage when the provider reports it.\n"
      "duration: the request duration in seconds when available.\n"
      "metadata: non-sensitive provider response metadata.");
  output.config(strict);
  output.field("answers", tk::t::dict(str, DMAnswer));
  output.field("token_usage", tk::t::optional(TokenUsage), py::none());
  output.field("duration", tk::t::optional(tk::t::float_()), tk::field(tk::kw({{"default", nullptr}, {"ge", 0}})));
  output.field("metadata", tk::t::dict(str, any), empty_dict());
  m.add("DMOutput", output.build());
}
