#pragma once
// Appends compact JSON text to a buffer; the building block of the model writers.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvik::core::json {

struct JsonWriteFailure {
  std::string message;
};

class JsonWriter {
 public:
  std::string& text() { return out_; }

  // Object entries: a comma before every entry but the first, then "key":.
  void begin_object() {
    out_.push_back('{');
    first_ = true;
  }
  void key(std::string_view name);
  void end_object() {
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    out_.push_back('[');
    first_ = true;
  }
  void element() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }

  void null() {
    out_.append("null");
    first_ = false;
  }
  void boolean(bool v) {
    out_.append(v ? "true" : "false");
    first_ = false;
  }
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  // Shortest text that reads back to the same value, keeping ".0" on whole numbers. A NaN or
  // infinity cannot be carried by JSON and fails the write, naming `what`.
  void f64(double v, std::string_view what);
  void f32(float v, std::string_view what);
  void string(std::string_view s);

 private:
  std::string out_;
  bool first_ = true;
};

// Shortest round-trip decimal of a finite value, with ".0" kept on whole numbers and exponents
// written with their sign and without leading zeros ("1e+30", "1.5e-9").
std::string format_f64(double v);
std::string format_f32(float v);

}  // namespace zelvik::core::json
