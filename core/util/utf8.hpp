#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), one sequence at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvik::core {

struct Utf8Sequence {
  std::size_t length = 0;  // bytes taken: the whole sequence, or the bytes up to the fault
  bool valid = false;
  char32_t code_point = 0;  // when valid
};

// The sequence at the start of `s`, which must not be empty.
Utf8Sequence utf8_sequence(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `bytes` as text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// Unicode white space (the White_Space property).
bool is_white_space(char32_t code_point);
// `text` without leading and trailing white space; invalid sequences count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace zelvik::core
