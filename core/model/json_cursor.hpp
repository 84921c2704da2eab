#pragma once
// A pull reader over JSON text, used by the model readers.
//
// The model's rules (repeated keys fail, errors carry line and column, records read in one pass)
// need positions and key order that a DOM does not keep, so the readers walk the text directly.
// Failures are thrown as JsonFailure inside the reader and turned into a JsonError value at the
// reading entry points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/json.hpp"

namespace zelvik::core::json {

struct JsonFailure {
  std::string message;
  std::size_t pos;  // bytes consumed when the failure was found
};

struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0.0;       // Float (also integers beyond the 64-bit range)

  // The value as serde-style text for error messages, e.g. "integer `5`".
  std::string describe() const;
};

// Nesting deeper than this fails instead of exhausting the stack.
inline constexpr int kMaxDepth = 128;

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  [[noreturn]] void fail(std::string message) const;

  // Skips white space and returns the next byte, or -1 at the end of the text.
  int peek();
  void bump() { ++pos_; }

  std::string parse_string();               // at '"'
  Number parse_number();                    // at '-' or a digit
  void parse_ident(std::string_view rest);  // the rest of true/false/null after its first byte
  void parse_null();
  bool parse_bool();

  // Reads past one well-formed value of any kind.
  void skip_value();

  // Object and array iteration. `begin_*` consumes the opening bracket (and counts depth);
  // `next_*` returns whether another member follows, consuming the separating comma; after the
  // last member it consumes the closing bracket.
  void begin_object() { enter(); }
  bool next_key(bool& first);  // positions the cursor at the key's opening quote
  void expect_colon();
  void begin_array() { enter(); }
  bool next_element(bool& first);

  // Describes the value at the cursor for an invalid-type error ("string \"x\"", "map", ...),
  // consuming scalar tokens so the error points past them.
  std::string describe_unexpected();

  // Whole document: only white space may follow.
  void expect_end();

  static void position_of(std::string_view text, std::size_t pos, std::size_t& line,
                          std::size_t& column);

 private:
  void enter();
  void leave() { --depth_; }
  bool separator(bool& first, char close, const char* eof_what, const char* expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Converts a failure into the error value, with line and column.
JsonError to_json_error(std::string_view text, const JsonFailure& failure);

}  // namespace zelvik::core::json
