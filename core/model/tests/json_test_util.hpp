#pragma once

#include <string>
#include <string_view>

#include "core/model/json.hpp"

namespace zelvik::core::testing {

// The error text a read fails with (with its position), or "<no error>".
template <class T>
std::string json_error_of(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<no error>") : r.error().to_string();
}

// The message alone, without the position.
template <class T>
std::string json_message_of(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("<no error>") : r.error().message;
}

}  // namespace zelvik::core::testing
