// vorn_inference.schema.token_usage: token counts of model calls, their breakdowns and their sums.
#include <array>

#include "toolkit/tk.hpp"

namespace {

tk::Keep InputTokenDetails, OutputTokenDetails, TokenUsage;

// Interned field names, looked up once.
enum Name {
  kCacheWrite, kCached, kUncached, kThinking, kResponse, kInput, kOutput, kInputDetails, kOutputDetails, kNameCount
};
constexpr std::array<const char*, kNameCount> kNames = {
    "cache_write_tokens", "cached_tokens",       "uncached_tokens",     "thinking_tokens",      "response_tokens",
    "input_tokens",       "output_tokens",       "input_token_details", "output_token_details"};
std::array<tk::Keep, kNameCount> names;

py::handle name(Name n) { return names[n].get(); }

py::object get(py::handle obj, Name n) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), names[n].ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object sub(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// cls(**{name: value, ...}), validated by the record framework.
py::object build(py::handle cls, std::initializer_list<std::pair<Name, py::handle>> fields) {
  py::dict kwargs;
  for (auto& [n, value] : fields) {
    if (PyDict_SetItem(kwargs.ptr(), name(n).ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A field-wise sum of two detail records of one kind: a new record of `cls`.
py::object add_details(py::handle cls, py::handle self, py::handle other, std::initializer_list<Name> fields) {
  py::dict kwargs;
  for (Name n : fields) {
    py::object sum = add(get(self, n), get(other, n));
    if (PyDict_SetItem(kwargs.ptr(), name(n).ptr(), sum.ptr()) < 0) throw py::error_already_set();
  }
  PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object input_details_add(tk::Args& a) {
  return add_details(InputTokenDetails.get(), a[0], a[1], {kCacheWrite, kCached, kUncached});
}

py::object output_details_add(tk::Args& a) {
  return add_details(OutputTokenDetails.get(), a[0], a[1], {kThinking, kResponse});
}

py::object validate_token_details(tk::Args& a) {
  py::object self = a[0];
  py::object input = get(self, kInputDetails);
  if (!input.is_none()) {
    py::object sum = add(add(get(input, kCacheWrite), get(input, kCached)), get(input, kUncached));
    if (!compare(sum, get(self, kInput), Py_EQ)) tk::raise_value_error("Input token details must sum to input tokens.");
  }
  py::object output = get(self, kOutputDetails);
  if (!output.is_none()) {
    py::object sum = add(get(output, kThinking), get(output, kResponse));
    if (!compare(sum, get(self, kOutput), Py_EQ)) {
      tk::raise_value_error("Output token details must sum to output tokens.");
    }
  }
  return self;
}

std::string text(py::handle value) { return tk::to_string(value); }

py::object from_token_details(tk::Args& a) {
  py::object cls = a[0];
  py::object zero = py::int_(0);
  py::object counts[5];
  for (size_t i = 0; i < 5; ++i) counts[i] = a.is_none(i + 1) ? zero : a[i + 1];
  py::object &input = counts[0], &output = counts[1], &cached = counts[2], &cache_write = counts[3],
             &thinking = counts[4];

  // A negative count would otherwise slip past the comparisons below (a negative input total
  // reads as "cached tokens exceed input") or surface as a bound error of a detail record.
  static constexpr const char* kLabels[] = {"Input tokens", "Output tokens", "Cached tokens", "Cache write tokens",
                                            "Thinking tokens"};
  for (size_t i = 0; i < 5; ++i) {
    if (compare(counts[i], zero, Py_LT)) {
      tk::raise_value_error(std::string(kLabels[i]) + " (" + text(counts[i]) + ") cannot be negative.");
    }
  }
  if (compare(add(cached, cache_write), input, Py_GT)) {
    tk::raise_value_error("Cached tokens (" + text(cached) + ") plus cache write tokens (" + text(cache_write) +
                          ") cannot be greater than input tokens (" + text(input) + ").");
  }
  if (compare(thinking, output, Py_GT)) {
    tk::raise_value_error("Thinking tokens (" + text(thinking) + ") cannot be greater than output tokens (" +
                          text(output) + ").");
  }
  py::object uncached = sub(sub(input, cached), cache_write);
  py::object response = sub(output, thinking);
  py::object input_details = build(InputTokenDetails.get(), {{kCached, cached}, {kUncached, uncached}, {kCacheWrite, cache_write}});
  py::object output_details = build(OutputTokenDetails.get(), {{kThinking, thinking}, {kResponse, response}});
  return build(cls, {{kInput, input}, {kOutput, output}, {kInputDetails, input_details}, {kOutputDetails, output_details}});
}

py::object usage_add(tk::Args& a) {
  py::handle self = a[0], other = a[1];
  py::object input = add(get(self, kInput), get(other, kInput));
  py::object output = add(get(self, kOutput), get(other, kOutput));
  // A breakdown survives only when both sides have it: it cannot be inferred from totals.
  py::object mine = get(self, kInputDetails), theirs = get(other, kInputDetails);
  py::object input_details = (mine.is_none() || theirs.is_none()) ? py::object(py::none()) : add(mine, theirs);
  mine = get(self, kOutputDetails);
  theirs = get(other, kOutputDetails);
  py::object output_details = (mine.is_none() || theirs.is_none()) ? py::object(py::none()) : add(mine, theirs);
  return build(TokenUsage.get(),
               {{kInput, input}, {kOutput, output}, {kInputDetails, input_details}, {kOutputDetails, output_details}});
}

py::object usage_repr(tk::Args& a) {
  py::handle self = a[0];
  py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
  std::string out = tk::to_string(cls.attr("__name__")) + "(";
  bool first = true;
  for (py::handle field : cls.attr("model_fields")) {
    if (!first) out += ", ";
    first = false;
    out += std::string(tk::utf8(field)) + "=" + tk::repr(self.attr(field));
  }
  return tk::str(out + ")");
}

py::object count_field(py::handle dflt) { return tk::field(tk::kw({{"default", dflt}, {"ge", 0}})); }

}  // namespace

TK_MODULE("vorn_inference.schema.token_usage") {
  m.doc("Token counts of model calls: totals, their cache and thinking breakdowns, and sums.");
  for (size_t i = 0; i < kNameCount; ++i) {
    names[i] = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(kNames[i]));
  }
  py::object zero = py::int_(0);

  tk::RecordBuilder input(m, "InputTokenDetails");
  input.doc(
      "How the input tokens split: written to the provider's prompt cache, read from it, and\n"
      "neither. Records add field by field with `+`.");
  for (Name n : {kCacheWrite, kCached, kUncached}) input.field(kNames[n], tk::t::int_(), count_field(zero));
  input.method("__add__", "(self, other)", input_details_add, "A new record holding the field-wise sums.");
  InputTokenDetails = m.add("InputTokenDetails", input.build());

  tk::RecordBuilder output(m, "OutputTokenDetails");
  output.doc("How the output tokens split: thinking and response. Records add field by field with `+`.");
  for (Name n : {kThinking, kResponse}) output.field(kNames[n], tk::t::int_(), count_field(zero));
  output.method("__add__", "(self, other)", output_details_add, "A new record holding the field-wise sums.");
  OutputTokenDetails = m.add("OutputTokenDetails", output.build());

  tk::RecordBuilder usage(m, "TokenUsage");
  usage.doc(
      "The tokens one model call, or a sum of calls, consumed.\n\n"
      "input_tokens, output_tokens: the totals.\n"
      "input_token_details, output_token_details: optional breakdowns; when present they must sum\n"
      "    to their totals.\n\n"
      "`a + b` sums the totals and keeps a breakdown only when both sides have it.");
  usage.field("input_tokens", tk::t::int_(), count_field(zero));
  usage.field("output_tokens", tk::t::int_(), count_field(zero));
  usage.field("input_token_details", tk::t::optional(InputTokenDetails.get()), py::none());
  usage.field("output_token_details", tk::t::optional(OutputTokenDetails.get()), py::none());
  usage.model_validator("after", "validate_token_details", "(self)", validate_token_details);
  usage.classmethod(
      "from_token_details",
      "(cls, input_tokens=None, output_tokens=None, cached_tokens=None, cache_write_tokens=None, thinking_tokens=None)",
      from_token_details,
      "A usage with both breakdowns, derived from the totals and the cache-read, cache-write and\n"
      "thinking counts a provider reports (None counts as 0). Raises ValueError for a negative count,\n"
      "for cache counts above the input total, and for a thinking count above the output total.");
  usage.method("__add__", "(self, other)", usage_add,
               "A new TokenUsage of the summed totals; a breakdown is summed when both sides have it and is\n"
               "None otherwise.");
  usage.method("__str__", "(self)", usage_repr);
  usage.method("__repr__", "(self)", usage_repr);
  TokenUsage = m.add("TokenUsage", usage.build());
}
