// Builds the classes of model-name constants (one class per provider module).
#pragma once

#include <initializer_list>
#include <string_view>

#include "toolkit/module.hpp"

namespace vorn::model_names {

struct Name {
  const char* constant;
  const char* value;
  // 0: a plain constant; 's': superseded by `detail`; 'r': retired on `detail` ("YYYY-MM-DD").
  char kind = 0;
  const char* detail = nullptr;
};

// Defines and exports the class `class_name` of `m`, its constants in the order given.
void define(tk::Module& m, std::string_view class_name, std::string_view doc, std::initializer_list<Name> names);

}  // namespace vorn::model_names
