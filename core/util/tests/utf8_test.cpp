/*
 * Checks the UTF-8 decoder against a table of valid sequences and faults, each run through
 * decoding and whole-string validation, and the valid ones also through an encode that must give
 * the same bytes back. Separate checks cover the empty string and the lossy conversion.
 */
#include "core/util/utf8.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelvik::core {
namespace {

TEST(Utf8, SequencesTheirCodePointsAndFaults) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;
    bool valid;
    char32_t code_point;
  };
  const std::vector<Case> cases = {
      {"ascii", "a", 1, true, U'a'},
      {"two bytes", "\xC3\xA9", 2, true, U'\u00E9'},
      {"C1 control", "\xC2\x85", 2, true, U'\u0085'},
      {"three bytes", "\xE2\x88\x92", 3, true, U'\u2212'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, true, U'\U0001F600'},
      {"overlong two", "\xC0\xAF", 1, false, 0},
      {"overlong three", "\xE0\x80\xAF", 1, false, 0},
      {"surrogate", "\xED\xA0\x80", 1, false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false, 0},
      {"cut short", "\xE2\x88", 2, false, 0},
      {"lone continuation", "\x80", 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence seq = utf8_sequence(c.bytes);
    EXPECT_EQ(seq.length, c.length);
    EXPECT_EQ(seq.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(seq.code_point, c.code_point);
      std::string encoded;
      append_utf8(encoded, c.code_point);
      EXPECT_EQ(encoded, c.bytes);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  // The surrogate bytes give three replacement characters, not one: ED faults after one byte, then
  // A0 and 80 each fault as lone continuations.
  EXPECT_EQ(lossy_utf8("a\xED\xA0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace zelvik::core
