#pragma once
// Reading the book services' JSON answers: a field of the wrong type fails as the JSON reader itself
// would ("type must be ..."), so both services report such answers with the reader's own text.

#include <string>

#include <nlohmann/json.hpp>

namespace varbo::json_fields {

[[noreturn]] inline void wrongType(const nlohmann::json& value, const char* expected) {
  std::string what = std::string("type must be ") + expected + ", but is " + value.type_name();
  throw nlohmann::json::type_error::create(302, what, &value);
}

// The member `key` of `object`, or nullptr when it is absent or null.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace varbo::json_fields
