// What the extraction-strategy units share: table builders, attribute reads that treat a
// missing attribute as nothing, and the compiled message patterns.
//
// Implemented in extractor_strategy.cpp (the OpenRouter helper in openrouter_strategy.cpp); every function imports what it needs, so any unit
// may call them while it loads.
#pragma once

#include "toolkit/py.hpp"

#include <initializer_list>
#include <string_view>

namespace vi::strategy {

namespace py = pybind11;

inline constexpr const char* kBaseUnit = "vorn_inference.exceptions.extractor_strategy.extractor_strategy";
inline constexpr const char* kOpenAIUnit = "vorn_inference.exceptions.extractor_strategy.openai_strategy";
inline constexpr const char* kOpenRouterUnit = "vorn_inference.exceptions.extractor_strategy.openrouter_strategy";
inline constexpr const char* kCommonUnit = "vorn_inference.exceptions.extractor_strategy.common_strategy";

// `BaseExtractionStrategy`.
py::object base_strategy();
// An invoker error class (or factory) of vorn_inference.exceptions.exceptions by name:
// "ProviderAuthError", or "ProviderAuthError.no_organization".
py::object error_class(std::string_view name);

struct Row {
  const char* key;
  const char* error;  // as for error_class()
};
// Text key to invoker error class, in the given order.
py::dict text_table(std::initializer_list<Row> rows);

struct StatusRow {
  int status;
  const char* error;
};
// HTTP status to invoker error class; keys are http.HTTPStatus members (529 is
// ExtendedHTTPStatus.SERVICE_OVERLOADED), which compare and hash as their integers.
py::dict status_table(std::initializer_list<StatusRow> rows);
py::object status_key(int status);

// A new table with the rows of `table` in their order.
py::dict copy_table(py::handle table);
// A new table: the rows of `first` in their order, a key that `second` also holds taking
// its value in place, then the new keys of `second` in its order.
py::dict merged_tables(py::handle first, py::handle second);

// The attribute `name` of `obj`, or a null object when `obj` has no such attribute.
// Any other failure of the read is raised.
py::object attr_or_null(py::handle obj, const char* name);
// The attribute, or None when absent.
py::object attr_or_none(py::handle obj, const char* name);
// isinstance(obj, collections.abc.Mapping)
bool is_mapping(py::handle obj);
// mapping.get(key), None when absent.
py::object mapping_get(py::handle mapping, const char* key);

// How much of a message the patterns examine: its first kMessageMatchLimit characters. The
// stored patterns backtrack in time quadratic in the length of a line, so a provider error that
// echoes a long request would otherwise hold the event loop for seconds; the phrases they look
// for stand at the start of a provider's message.
inline constexpr Py_ssize_t kMessageMatchLimit = 4096;
py::object message_for_matching(py::handle message);

// Whether the message pattern matches `text` from its start (Python's re, IGNORECASE
// only). Each pattern is compiled once; a pattern that does not compile, or a text that
// is not a str, raises.
bool pattern_matches(py::handle pattern, py::handle text);

// The limit source that an OpenRouter error body names (openrouter_strategy.cpp).
py::object openrouter_limit_source(py::handle body);

}  // namespace vi::strategy
