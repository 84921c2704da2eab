#include "core/model/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace zelvik::core::json {

namespace {

// to_chars writes exponents with at least two digits ("1e-07"); drop the padding and make
// sure a plain whole number keeps a fractional digit.
std::string tidy_number(const char* first, const char* last) {
  std::string s(first, last);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s.append(".0");
    return s;
  }
  std::size_t digits = e + 1;
  if (digits < s.size() && (s[digits] == '+' || s[digits] == '-')) ++digits;
  std::size_t nz = digits;
  while (nz + 1 < s.size() && s[nz] == '0') ++nz;
  s.erase(digits, nz - digits);
  return s;
}

}  // namespace

std::string format_f64(double v) {
  char buf[64];
  char* const p = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return tidy_number(buf, p);
}

std::string format_f32(float v) {
  char buf[64];
  char* const p = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return tidy_number(buf, p);
}

void JsonWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  string(name);
  out_.push_back(':');
  first_ = true;  // the value that follows opens no entry of its own
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  char buf[24];
  char* const p = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, p);
  first_ = false;
}

void JsonWriter::signed_integer(std::int64_t v) {
  char buf[24];
  char* const p = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, p);
  first_ = false;
}

namespace {

template <class F>
void check_finite(F v, std::string_view what) {
  if (!std::isfinite(v)) {
    throw JsonWriteFailure{fmt::format(
        "cannot write `{}`: {} is not a finite number and JSON cannot hold it", what, v)};
  }
}

}  // namespace

void JsonWriter::f64(double v, std::string_view what) {
  check_finite(v, what);
  out_.append(format_f64(v));
  first_ = false;
}

void JsonWriter::f32(float v, std::string_view what) {
  check_finite(v, what);
  out_.append(format_f32(v));
  first_ = false;
}

void JsonWriter::string(std::string_view s) {
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case 0x08:
        esc = "\\b";
        break;
      case 0x09:
        esc = "\\t";
        break;
      case 0x0A:
        esc = "\\n";
        break;
      case 0x0C:
        esc = "\\f";
        break;
      case 0x0D:
        esc = "\\r";
        break;
      default:
        break;
    }
    if (!esc && c >= 0x20) continue;
    out_.append(s.substr(run, i - run));
    if (esc) {
      out_.append(esc);
    } else {
      out_.append(fmt::format("\\u{:04x}", c));
    }
    run = i + 1;
  }
  out_.append(s.substr(run));
  out_.push_back('"');
  first_ = false;
}

}  // namespace zelvik::core::json
