#pragma once
// Broken internal invariants. Invalid user input is caught once, by validation, and returned as a
// value; anything that goes wrong after that is a bug and stops the program with a fixed text.
// Program top levels catch FatalError, print its text and exit with status 1.

#include <stdexcept>
#include <string>

namespace zelvik::core {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fatal(const std::string& message) {
  throw FatalError(message);
}

}  // namespace zelvik::core
