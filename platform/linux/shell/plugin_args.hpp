#pragma once
// Reading the arguments of a plugin call: a missing key or a value of another type reads
// as false or empty, which the plugins treat as their defaults.

#include <nlohmann/json.hpp>
#include <string>

namespace tarno::shell {

using Json = nlohmann::json;

inline bool get_bool(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

inline std::string get_string(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tarno::shell
