// Reader of the text layer format.

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/usd/layer.hpp"

namespace zelvik::usd {
namespace {

// Turns the text of a #usda layer into a Layer in a single forward pass. parse_usda checks the
// header and runs a Parser, which pulls tokens from a Lexer and descends through layer metadata,
// prims, variant sets and properties, writing specs into the Layer as it goes. Values are first
// read as Node trees, then converted either against a declared type or by their own syntax. A
// syntax error is thrown as ParseError, which ends the parse and discards the partly filled Layer.
// This constant caps the combined nesting of prims, variant sets, dictionaries and values, so deep
// input gives an error instead of exhausting the stack.
constexpr int kMaxDepth = 100;

// End comes first and is the default kind of a Token, so lex() signals the end of input by
// returning a token it has not filled in.
enum class Tok : std::uint8_t { End, Ident, Number, String, Asset, Path, Punct };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, number text, unescaped string, asset or path body; punct char
  // Line on which the token starts, taken after leading space and comments have been skipped.
  std::size_t line = 0;
};

// Syntax tree of one value before it is given its type.
struct Node {
  // None stands for the keyword `None`, which blocks a value or empties a list. Tuple and List
  // differ in their brackets, and their children are in `items`; the other kinds use `text` at
  // most.
  enum Kind : std::uint8_t { Number, String, Asset, Path, Ident, Tuple, List, None } kind;
  std::string text;
  std::vector<Node> items;
};

// Thrown by the fail() of both Lexer and Parser and caught in parse_usda. The message already
// carries its line number.
struct ParseError {
  std::string message;
};

// ASCII letters and underscore. Bytes of multi-byte UTF-8 characters do not qualify, so they can
// appear in strings, asset paths, paths and comments but not in bare names.
bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool ident_char(char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}

// Splits the text on demand with one token of lookahead. It holds a view of the text, which must
// outlive it, but tokens own copies of their text and stay valid after the lexer moves on.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Lexes at most once per token, however often it is called. The reference points at the
  // lookahead buffer, which next() moves from and a later peek() overwrites, so copy what you need
  // before consuming.
  const Token& peek() {
    if (!has_peek_) {
      peeked_ = lex();
      has_peek_ = true;
    }
    return peeked_;
  }
  // Moves the buffered token out. Clearing the flag first makes the next peek() refill the buffer,
  // so its moved-from content is not read. At the end of input this keeps returning End tokens.
  Token next() {
    peek();
    has_peek_ = false;
    return std::move(peeked_);
  }
  std::size_t line() { return peek().line; }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw ParseError{fmt::format("line {}: {}", line_, what)};
  }

  // Newlines are dropped here after being counted, so the grammar does not see them. A `#` comment
  // runs to the end of its line, which also disposes of the `#usda` header without any special
  // case in the parser.
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/')) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated comment");
        for (auto i = pos_; i < end; ++i) line_ += text_[i] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
  }

  std::string lex_string(char quote) {
    // Three quotes in a row open a multi-line string. An empty string `""` followed by anything
    // but a third quote fails this test, advances by one, and then ends at once on its second
    // quote.
    const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      const char c = text_[pos_];
      if (triple) {
        if (text_.substr(pos_, 3) == std::string(3, quote)) {
          pos_ += 3;
          return out;
        }
      } else if (c == quote) {
        ++pos_;
        return out;
      } else if (c == '\n') {
        fail("newline in string");
      }
      // Escapes apply in both string forms and are handled after the closing test, two characters
      // at a time, so `\"` adds a quote without ending the string.
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) fail("unterminated string");
        const char e = text_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case '0':
            out += '\0';
            break;
          // Covers `\"`, `\'` and `\\`. Any other unknown escape loses its backslash too, so `\q`
          // becomes `q`.
          default:
            out += e;
            break;
        }
        continue;
      }
      line_ += c == '\n';
      out += c;
      ++pos_;
    }
  }

  Token lex() {
    skip_space();
    Token t;
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    if (ident_start(c)) {
      const auto start = pos_;
      // A colon joins the name only when a name character follows, so `primvars:st` is one token
      // while a colon before a space is left to be read as punctuation.
      while (pos_ < text_.size() &&
             (ident_char(text_[pos_]) ||
              (text_[pos_] == ':' && pos_ + 1 < text_.size() && ident_char(text_[pos_ + 1]))))
        ++pos_;
      t.kind = Tok::Ident;
      t.text = std::string(text_.substr(start, pos_ - start));
      return t;
    }
    // A dot starts a number only before a digit; otherwise it falls through to punctuation, as in
    // `x.connect`.
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' ||
        (c == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9')) {
      const auto start = pos_;
      ++pos_;
      if ((c == '-' || c == '+') && pos_ < text_.size() && ident_start(text_[pos_])) {
        // -inf, +inf
        while (pos_ < text_.size() && ident_char(text_[pos_])) ++pos_;
      } else {
        // Deliberately loose: `1.2.3` is taken as one Number token here and refused later, because
        // parse_double requires the whole text to be consumed.
        while (pos_ < text_.size()) {
          const char d = text_[pos_];
          if ((d >= '0' && d <= '9') || d == '.') {
            ++pos_;
          } else if (d == 'e' || d == 'E') {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
          } else {
            break;
          }
        }
      }
      t.kind = Tok::Number;
      t.text = std::string(text_.substr(start, pos_ - start));
      return t;
    }
    if (c == '"' || c == '\'') {
      t.kind = Tok::String;
      t.text = lex_string(c);
      return t;
    }
    if (c == '@') {
      t.kind = Tok::Asset;
      // The triple form must be tried first, since the single form would find its closing `@`
      // right after the opening one. Its body is raw text and may contain a single `@`.
      if (text_.substr(pos_, 3) == "@@@") {
        const auto end = text_.find("@@@", pos_ + 3);
        if (end == std::string_view::npos) fail("unterminated asset path");
        t.text = std::string(text_.substr(pos_ + 3, end - pos_ - 3));
        pos_ = end + 3;
      } else {
        const auto end = text_.find('@', pos_ + 1);
        if (end == std::string_view::npos) fail("unterminated asset path");
        t.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
        if (t.text.find('\n') != std::string::npos) fail("newline in asset path");
        pos_ = end + 1;
      }
      return t;
    }
    if (c == '<') {
      const auto end = text_.find('>', pos_ + 1);
      if (end == std::string_view::npos) fail("unterminated path");
      t.kind = Tok::Path;
      t.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
      if (t.text.find('\n') != std::string::npos) fail("newline in path");
      pos_ = end + 1;
      return t;
    }
    // Each punctuation token is one character long, so at_punct, accept and expect must be given
    // single characters.
    if (std::string_view("()[]{}=,;:.&").find(c) != std::string_view::npos) {
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      ++pos_;
      return t;
    }
    fail(fmt::format("unexpected character '{}'", c));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  Token peeked_;
  bool has_peek_ = false;
};

// Gives nothing unless the entire text is a number in range, so `1e999` is refused. The text must
// be null-terminated because the first character is read even when the string is empty, which
// std::string guarantees.
std::optional<double> parse_double(const std::string& s) {
  if (s == "inf" || s == "+inf") return INFINITY;
  if (s == "-inf") return -INFINITY;
  if (s == "nan") return NAN;
  double v = 0;
  const char* b = s.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Tries signed, then unsigned, then floating text. `18446744073709551615` overflows the signed
// attempt, fits the unsigned one and comes back as -1. `1e3` stops both integer attempts at the
// `e` and comes back as 1000 through parse_double, while `1.5` gives nothing.
std::optional<std::int64_t> parse_int(const std::string& s) {
  std::int64_t v = 0;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size()) return v;
  // Large unsigned values keep their bit pattern.
  std::uint64_t u = 0;
  auto [p2, ec2] = std::from_chars(b, s.data() + s.size(), u);
  if (ec2 == std::errc() && p2 == s.data() + s.size()) return static_cast<std::int64_t>(u);
  // Integral values written in floating form ("1.0", "1e3").
  const auto d = parse_double(s);
  // The bound lies a little below 2^63 (about 9.223e18), which keeps the cast to a signed 64-bit
  // integer defined.
  if (d && std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9.2e18)
    return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

// Recursive descent parser with one method per construct. It writes straight into the caller's
// Layer, so after a ParseError that Layer holds whatever was read before the error. Specs are
// looked up by path at the point of writing, mostly after their value has been parsed, rather than
// held across nested parsing.
class Parser {
 public:
  Parser(std::string_view text, Layer& layer) : lex_(text), layer_(layer) {}

  // Layer metadata is recognised only as the first thing after the header. The root spec is
  // created even when the layer has no prims, and is marked as defined.
  void parse_layer() {
    if (at_punct("(")) parse_layer_metadata();
    PrimSpec& root = layer_.prim_for_write("/");
    root.specifier = Specifier::Def;
    while (lex_.peek().kind != Tok::End) parse_root_item();
  }

 private:
  // line() peeks, so the number is that of the next unread token. When the offending token has
  // already been consumed, that may be a later line.
  [[noreturn]] void fail(const std::string& what) {
    throw ParseError{fmt::format("line {}: {}", lex_.line(), what)};
  }
  bool at_punct(std::string_view p) {
    const auto& t = lex_.peek();
    return t.kind == Tok::Punct && t.text == p;
  }
  bool at_ident(std::string_view p) {
    const auto& t = lex_.peek();
    return t.kind == Tok::Ident && t.text == p;
  }
  void expect(std::string_view p) {
    // End tokens have empty text, so without this test the message would read as if an empty token
    // had been found.
    if (lex_.peek().kind == Tok::End) fail("unexpected end of file");
    const Token t = lex_.next();
    if (t.kind != Tok::Punct || t.text != p)
      fail(fmt::format("expected '{}', found '{}'", p, t.text));
  }
  // Consumes the token only on a match, so callers can probe for optional parts and fall through
  // to another rule.
  bool accept(std::string_view p) {
    if (!at_punct(p)) return false;
    lex_.next();
    return true;
  }
  std::string expect_ident() {
    if (lex_.peek().kind == Tok::End) fail("unexpected end of file");
    Token t = lex_.next();
    if (t.kind != Tok::Ident) fail(fmt::format("expected a name, found '{}'", t.text));
    return std::move(t.text);
  }
  std::string expect_string() {
    if (lex_.peek().kind == Tok::End) fail("unexpected end of file");
    Token t = lex_.next();
    if (t.kind != Tok::String) fail(fmt::format("expected a string, found '{}'", t.text));
    return std::move(t.text);
  }
  // Paired with leave() in every method that recurses. A failure in between skips leave(), which
  // does no harm because the exception abandons the whole Parser. With a limit of 100, the
  // hundredth level is accepted and the next one fails.
  void enter() {
    if (++depth_ > kMaxDepth) fail("nesting too deep");
  }
  void leave() { --depth_; }
  // Semicolons are optional, since statements are told apart by their tokens. Commas are not
  // skipped here; the list loops deal with them.
  void skip_separators() {
    while (accept(";")) {
    }
  }

  // ---- generic values ----
  Node parse_node() {
    // Leaves count as a level too, so a number inside two lists uses three levels.
    enter();
    Token t = lex_.next();
    Node n{Node::None, {}, {}};
    switch (t.kind) {
      case Tok::Number:
        n.kind = Node::Number;
        n.text = std::move(t.text);
        break;
      case Tok::String:
        n.kind = Node::String;
        n.text = std::move(t.text);
        break;
      case Tok::Asset:
        n.kind = Node::Asset;
        n.text = std::move(t.text);
        break;
      case Tok::Path:
        n.kind = Node::Path;
        n.text = std::move(t.text);
        break;
      case Tok::Ident:
        // `None`, `inf` and `nan` arrive as plain names and are sorted out here; `-inf` and `+inf`
        // were already lexed as numbers. `true` and `false` stay names until the target type is
        // known.
        if (t.text == "None") {
          n.kind = Node::None;
        } else if (t.text == "inf" || t.text == "nan") {
          n.kind = Node::Number;
          n.text = std::move(t.text);
        } else {
          n.kind = Node::Ident;
          n.text = std::move(t.text);
        }
        break;
      case Tok::Punct:
        if (t.text == "(" || t.text == "[") {
          const std::string close = t.text == "(" ? ")" : "]";
          n.kind = t.text == "(" ? Node::Tuple : Node::List;
          // Testing for the closing bracket before each item allows both an empty sequence and a
          // trailing comma: `[1, 2,]` gives two items. Without a comma, nothing but the closing
          // bracket may follow an item.
          while (!accept(close)) {
            n.items.push_back(parse_node());
            if (!accept(",")) {
              expect(close);
              break;
            }
          }
          break;
        }
        fail(fmt::format("unexpected '{}'", t.text));
      case Tok::End:
        fail("unexpected end of file");
    }
    leave();
    return n;
  }

  // Appends one element to `out`; false when the node does not fit the type.
  static bool scalar_from_node(const Node& n, ValueType type, Value& out) {
    // Components are appended flat, so with three components per element `[(1, 2, 3), (4, 5, 6)]`
    // leaves six reals in order. On failure `out` may already hold part of the element;
    // typed_value throws at that point, so the partial value is never stored.
    const int comps = component_count(type);
    if (type == ValueType::Bool) {
      if (n.kind == Node::Ident && (n.text == "true" || n.text == "false")) {
        out.ints.push_back(n.text == "true");
        return true;
      }
      if (n.kind == Node::Number) {
        const auto i = parse_int(n.text);
        if (!i) return false;
        // Any nonzero integer counts as true and is stored as 1.
        out.ints.push_back(*i != 0);
        return true;
      }
      return false;
    }
    if (is_text(type)) {
      // Assets must be written between `@` signs, and other text types must be quoted. A path may
      // also be written as `<...>`, and its text is stored as written, without anchoring.
      if (type == ValueType::Asset ? n.kind == Node::Asset : n.kind == Node::String) {
        out.texts.push_back(n.text);
        return true;
      }
      if (type == ValueType::Path && n.kind == Node::Path) {
        out.texts.push_back(n.text);
        return true;
      }
      return false;
    }
    // Flatten nested tuples (matrices) into components.
    std::vector<const Node*> leaves;
    // For a scalar the node is its own leaf, so a tuple given for one fails the number test below.
    // Otherwise one inner level of tuples is opened: with four components, `((1, 0), (0, 1))`
    // yields 1, 0, 0, 1. A deeper tuple stays a leaf and is refused.
    if (comps == 1) {
      leaves.push_back(&n);
    } else {
      if (n.kind != Node::Tuple) return false;
      for (const auto& item : n.items) {
        if (item.kind == Node::Tuple) {
          for (const auto& inner : item.items) leaves.push_back(&inner);
        } else {
          leaves.push_back(&item);
        }
      }
    }
    if (static_cast<int>(leaves.size()) != comps) return false;
    for (const Node* leaf : leaves) {
      if (leaf->kind != Node::Number) return false;
      if (is_floating(type)) {
        auto d = parse_double(leaf->text);
        if (!d) return false;
        double v = *d;
        // Values are stored at their declared precision.
        if (type == ValueType::Float || type == ValueType::Float2 || type == ValueType::Float3 ||
            type == ValueType::Float4 || type == ValueType::Quatf || type == ValueType::Half ||
            type == ValueType::Half2 || type == ValueType::Half3 || type == ValueType::Half4 ||
            type == ValueType::Quath)
          v = static_cast<double>(static_cast<float>(v));
        // A `float` written as 0.1 arrives here as about 0.100000001490116, while a `double` keeps
        // its full precision.
        out.reals.push_back(v);
      } else {
        // Integer types accept `1.0` or `1e3` through parse_int but refuse `1.5`.
        auto i = parse_int(leaf->text);
        if (!i) return false;
        out.ints.push_back(*i);
      }
    }
    return true;
  }

  Value typed_value(const Node& n, const TypeName& tn, const std::string& type_text) {
    // Tested before the type, so `None` blocks arrays and scalars alike. Inside a list it fits no
    // element type and is an error.
    if (n.kind == Node::None) return Value::block();
    Value out;
    out.type = tn.type;
    out.array = tn.array;
    if (tn.array) {
      // A single value is not promoted to a one-element array. In the other direction, a list
      // given for a non-array type is refused by scalar_from_node.
      if (n.kind != Node::List) fail(fmt::format("expected a list for {}", type_text));
      for (const auto& item : n.items)
        if (!scalar_from_node(item, tn.type, out))
          fail(fmt::format("bad element for {}", type_text));
      return out;
    }
    if (!scalar_from_node(n, tn.type, out)) fail(fmt::format("bad value for {}", type_text));
    return out;
  }

  // A value whose type the file does not state (metadata).
  static Value untyped_value(const Node& n, ValueType text_type = ValueType::String) {
    // Infers the type from the syntax. `text_type` applies to quoted strings and to lists of text,
    // letting callers store known keys as tokens. There is no error path: a number that cannot be
    // read becomes 0.0.
    switch (n.kind) {
      case Node::None:
        return Value::block();
      case Node::String:
        return Value::of_text(text_type, n.text);
      case Node::Asset:
        return Value::of_text(ValueType::Asset, n.text);
      case Node::Path:
        return Value::of_text(ValueType::Path, n.text);
      case Node::Ident:
        if (n.text == "true" || n.text == "false") return Value::of_bool(n.text == "true");
        return Value::of_text(ValueType::Token, n.text);
      case Node::Number: {
        auto d = parse_double(n.text);
        return Value::of_real(ValueType::Double, d.value_or(0.0));
      }
      case Node::Tuple:
      case Node::List: {
        Value v;
        v.array = n.kind == Node::List;
        // Only all_assets starts false for an empty sequence, so `[]` passes over the asset branch
        // and becomes an empty array of doubles. The tests run in the order assets, numbers, text.
        bool all_numbers = true, all_text = true, all_assets = !n.items.empty();
        for (const auto& i : n.items) {
          all_numbers = all_numbers && i.kind == Node::Number;
          all_text = all_text && (i.kind == Node::String || i.kind == Node::Ident);
          all_assets = all_assets && i.kind == Node::Asset;
        }
        if (all_assets) {
          v.type = ValueType::Asset;
          for (const auto& i : n.items) v.texts.push_back(i.text);
          v.array = true;
        } else if (all_numbers) {
          v.type = ValueType::Double;
          for (const auto& i : n.items) v.reals.push_back(parse_double(i.text).value_or(0.0));
          // Tuples of numbers are stored as arrays as well, since nothing in the file says they
          // form a vector.
          v.array = true;
        } else if (all_text) {
          v.type = text_type;
          for (const auto& i : n.items) v.texts.push_back(i.text);
          v.array = true;
        }
        // A sequence with mixed or nested items matches no branch and comes back without elements.
        return v;
      }
    }
    return {};
  }

  // ---- dictionaries ----
  Dictionary parse_dictionary() {
    // Entries have the form `type key = value`, as in `int[] ids = [1, 2]`.
    enter();
    expect("{");
    Dictionary dict;
    while (!accept("}")) {
      skip_separators();
      // The brace is tested again because a trailing `;` may leave nothing else before it.
      if (accept("}")) break;
      std::string type = expect_ident();
      if (accept("[")) {
        expect("]");
        type += "[]";
      }
      // Keys may be quoted, which allows characters that a bare name cannot hold.
      Token key = lex_.next();
      if (key.kind != Tok::Ident && key.kind != Tok::String) fail("expected a dictionary key");
      expect("=");
      if (type == "dictionary") {
        Value v;
        v.type = ValueType::Dictionary;
        v.dict = std::make_shared<Dictionary>(parse_dictionary());
        dict[key.text] = std::move(v);
      } else {
        // The value is read as a Node before its type matters. A known type name makes a mismatch
        // an error; an unknown one falls back to inference, so unfamiliar types do not reject the
        // layer.
        const auto tn = parse_type_name(type);
        const Node n = parse_node();
        dict[key.text] = tn ? typed_value(n, *tn, type) : untyped_value(n);
      }
      skip_separators();
    }
    leave();
    return dict;
  }

  // ---- composition values ----
  LayerOffset parse_offset_block() {
    // Fields that are not written keep the defaults of LayerOffset.
    LayerOffset off;
    expect("(");
    while (!accept(")")) {
      skip_separators();
      if (accept(")")) break;
      const std::string key = expect_ident();
      expect("=");
      Token num = lex_.next();
      const auto d = num.kind == Tok::Number ? parse_double(num.text) : std::nullopt;
      if (!d) fail("bad layer offset");
      if (key == "offset")
        off.offset = *d;
      else if (key == "scale")
        off.scale = *d;
      else if (key != "customData")
        fail(fmt::format("unknown layer offset field '{}'", key));
      skip_separators();
    }
    return off;
  }

  Reference parse_reference() {
    // Accepts `@file@`, `@file@</Prim>` or `</Prim>`. The last form leaves asset_path empty, and
    // the first leaves prim_path empty. The path is kept as written, unlike inherits, which go
    // through absolute_path.
    Reference r;
    Token t = lex_.next();
    if (t.kind == Tok::Asset) {
      r.asset_path = std::move(t.text);
      if (lex_.peek().kind == Tok::Path) r.prim_path = lex_.next().text;
    } else if (t.kind == Tok::Path) {
      r.prim_path = std::move(t.text);
    } else {
      fail("expected a reference");
    }
    if (at_punct("(")) {
      // Either a layer offset or reference metadata such as customData.
      r.offset = parse_offset_block();
    }
    return r;
  }

  std::vector<Reference> parse_reference_list() {
    std::vector<Reference> out;
    // `None` and `[]` both give an empty list. Assigned without a list mode, that still marks the
    // op explicit, which keeps "no references" distinct from a prim that says nothing about them.
    if (at_ident("None")) {
      lex_.next();
      return out;
    }
    if (accept("[")) {
      while (!accept("]")) {
        out.push_back(parse_reference());
        if (!accept(",")) {
          expect("]");
          break;
        }
      }
      return out;
    }
    out.push_back(parse_reference());
    return out;
  }

  std::vector<std::string> parse_path_list(const std::string& anchor) {
    std::vector<std::string> out;
    const Node n = parse_node();
    auto add = [&](const Node& item) {
      if (item.kind != Node::Path) fail("expected a path");
      // Targets are made absolute while the authoring prim is still known, so later users of the
      // list need no anchor.
      out.push_back(absolute_path(item.text, anchor));
    };
    if (n.kind == Node::None) return out;
    if (n.kind == Node::List) {
      for (const auto& i : n.items) add(i);
    } else {
      add(n);
    }
    return out;
  }

  std::vector<std::string> parse_name_list() {
    std::vector<std::string> out;
    const Node n = parse_node();
    auto add = [&](const Node& item) {
      // Names may be quoted or bare; numbers and paths are errors.
      if (item.kind != Node::String && item.kind != Node::Ident) fail("expected a name");
      out.push_back(item.text);
    };
    if (n.kind == Node::None) return out;
    if (n.kind == Node::List) {
      for (const auto& i : n.items) add(i);
    } else {
      add(n);
    }
    return out;
  }

  // From the anchor `/World/Geom`, `../Mat` becomes `/World/Mat` and `.size` becomes
  // `/World/Geom.size`. Empty and absolute paths are returned unchanged.
  static std::string absolute_path(const std::string& p, const std::string& anchor) {
    if (p.empty() || p[0] == '/') return p;
    // Relative target: resolve against the anchoring prim, honouring "../".
    std::string base = anchor;
    std::string_view rest = p;
    while (rest.starts_with("../")) {
      rest.remove_prefix(3);
      const auto slash = base.rfind('/');
      // Climbing stops at the root, so `../../X` from `/A` gives `/X`.
      base = slash == 0 || slash == std::string::npos ? "/" : base.substr(0, slash);
    }
    if (rest.starts_with("./")) rest.remove_prefix(2);
    if (rest.starts_with(".")) return base + std::string(rest);  // property of the anchor
    // The root already ends in a slash, so joining it the usual way would produce `//Name`.
    return base == "/" ? "/" + std::string(rest) : base + "/" + std::string(rest);
  }

  template <class T>
  static void set_list_op(ListOp<T>& op, const std::string& mode, std::vector<T> items) {
    // An assignment without a mode word is explicit. Every form replaces the list it targets, so
    // the last statement of the same form wins, while different forms can coexist on one op.
    if (mode.empty()) {
      op.is_explicit = true;
      op.explicit_items = std::move(items);
    } else if (mode == "add") {
      op.added = std::move(items);
    } else if (mode == "prepend") {
      op.prepended = std::move(items);
    } else if (mode == "append") {
      op.appended = std::move(items);
    } else if (mode == "delete") {
      op.deleted = std::move(items);
    } else if (mode == "reorder") {
      op.ordered = std::move(items);
    }
  }

  // Must stay in step with set_list_op: a word accepted here but with no branch there would have
  // its items dropped without an error.
  static bool is_list_mode(const std::string& s) {
    return s == "add" || s == "prepend" || s == "append" || s == "delete" || s == "reorder";
  }

  // `{ <source>: <target>, ... }`; paths relative to `anchor` (the prim that authors them).
  void parse_relocates(const std::string& anchor) {
    expect("{");
    while (!accept("}")) {
      Token source = lex_.next();
      if (source.kind != Tok::Path) fail("expected a relocate source path");
      expect(":");
      Token target = lex_.next();
      if (target.kind != Tok::Path) fail("expected a relocate target path");
      // Relocates from prims and from layer metadata share one list on the layer. Anchoring both
      // sides here makes the entries independent of where they were written.
      layer_.relocates.push_back(
          {absolute_path(source.text, anchor), absolute_path(target.text, anchor)});
      if (!accept(",")) {
        expect("}");
        break;
      }
    }
  }

  // ---- layer metadata ----
  void parse_layer_metadata() {
    expect("(");
    while (!accept(")")) {
      skip_separators();
      if (accept(")")) break;
      // A bare string among the metadata is the documentation text and has no key.
      if (lex_.peek().kind == Tok::String) {
        layer_.metadata["doc"] = Value::of_text(ValueType::String, lex_.next().text);
        continue;
      }
      const std::string key = expect_ident();
      expect("=");
      if (key == "subLayers") {
        expect("[");
        while (!accept("]")) {
          Token a = lex_.next();
          if (a.kind != Tok::Asset) fail("expected a sublayer asset path");
          Sublayer s{std::move(a.text), {}};
          if (at_punct("(")) s.offset = parse_offset_block();
          // Order in the file is preserved.
          layer_.sublayers.push_back(std::move(s));
          if (!accept(",")) {
            expect("]");
            break;
          }
        }
      } else if (key == "relocates") {
        // Handled before the dictionary test, because relocates also open with a brace but hold
        // path pairs instead of typed entries.
        parse_relocates("/");
      } else if (key == "customLayerData" || key == "customData" || at_punct("{")) {
        Value v;
        v.type = ValueType::Dictionary;
        v.dict = std::make_shared<Dictionary>(parse_dictionary());
        layer_.metadata[key] = std::move(v);
      } else {
        const Node n = parse_node();
        layer_.metadata[key] = untyped_value(
            n, key == "upAxis" || key == "defaultPrim" ? ValueType::Token : ValueType::String);
      }
      skip_separators();
    }
  }

  // ---- prims ----
  void parse_root_item() {
    // `t` refers to the lookahead buffer, so it is examined before anything is consumed.
    const Token& t = lex_.peek();
    if (t.kind == Tok::Ident && (t.text == "def" || t.text == "over" || t.text == "class")) {
      parse_prim("/");
      return;
    }
    if (t.kind == Tok::Ident && t.text == "reorder") {
      lex_.next();
      const std::string what = expect_ident();
      expect("=");
      auto names = parse_name_list();
      // A reorder of anything else is read to keep the token stream in step, and then dropped.
      if (what == "rootPrims") layer_.prim_for_write("/").name_order = std::move(names);
      return;
    }
    fail(fmt::format("unexpected '{}' at layer level", t.text));
  }

  void parse_prim(const std::string& parent_path) {
    enter();
    const std::string spec_word = expect_ident();
    Specifier spec = spec_word == "def"     ? Specifier::Def
                     : spec_word == "class" ? Specifier::Class
                                            : Specifier::Over;
    std::string type_name;
    // The prim name is always quoted, so a bare word here can only be the type: `def Xform "A"`
    // against `def "A"`.
    if (lex_.peek().kind == Tok::Ident) {
      type_name = lex_.next().text;
      // Dotted schema names are not used by the types we read but are legal.
      while (accept(".")) type_name += "." + expect_ident();
    }
    const std::string name = expect_string();
    // The name becomes part of the spec path, so characters with meaning there, such as `/` or
    // `.`, must be refused.
    if (name.empty() || !ident_start(name[0])) fail(fmt::format("invalid prim name \"{}\"", name));
    for (char c : name)
      if (!ident_char(c)) fail(fmt::format("invalid prim name \"{}\"", name));
    const std::string path = child_spec_path(parent_path, name);
    // The parent is updated before the child spec is requested, so this reference is not used
    // after another lookup that may insert a spec.
    PrimSpec& parent = layer_.prim_for_write(parent_path);
    bool known = false;
    // A prim written twice under one parent is listed once. Both blocks write to the same path:
    // the later one sets the specifier and type again, while its properties and children join
    // those already there.
    for (const auto& c : parent.children) known = known || c == name;
    if (!known) parent.children.push_back(name);
    {
      PrimSpec& prim = layer_.prim_for_write(path);
      prim.specifier = spec;
      prim.type_name = type_name;
    }
    if (at_punct("(")) parse_prim_metadata(path);
    parse_prim_body(path);
    leave();
  }

  void parse_prim_metadata(const std::string& path) {
    // `path` is either a prim or a variant spec, as parse_variant_set calls this too.
    expect("(");
    while (!accept(")")) {
      skip_separators();
      if (accept(")")) break;
      PrimSpec& prim = layer_.prim_for_write(path);
      if (lex_.peek().kind == Tok::String) {
        prim.metadata["doc"] = Value::of_text(ValueType::String, lex_.next().text);
        continue;
      }
      std::string mode;
      std::string key = expect_ident();
      // In `prepend references = ...` the first word is the mode and the second the key. A key
      // outside the list-op branches is stored the same way with or without a mode.
      if (is_list_mode(key)) {
        mode = key;
        key = expect_ident();
      }
      expect("=");
      PrimSpec& p = layer_.prim_for_write(path);
      if (key == "references") {
        set_list_op(p.references, mode, parse_reference_list());
      } else if (key == "payload" || key == "payloads") {
        set_list_op(p.payloads, mode, parse_reference_list());
      } else if (key == "inherits") {
        set_list_op(p.inherits, mode, parse_path_list(path));
      } else if (key == "specializes") {
        set_list_op(p.specializes, mode, parse_path_list(path));
      } else if (key == "apiSchemas") {
        set_list_op(p.api_schemas, mode, parse_name_list());
      } else if (key == "variantSets") {
        // This records only the names of the sets. Their contents come from `variantSet` blocks in
        // the prim body.
        set_list_op(p.variant_set_names, mode, parse_name_list());
      } else if (key == "relocates") {
        parse_relocates(path);
      } else if (key == "variants") {
        // Selections use dictionary syntax, as in `string shape = "round"`, with the set name as
        // key.
        const Dictionary d = parse_dictionary();
        for (const auto& [set, sel] : d) {
          auto text = sel.as_text();
          if (!text) fail("variant selection must be a string");
          layer_.prim_for_write(path).variant_selections.emplace_back(set, *text);
        }
      } else if (at_punct("{")) {
        Value v;
        v.type = ValueType::Dictionary;
        v.dict = std::make_shared<Dictionary>(parse_dictionary());
        layer_.prim_for_write(path).metadata[key] = std::move(v);
      } else {
        const Node n = parse_node();
        layer_.prim_for_write(path).metadata[key] =
            untyped_value(n, key == "kind" ? ValueType::Token : ValueType::String);
      }
      skip_separators();
    }
  }

  void parse_prim_body(const std::string& path) {
    expect("{");
    while (!accept("}")) {
      skip_separators();
      if (accept("}")) break;
      // Stays valid only until a token is consumed, so the branches below test its text first and
      // then leave it alone.
      const Token& t = lex_.peek();
      if (t.kind == Tok::End) fail("unexpected end of file");
      if (t.kind != Tok::Ident) fail(fmt::format("unexpected '{}' in prim body", t.text));
      if (t.text == "def" || t.text == "over" || t.text == "class") {
        parse_prim(path);
      } else if (t.text == "variantSet") {
        parse_variant_set(path);
      } else if (t.text == "reorder") {
        lex_.next();
        // `reorder` has two uses: ordering children or properties by name, or acting as the list
        // mode of a property. The second word decides, and since it has then been consumed it is
        // handed to parse_property as `first`.
        const std::string what = expect_ident();
        if (what == "nameChildren" || what == "properties") {
          expect("=");
          auto names = parse_name_list();
          // An order given for properties is parsed but not stored.
          if (what == "nameChildren") layer_.prim_for_write(path).name_order = std::move(names);
        } else {
          parse_property(path, "reorder", what);
        }
      } else {
        parse_property(path, "", "");
      }
      skip_separators();
    }
  }

  void parse_variant_set(const std::string& path) {
    // Every variant gets its own spec at a path built from prim, set and variant name, so its
    // metadata and body go through the same methods as those of a prim, including nested prims and
    // variant sets.
    enter();
    lex_.next();  // variantSet
    const std::string set = expect_string();
    expect("=");
    expect("{");
    std::vector<std::string> names;
    while (!accept("}")) {
      skip_separators();
      if (accept("}")) break;
      const std::string variant = expect_string();
      names.push_back(variant);
      const std::string vpath = variant_spec_path(path, set, variant);
      layer_.prim_for_write(vpath).specifier = Specifier::Over;
      if (at_punct("(")) parse_prim_metadata(vpath);
      parse_prim_body(vpath);
    }
    // Looked up after the bodies have been parsed, because they may add specs to the layer. A
    // second block for the same set extends the existing entry instead of adding another.
    auto& sets = layer_.prim_for_write(path).variant_sets;
    bool merged = false;
    for (auto& [n, vs] : sets)
      if (n == set) {
        vs.insert(vs.end(), names.begin(), names.end());
        merged = true;
      }
    if (!merged) sets.emplace_back(set, std::move(names));
    leave();
  }

  void parse_property(const std::string& path, std::string mode, std::string first) {
    // Prefix words are expected in a fixed order: list mode, `custom`, variability, then `rel` or
    // a value type, as in `custom uniform token[] tags`. `first` is a word the caller has already
    // consumed, or empty.
    std::string word = first.empty() ? expect_ident() : std::move(first);
    if (mode.empty() && is_list_mode(word)) {
      mode = word;
      word = expect_ident();
    }
    bool custom = false, uniform = false;
    if (word == "custom") {
      custom = true;
      word = expect_ident();
    }
    if (word == "uniform" || word == "varying" || word == "config") {
      // `config` is folded into uniform; `varying` is the default and leaves the flag unset.
      uniform = word != "varying";
      word = expect_ident();
    }
    if (word == "rel") {
      parse_relationship(path, mode, custom, uniform);
      return;
    }
    std::string type = word;
    if (accept("[")) {
      expect("]");
      type += "[]";
    }
    const std::string name = expect_ident();
    std::string suffix;
    // The lexer splits at the dot but not at inner colons, so `inputs:file.connect` gives the name
    // `inputs:file` and the suffix `connect`.
    if (accept(".")) suffix = expect_ident();
    const auto tn = parse_type_name(type);
    // Stricter than parse_dictionary, where an unknown type falls back to inference. Dictionaries
    // are not allowed as attribute values.
    if (!tn || tn->type == ValueType::Dictionary)
      fail(fmt::format("unknown value type '{}'", type));
    // The property is created before any value is looked for, so a bare declaration such as `float
    // x` is recorded too.
    auto& prop = layer_.prim_for_write(path).property_for_write(name);
    prop.type_name = type;
    // Flags accumulate, since one attribute may span several statements: `x`, `x.connect` and
    // `x.timeSamples` all write to the same property, and a later one without `custom` must not
    // clear it.
    prop.custom = prop.custom || custom;
    prop.uniform = prop.uniform || uniform;
    if (suffix.empty()) {
      if (accept("=")) {
        const Node n = parse_node();
        Value v = typed_value(n, *tn, type);
        layer_.prim_for_write(path).property_for_write(name).default_value = std::move(v);
      }
    } else if (suffix == "connect") {
      expect("=");
      auto targets = parse_path_list(path);
      // Connections share the `targets` list op with relationships; is_relationship tells the two
      // apart.
      set_list_op(layer_.prim_for_write(path).property_for_write(name).targets, mode,
                  std::move(targets));
    } else if (suffix == "timeSamples") {
      expect("=");
      parse_time_samples(path, name, *tn, type);
    } else {
      fail(fmt::format("unsupported attribute field '{}'", suffix));
    }
    if (at_punct("(")) parse_property_metadata(path, name);
  }

  void parse_time_samples(const std::string& path, const std::string& name, const TypeName& tn,
                          const std::string& type) {
    expect("{");
    std::vector<TimeSample> samples;
    while (!accept("}")) {
      Token t = lex_.next();
      const auto time = t.kind == Tok::Number ? parse_double(t.text) : std::nullopt;
      // The sort below needs times that can be ordered, and a NaN would break its comparison.
      // Infinite times are refused as well.
      if (!time || !std::isfinite(*time)) fail("bad time sample time");
      expect(":");
      const Node n = parse_node();
      // A sample may be `None`, which typed_value turns into a block at that time.
      samples.push_back({*time, typed_value(n, tn, type)});
      if (!accept(",")) {
        expect("}");
        break;
      }
    }
    // Stability matters: samples with equal times must keep file order for the merge below to let
    // the later one win. `{1: a, 0: b, 1: c}` sorts to b, a, c and is reduced to b at 0 and c at
    // 1.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const TimeSample& a, const TimeSample& b) { return a.time < b.time; });
    // A later sample at the same time replaces the earlier one.
    std::vector<TimeSample> unique;
    for (auto& s : samples) {
      if (!unique.empty() && unique.back().time == s.time)
        unique.back() = std::move(s);
      else
        unique.push_back(std::move(s));
    }
    // Replaces the samples of an earlier statement for the same attribute; the two sets are not
    // merged.
    layer_.prim_for_write(path).property_for_write(name).time_samples = std::move(unique);
  }

  void parse_relationship(const std::string& path, const std::string& mode, bool custom,
                          bool uniform) {
    const std::string name = expect_ident();
    if (accept(".")) {
      const std::string suffix = expect_ident();
      // `.default` is accepted and has no effect of its own.
      if (suffix != "default") fail(fmt::format("unsupported relationship field '{}'", suffix));
    }
    auto& prop = layer_.prim_for_write(path).property_for_write(name);
    // Set even when no targets follow, so a bare `rel name` is still recorded as a relationship.
    prop.is_relationship = true;
    prop.custom = prop.custom || custom;
    prop.uniform = prop.uniform || uniform;
    if (accept("=")) {
      auto targets = parse_path_list(path);
      set_list_op(layer_.prim_for_write(path).property_for_write(name).targets, mode,
                  std::move(targets));
    }
    if (at_punct("(")) parse_property_metadata(path, name);
  }

  void parse_property_metadata(const std::string& path, const std::string& name) {
    expect("(");
    while (!accept(")")) {
      skip_separators();
      if (accept(")")) break;
      if (lex_.peek().kind == Tok::String) {
        layer_.prim_for_write(path).property_for_write(name).metadata["doc"] =
            Value::of_text(ValueType::String, lex_.next().text);
        continue;
      }
      std::string key = expect_ident();
      // The mode word is skipped and the value is stored as a plain one.
      if (is_list_mode(key)) key = expect_ident();
      expect("=");
      Value v;
      if (at_punct("{")) {
        v.type = ValueType::Dictionary;
        v.dict = std::make_shared<Dictionary>(parse_dictionary());
      } else {
        // Quoted values of these keys are stored as tokens; all other quoted values become
        // strings.
        const bool token_key = key == "colorSpace" || key == "interpolation" ||
                               key == "connectability" || key == "renderType";
        v = untyped_value(parse_node(), token_key ? ValueType::Token : ValueType::String);
      }
      layer_.prim_for_write(path).property_for_write(name).metadata[key] = std::move(v);
      skip_separators();
    }
  }

  Lexer lex_;
  // Owned by the caller and must outlive the parser.
  Layer& layer_;
  // Shared by prims, variant sets, dictionaries and values, so their levels add up against
  // kMaxDepth.
  int depth_ = 0;
};

}  // namespace

std::expected<Layer, std::string> parse_usda(std::string_view text, std::string identifier) {
  // The header must be the very first bytes, including the space. What follows on that line is not
  // examined, because the lexer then skips it as a comment.
  if (!text.starts_with("#usda "))
    return std::unexpected("not a usda layer (missing #usda header)");
  Layer layer;
  layer.identifier = std::move(identifier);
  try {
    // The text is passed with its header still in place, so reported line numbers match the file.
    Parser parser(text, layer);
    parser.parse_layer();
  } catch (const ParseError& e) {
    // Only syntax errors become a returned message; other exceptions, such as a failed allocation,
    // pass through to the caller.
    return std::unexpected(e.message);
  }
  return layer;
}

}  // namespace zelvik::usd
