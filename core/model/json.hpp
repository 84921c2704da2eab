#pragma once
// JSON form of the model types.
//
// Reading accepts a record as an object (keys in any order, unknown keys skipped, a repeated key
// fails, missing fields defaulted or failing by the record's table) or as an array of its field
// values in declaration order; enums are externally tagged. Writing emits the compact object
// form with every field present in declaration order.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zelvik::core {

struct JsonError {
  std::string message;
  // 1-based line; column counts the bytes of that line read so far. Zero when unknown.
  std::size_t line = 0;
  std::size_t column = 0;

  // The message followed by " at line L column C" when the position is known.
  std::string to_string() const;
};

// Reads one whole document: white space may follow the value, anything else is "trailing
// characters". Instantiated for every model record and enum.
template <class T>
std::expected<T, JsonError> read_json(std::string_view text);

struct JsonWriteError {
  std::string message;
};

// Writes the compact object form. Fails, instead of writing text the reader would refuse, when
// a float is NaN or infinite.
template <class T>
std::expected<std::string, JsonWriteError> write_json(const T& value);

}  // namespace zelvik::core
