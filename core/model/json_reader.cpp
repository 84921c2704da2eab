#include "core/model/json_cursor.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/util/utf8.hpp"

namespace zelvik::core {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace json {

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned:
      return fmt::format("integer `{}`", u);
    case Kind::Negative:
      return fmt::format("integer `{}`", i);
    case Kind::Float:
      break;
  }
  if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e16) {
    return fmt::format("floating point `{:.1f}`", f);
  }
  return fmt::format("floating point `{}`", f);
}

void JsonCursor::position_of(std::string_view text, std::size_t pos, std::size_t& line,
                             std::size_t& column) {
  if (pos > text.size()) pos = text.size();
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = pos - line_start;
}

JsonError to_json_error(std::string_view text, const JsonFailure& failure) {
  JsonError e;
  e.message = failure.message;
  JsonCursor::position_of(text, failure.pos, e.line, e.column);
  return e;
}

void JsonCursor::fail(std::string message) const {
  throw JsonFailure{std::move(message), pos_};
}

int JsonCursor::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return -1;
}

void JsonCursor::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
  ++pos_;  // the opening bracket
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const Utf8Sequence seq = utf8_sequence(s.substr(i));
  return seq.valid ? seq.length : 0;
}

}  // namespace

std::string JsonCursor::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  while (true) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(text_, pos_);
      if (n == 0) {
        ++pos_;
        fail("invalid unicode code point");
      }
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const auto read_hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            const int d = hex_digit(text_[pos_++]);
            if (d < 0) fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(d);
          }
          return v;
        };
        std::uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          const std::uint32_t lo = read_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

Number JsonCursor::parse_number() {
  const std::size_t start = pos_;
  const auto digit = [&](std::size_t k) {
    return k < text_.size() && text_[k] >= '0' && text_[k] <= '9';
  };
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (!digit(pos_)) {
    if (pos_ < text_.size()) ++pos_;
    fail("invalid number");
  }
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) {
      ++pos_;
      fail("invalid number");
    }
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number n;
  if (!is_float) {
    if (!negative) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) {
        n.kind = Number::Kind::Unsigned;
        n.u = v;
        return n;
      }
    } else {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) {
        n.kind = Number::Kind::Negative;
        n.i = v;
        return n;
      }
    }
  }
  double d = 0.0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    bool tiny = true;
    for (const char* q = first; q < last && *q != 'e' && *q != 'E'; ++q) {
      if (*q >= '1' && *q <= '9') {
        tiny = false;
        break;
      }
    }
    std::size_t epos = std::string_view(first, last - first).find_first_of("eE");
    if (epos != std::string_view::npos && first[epos + 1] == '-') tiny = true;
    if (!tiny) fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || p != last) {
    fail("invalid number");
  }
  n.kind = Number::Kind::Float;
  n.f = d;
  return n;
}

void JsonCursor::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] != c) {
      ++pos_;
      fail("expected ident");
    }
    ++pos_;
  }
}

void JsonCursor::parse_null() {
  ++pos_;
  parse_ident("ull");
}

bool JsonCursor::parse_bool() {
  if (text_[pos_] == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  ++pos_;
  parse_ident("alse");
  return false;
}

void JsonCursor::skip_value() {
  const int c = peek();
  switch (c) {
    case -1:
      fail("EOF while parsing a value");
    case '"':
      parse_string();
      return;
    case 't':
    case 'f':
      parse_bool();
      return;
    case 'n':
      parse_null();
      return;
    case '{': {
      begin_object();
      bool first = true;
      while (next_key(first)) {
        parse_string();
        expect_colon();
        skip_value();
      }
      return;
    }
    case '[': {
      begin_array();
      bool first = true;
      while (next_element(first)) skip_value();
      return;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        parse_number();
        return;
      }
      ++pos_;
      fail("expected value");
  }
}

bool JsonCursor::separator(bool& first, char close, const char* eof_what, const char* expected) {
  int c = peek();
  if (c == -1) fail(fmt::format("EOF while parsing {}", eof_what));
  if (c == close) {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') {
      ++pos_;
      fail(expected);
    }
    ++pos_;
    c = peek();
    if (c == close) {
      ++pos_;
      fail("trailing comma");
    }
    if (c == -1) fail(fmt::format("EOF while parsing {}", eof_what));
  }
  first = false;
  return true;
}

bool JsonCursor::next_key(bool& first) {
  if (!separator(first, '}', "an object", "expected `,` or `}`")) return false;
  if (peek() != '"') {
    ++pos_;
    fail("key must be a string");
  }
  return true;
}

void JsonCursor::expect_colon() {
  const int c = peek();
  if (c == -1) fail("EOF while parsing an object");
  if (c != ':') {
    ++pos_;
    fail("expected `:`");
  }
  ++pos_;
}

bool JsonCursor::next_element(bool& first) {
  if (!separator(first, ']', "a list", "expected `,` or `]`")) return false;
  return true;
}

std::string JsonCursor::describe_unexpected() {
  const int c = peek();
  switch (c) {
    case -1:
      fail("EOF while parsing a value");
    case '"': {
      std::string s = parse_string();
      return fmt::format("string \"{}\"", s);
    }
    case 't':
    case 'f':
      return fmt::format("boolean `{}`", parse_bool() ? "true" : "false");
    case 'n':
      parse_null();
      return "null";
    case '{':
      ++pos_;
      return "map";
    case '[':
      ++pos_;
      return "sequence";
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number().describe();
      ++pos_;
      fail("expected value");
  }
}

void JsonCursor::expect_end() {
  if (peek() != -1) {
    ++pos_;
    fail("trailing characters");
  }
}

}  // namespace json
}  // namespace zelvik::core
