#pragma once
// Reading the editor's own JSON files leniently: a record may be an object with its keys in any
// order or an array of its values in key order; missing values take their defaults. Any value
// of the wrong type makes the whole file unusable.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvik::gui::lenient_json {

// Thrown by the helpers below; the reader of a file catches it and uses nothing of the file.
struct Unusable {};

// The value of `key` in an object record, or the `index`-th value of an array record; null
// when it is missing.
inline const nlohmann::json* member(const nlohmann::json& record, std::size_t index,
                                    const char* key) {
  if (record.is_object()) {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  throw Unusable{};
}

inline std::optional<std::string> optional_text(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw Unusable{};
  return value->get<std::string>();
}

}  // namespace zelvik::gui::lenient_json
