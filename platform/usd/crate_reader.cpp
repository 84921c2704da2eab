// Reader of the binary crate layer format: a bootstrap header, a table of sections (tokens,
// strings, fields, field sets, paths, specs) and values addressed by 64-bit value reps.

#include <lz4.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "platform/usd/layer.hpp"

namespace zelvik::usd {
namespace {

// Turns the bytes of a binary crate file into a Layer. parse_usdc hands the bytes to a
// CrateReader, whose read() checks the version, notes where the sections start and loads the
// tables in order of dependence: paths need tokens, and specs need all the tables. add_spec then
// writes specs into the layer, decoding their fields from 64-bit reps that either hold a small
// value or give a file offset, which a fresh Cursor reads. Failed checks throw CrateError through
// fail(), and parse_usdc turns it into an error string, so a half-filled layer is not returned.
struct CrateError {
  std::string message;
};

// Does not return, so a caller can test, call it and carry on without an else branch. The
// exception is caught in parse_usdc, so code that can reach this must run inside its try block.
[[noreturn]] void fail(std::string message) {
  throw CrateError{std::move(message)};
}

// Limit of 268435456 for counts taken from the file. It stops oversized counts before memory is
// reserved for them and keeps products such as n * 8 far from overflowing 64 bits.
constexpr std::uint64_t kMaxElements = 1ull << 28;

// Bounds-checked little-endian reads over the whole file.
class Cursor {
 public:
  // A position equal to the size is allowed and leaves nothing to read. The class keeps pos_ <=
  // data_.size(); without that, the subtraction in remaining() would wrap around to a huge number.
  Cursor(std::span<const std::uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {
    if (pos > data.size()) fail("offset outside the file");
  }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  void seek(std::uint64_t pos) {
    if (pos > data_.size()) fail("offset outside the file");
    pos_ = static_cast<std::size_t>(pos);
  }
  // Returns a pointer into the file data, not a copy, so it lasts only as long as the bytes behind
  // the span. Comparing n with remaining(), instead of adding it to pos_, keeps a huge n from
  // wrapping past the check.
  const std::uint8_t* take(std::uint64_t n) {
    if (n > remaining()) fail("read past the end of the file");
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += static_cast<std::size_t>(n);
    return p;
  }
  // Copies the bytes as they stand, which gives the right number on a little-endian host. The
  // memcpy is needed because values in the file need not be aligned for T.
  template <class T>
  T read() {
    T v;
    std::memcpy(&v, take(sizeof(T)), sizeof(T));
    return v;
  }
  // An element count whose elements of `size` bytes must still fit in the file.
  std::uint64_t count(std::uint64_t size) {
    const auto n = read<std::uint64_t>();
    // Dividing what is left avoids the overflow that n * size could cause. With 100 bytes left
    // after the count and 12-byte elements, 8 is accepted and 9 fails. The size is a minimum:
    // elements that turn out longer are still checked as they are read.
    if (n > kMaxElements || (size && n > remaining() / size)) fail("element count out of range");
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

// LZ4 block(s) with a leading chunk count.
std::vector<std::uint8_t> fast_decompress(const std::uint8_t* in, std::uint64_t in_size,
                                          std::uint64_t out_size) {
  // At least the chunk count byte must be there, since in[0] is read below. The caller guarantees
  // that in_size bytes are readable, which Cursor::take does for the calls in this reader.
  if (in_size < 1) fail("empty compressed block");
  if (out_size > (1ull << 31)) fail("compressed block too large");
  // LZ4 cannot expand more than 255 times; a looser bound keeps room for callers' estimates.
  if (out_size > in_size * 255 * 16 + 1024) fail("compressed block size out of range");
  // The given size is an upper bound, and the buffer is cut to what was really decompressed before
  // it is returned. A caller that needs an exact size must compare it, as read_fields does.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_size));
  const int chunks = in[0];
  // A chunk count of zero means that all the bytes after it form one LZ4 block, with no size in
  // front.
  if (chunks == 0) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in + 1),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(in_size - 1), static_cast<int>(out.size()));
    if (n < 0) fail("damaged compressed block");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::uint64_t pos = 1, done = 0;
  for (int c = 0; c < chunks; ++c) {
    // Each chunk has a 4-byte size in front. Both the size field and the bytes it announces must
    // lie within the input, and a negative size is refused before it is converted to unsigned.
    if (pos + 4 > in_size) fail("damaged compressed block");
    std::int32_t size;
    std::memcpy(&size, in + pos, 4);
    pos += 4;
    if (size < 0 || pos + static_cast<std::uint64_t>(size) > in_size)
      fail("damaged compressed block");
    // Chunks are written one after the other, so each may use only the room the earlier ones left.
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in + pos),
                                      reinterpret_cast<char*>(out.data() + done), size,
                                      static_cast<int>(out.size() - done));
    if (n < 0) fail("damaged compressed block");
    pos += static_cast<std::uint64_t>(size);
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(static_cast<std::size_t>(done));
  return out;
}

// Integer coding: a common value, two-bit codes, then deltas of 1, 2 or 4 bytes (8-byte
// integers: 2, 4 or 8 bytes) added to the previous value.
template <class Int>
std::vector<Int> decode_integers(const std::vector<std::uint8_t>& buf, std::uint64_t n) {
  using Small = std::conditional_t<sizeof(Int) == 4, std::int8_t, std::int16_t>;
  using Medium = std::conditional_t<sizeof(Int) == 4, std::int16_t, std::int32_t>;
  using Large = std::conditional_t<sizeof(Int) == 4, std::int32_t, std::int64_t>;
  // Two bits per integer, rounded up to whole bytes: 5 integers need (10 + 7) / 8 = 2 bytes.
  const std::uint64_t codes_bytes = (n * 2 + 7) / 8;
  // The common value and the codes must be present in full before they are read; the deltas that
  // follow are checked one at a time, since their length depends on the codes.
  if (buf.size() < sizeof(Large) + codes_bytes) fail("damaged integer block");
  Large common;
  std::memcpy(&common, buf.data(), sizeof(Large));
  const std::uint8_t* codes = buf.data() + sizeof(Large);
  std::size_t pos = sizeof(Large) + static_cast<std::size_t>(codes_bytes);
  std::vector<Int> out(static_cast<std::size_t>(n));
  // The running value starts at 0, so the first delta is the first integer itself. With a common
  // value of 1 and four codes of 0, the result is 1, 2, 3, 4 and no delta bytes are used.
  Large prev = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Codes fill each byte from its low bits up: integer 5 has its code in byte 1, shifted down by
    // 2.
    const int code = (codes[i / 4] >> (2 * (i % 4))) & 3;
    Large delta = common;
    auto get = [&](auto tag) {
      using T = decltype(tag);
      // The tag only selects the type by overload-free deduction; its value is not used. Each read
      // moves pos on by the width just taken, so the deltas must be fetched strictly in index
      // order.
      if (pos + sizeof(T) > buf.size()) fail("damaged integer block");
      T v;
      std::memcpy(&v, buf.data() + pos, sizeof(T));
      pos += sizeof(T);
      return static_cast<Large>(v);
    };
    if (code == 1)
      delta = get(Small{});
    else if (code == 2)
      delta = get(Medium{});
    else if (code == 3)
      delta = get(Large{});
    // Wrapping arithmetic: hostile deltas must not be undefined behaviour.
    using U = std::make_unsigned_t<Large>;
    prev = static_cast<Large>(static_cast<U>(prev) + static_cast<U>(delta));
    // For unsigned results the conversion keeps the bit pattern: a running value of -1 becomes
    // 0xffffffff, the end mark that read_specs looks for in the field sets.
    out[static_cast<std::size_t>(i)] = static_cast<Int>(prev);
  }
  return out;
}

// Reads a 64-bit compressed size and then that many bytes, leaving the cursor just behind them.
// Tables stored back to back can therefore be read by consecutive calls, in file order. The result
// has exactly n elements, so callers may index it up to n unchecked.
template <class Int>
std::vector<Int> read_compressed_ints(Cursor& c, std::uint64_t n) {
  const auto size = c.read<std::uint64_t>();
  const std::uint8_t* data = c.take(size);
  if (n > kMaxElements) fail("element count out of range");
  // Largest possible coded size: the common value, the codes, and a full-width delta for every
  // integer. Ten 32-bit integers give 4 + 3 + 40 = 47 bytes.
  const std::uint64_t max_out = sizeof(Int) + (n * 2 + 7) / 8 + n * sizeof(Int);
  // Ties n to the bytes really present before buffers are sized from it. A compressed size of 4
  // allows 4 * 255 + 64 = 1084 code bytes, enough for 4336 integers.
  if ((n * 2 + 7) / 8 > size * 255 + 64) fail("element count out of range");
  const auto buf = fast_decompress(data, size, max_out);
  return decode_integers<Int>(buf, n);
}

// These numbers are compared with the type byte stored in the file, so the order is part of the
// format: inserting, removing or moving an entry would change the meaning of all that follow.
enum Type : int {
  kInvalid = 0,
  kBool,
  kUChar,
  kInt,
  kUInt,
  kInt64,
  kUInt64,
  kHalf,
  kFloat,
  kDouble,
  kString,
  kToken,
  kAssetPath,
  kMatrix2d,
  kMatrix3d,
  kMatrix4d,
  kQuatd,
  kQuatf,
  kQuath,
  kVec2d,
  kVec2f,
  kVec2h,
  kVec2i,
  kVec3d,
  kVec3f,
  kVec3h,
  kVec3i,
  kVec4d,
  kVec4f,
  kVec4h,
  kVec4i,
  kDictionary,
  kTokenListOp,
  kStringListOp,
  kPathListOp,
  kReferenceListOp,
  kIntListOp,
  kInt64ListOp,
  kUIntListOp,
  kUInt64ListOp,
  kPathVector,
  kTokenVector,
  kSpecifier,
  kPermission,
  kVariability,
  kVariantSelectionMap,
  kTimeSamples,
  kPayload,
  kDoubleVector,
  kLayerOffsetVector,
  kStringVector,
  kValueBlock,
  kValue,
  kUnregisteredValue,
  kUnregisteredValueListOp,
  kPayloadListOp,
  kTimeCode,
};

// One 64-bit word describing a value: three flags at the top, the type in bits 48 to 55, and a
// 48-bit payload that is the value itself, a table index or a file offset, depending on type and
// flags. For example 0x400800003F800000 is inlined, has type 8 (kFloat) and payload 0x3F800000,
// which is 1.0.
struct Rep {
  std::uint64_t bits;
  bool array() const { return bits >> 63; }
  bool inlined() const { return (bits >> 62) & 1; }
  bool compressed() const { return (bits >> 61) & 1; }
  int type() const { return static_cast<int>((bits >> 48) & 0xff); }
  std::uint64_t payload() const { return bits & ((1ull << 48) - 1); }
};

// Describes how a numeric type lies in the file. The floating flag also decides where the decoded
// numbers go: into Value::reals when set, into Value::ints otherwise.
struct ElementInfo {
  ValueType type;
  int components;
  int bytes;  // per component: 2 half, 4 float/int, 8 double
  bool floating;
};

// Returns nothing for types that are not plain numbers, such as list ops or specifiers; value()
// passes that on as a kind it does not keep.
std::optional<ElementInfo> element_info(int t) {
  switch (t) {
    case kBool:
      return ElementInfo{ValueType::Bool, 1, 1, false};
    case kUChar:
      return ElementInfo{ValueType::UChar, 1, 1, false};
    case kInt:
      return ElementInfo{ValueType::Int, 1, 4, false};
    case kUInt:
      return ElementInfo{ValueType::UInt, 1, 4, false};
    case kInt64:
      return ElementInfo{ValueType::Int64, 1, 8, false};
    case kUInt64:
      return ElementInfo{ValueType::UInt64, 1, 8, false};
    case kHalf:
      return ElementInfo{ValueType::Half, 1, 2, true};
    case kFloat:
      return ElementInfo{ValueType::Float, 1, 4, true};
    case kDouble:
      return ElementInfo{ValueType::Double, 1, 8, true};
    case kTimeCode:
      return ElementInfo{ValueType::TimeCode, 1, 8, true};
    case kQuatd:
      return ElementInfo{ValueType::Quatd, 4, 8, true};
    case kQuatf:
      return ElementInfo{ValueType::Quatf, 4, 4, true};
    case kQuath:
      return ElementInfo{ValueType::Quath, 4, 2, true};
    case kVec2d:
      return ElementInfo{ValueType::Double2, 2, 8, true};
    case kVec2f:
      return ElementInfo{ValueType::Float2, 2, 4, true};
    case kVec2h:
      return ElementInfo{ValueType::Half2, 2, 2, true};
    case kVec2i:
      return ElementInfo{ValueType::Int2, 2, 4, false};
    case kVec3d:
      return ElementInfo{ValueType::Double3, 3, 8, true};
    case kVec3f:
      return ElementInfo{ValueType::Float3, 3, 4, true};
    case kVec3h:
      return ElementInfo{ValueType::Half3, 3, 2, true};
    case kVec3i:
      return ElementInfo{ValueType::Int3, 3, 4, false};
    case kVec4d:
      return ElementInfo{ValueType::Double4, 4, 8, true};
    case kVec4f:
      return ElementInfo{ValueType::Float4, 4, 4, true};
    case kVec4h:
      return ElementInfo{ValueType::Half4, 4, 2, true};
    case kVec4i:
      return ElementInfo{ValueType::Int4, 4, 4, false};
    case kMatrix2d:
      return ElementInfo{ValueType::Matrix2d, 4, 8, true};
    case kMatrix3d:
      return ElementInfo{ValueType::Matrix3d, 9, 8, true};
    case kMatrix4d:
      return ElementInfo{ValueType::Matrix4d, 16, 8, true};
    default:
      return std::nullopt;
  }
}

// Expects 2, 4 or 8 for the width; anything but 2 and 4 is read as a double. Halves and floats
// widen to double without loss.
double read_real(const std::uint8_t* p, int bytes) {
  if (bytes == 2) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return half_to_double(h);
  }
  if (bytes == 4) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// The type matters only where the width leaves the meaning open. Four bytes of 0xff give
// 4294967295 for UInt and -1 for other types, and a Bool becomes 0 or 1 whatever nonzero byte is
// stored. Eight bytes keep their bit pattern, so a UInt64 of 2^63 or more is held as a negative
// number.
std::int64_t read_integer(const std::uint8_t* p, int bytes, ValueType t) {
  switch (bytes) {
    case 1:
      return t == ValueType::Bool ? (*p != 0) : *p;
    case 4:
      if (t == ValueType::UInt) {
        std::uint32_t u;
        std::memcpy(&u, p, 4);
        return u;
      } else {
        std::int32_t i;
        std::memcpy(&i, p, 4);
        return i;
      }
    default: {
      std::int64_t i;
      std::memcpy(&i, p, 8);
      return i;
    }
  }
}

// Quaternions are stored imaginary first; values keep the real part first.
void reorder_quat(Value& v) {
  for (std::size_t i = 0; i + 4 <= v.reals.size(); i += 4) {
    // Rotating by three moves the fourth number to the front: x, y, z, w becomes w, x, y, z. Apply
    // it exactly once per value, as a second pass would scramble the order again.
    std::rotate(v.reals.begin() + static_cast<long>(i), v.reals.begin() + static_cast<long>(i) + 3,
                v.reals.begin() + static_cast<long>(i) + 4);
  }
}

// Serves one read of one file: the tables are appended to, not cleared. It owns neither the bytes
// nor the layer, so both must outlive it.
class CrateReader {
 public:
  CrateReader(std::span<const std::uint8_t> data, Layer& layer) : data_(data), layer_(layer) {}

  void read() {
    Cursor c(data_);
    c.take(8);
    const std::uint8_t* version = c.take(8);
    major_ = version[0];
    minor_ = version[1];
    // The minor version is kept because later code depends on it: array counts widen to 64 bits
    // from 7 on, and payload list items carry a layer offset from 8 on.
    if (major_ != 0 || minor_ < 4)
      fail(fmt::format("unsupported crate version {}.{}", major_, minor_));
    const auto toc = c.read<std::uint64_t>();
    Cursor t(data_, 0);
    t.seek(toc);
    // An entry takes 32 bytes: a 16-byte name, the start and the size.
    const auto sections = t.count(32);
    for (std::uint64_t i = 0; i < sections; ++i) {
      const std::uint8_t* name = t.take(16);
      const auto start = t.read<std::uint64_t>();
      const auto size = t.read<std::uint64_t>();
      // A name may fill all 16 bytes without a terminating zero, so its length is bounded here
      // instead of being left to the string constructor.
      std::string n(reinterpret_cast<const char*>(name),
                    strnlen(reinterpret_cast<const char*>(name), 16));
      // The start is checked first, so the subtraction cannot wrap. Only the start is kept; the
      // section readers are bounded by the whole file, not by the section size.
      if (start > data_.size() || size > data_.size() - start)
        fail(fmt::format("section {} outside the file", n));
      sections_[n] = start;
    }
    // Keep this order. The path table looks up its names in the tokens, and read_specs uses
    // strings, fields, field sets and paths while it fills the layer.
    read_tokens();
    read_strings();
    read_fields();
    read_field_sets();
    read_paths();
    read_specs();
  }

 private:
  std::uint64_t section(const char* name) {
    auto it = sections_.find(name);
    if (it == sections_.end()) fail(fmt::format("missing section {}", name));
    return it->second;
  }

  void read_tokens() {
    Cursor c(data_);
    c.seek(section("TOKENS"));
    const auto n = c.read<std::uint64_t>();
    const auto raw_size = c.read<std::uint64_t>();
    const auto comp_size = c.read<std::uint64_t>();
    if (n > kMaxElements) fail("token count out of range");
    // The decompressed block holds the tokens one after another, each ended by a zero byte. The
    // search below starts behind the previous zero, and a token with no zero before the end of the
    // block is an error.
    const auto buf = fast_decompress(c.take(comp_size), comp_size, raw_size);
    std::size_t pos = 0;
    tokens_.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto end = std::find(buf.begin() + static_cast<long>(pos), buf.end(), 0);
      if (end == buf.end()) fail("damaged token table");
      tokens_.emplace_back(buf.begin() + static_cast<long>(pos), end);
      pos = static_cast<std::size_t>(end - buf.begin()) + 1;
    }
  }

  const std::string& token(std::uint64_t i) const {
    if (i >= tokens_.size()) fail("token index out of range");
    return tokens_[static_cast<std::size_t>(i)];
  }
  // Strings are stored as token numbers, so a lookup takes two steps and both are checked.
  // read_strings does not check the numbers, so a bad one is reported only when it is used.
  const std::string& string_at(std::uint64_t i) const {
    if (i >= strings_.size()) fail("string index out of range");
    return token(strings_[static_cast<std::size_t>(i)]);
  }
  // An empty entry is a slot that no node of the path table filled. It cannot be confused with a
  // real path, because even the root is stored as "/".
  const std::string& path_at(std::uint64_t i) const {
    if (i >= paths_.size() || paths_[static_cast<std::size_t>(i)].empty())
      fail("path index out of range");
    return paths_[static_cast<std::size_t>(i)];
  }

  void read_strings() {
    Cursor c(data_);
    c.seek(section("STRINGS"));
    const auto n = c.count(4);
    for (std::uint64_t i = 0; i < n; ++i) strings_.push_back(c.read<std::uint32_t>());
  }

  void read_fields() {
    Cursor c(data_);
    c.seek(section("FIELDS"));
    const auto n = c.read<std::uint64_t>();
    auto names = read_compressed_ints<std::uint32_t>(c, n);
    const auto reps_size = c.read<std::uint64_t>();
    const auto buf = fast_decompress(c.take(reps_size), reps_size, n * 8);
    // Decompression may yield fewer bytes than asked for, and the loop below copies 8 bytes for
    // each of the n fields. The product cannot overflow, since read_compressed_ints has already
    // limited n.
    if (buf.size() != n * 8) fail("damaged field table");
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, buf.data() + i * 8, 8);
      // A field is a token number for the name together with the rep of its value. Neither is
      // looked at until read_specs needs it.
      fields_.push_back({names[static_cast<std::size_t>(i)], Rep{bits}});
    }
  }

  void read_field_sets() {
    Cursor c(data_);
    c.seek(section("FIELDSETS"));
    const auto n = c.read<std::uint64_t>();
    // One flat list of field numbers in which 0xffffffff ends a set. Specs refer to a set by the
    // position of its first entry.
    field_sets_ = read_compressed_ints<std::uint32_t>(c, n);
  }

  void read_paths() {
    Cursor c(data_);
    c.seek(section("PATHS"));
    const auto num_paths = c.read<std::uint64_t>();
    // The slots are allocated at once, so their number is first limited by the file size too.
    if (num_paths > kMaxElements || num_paths > data_.size()) fail("path count out of range");
    paths_.assign(static_cast<std::size_t>(num_paths), std::string());
    // The number of tree nodes is stored separately from the number of slots. The three arrays
    // that follow run in parallel: the slot to fill, the name and the jump of each node.
    const auto n = c.read<std::uint64_t>();
    const auto index = read_compressed_ints<std::uint32_t>(c, n);
    const auto element = read_compressed_ints<std::int32_t>(c, n);
    const auto jumps = read_compressed_ints<std::int32_t>(c, n);
    // Pre-order tree: a jump > 0 gives the sibling's distance, with the child next; 0 means
    // a sibling next and no child; -1 a child next and no sibling; -2 a leaf.
    struct Todo {
      std::size_t at;
      std::string parent;
    };
    // Siblings still to be visited, each with the parent path that applied where it was found. The
    // inner loop follows children directly, so deep trees use this vector and not the call stack.
    std::vector<Todo> todo;
    if (n > 0) todo.push_back({0, ""});
    std::uint64_t visits = 0;
    while (!todo.empty()) {
      Todo job = std::move(todo.back());
      todo.pop_back();
      std::size_t cur = job.at;
      std::string parent = std::move(job.parent);
      while (true) {
        // Counting visits ends the walk when damaged jumps lead back to nodes already seen. A
        // sound table visits each node at most once, so more than n visits cannot be right.
        if (cur >= n || ++visits > n) fail("damaged path table");
        const std::size_t here = cur++;
        std::string path;
        // Only the starting job has an empty parent. Its node becomes the root, and its name entry
        // is not looked at.
        if (parent.empty()) {
          path = "/";
        } else {
          const std::int32_t e = element[here];
          // INT32_MIN has no positive counterpart, so negating it below would overflow. For other
          // values the magnitude is the token number and a minus sign marks a property.
          if (e == INT32_MIN) fail("damaged path table");
          const std::string& name = token(static_cast<std::uint64_t>(e < 0 ? -e : e));
          if (e < 0)
            path = parent + "." + name;
          else if (name.starts_with("{"))
            path = parent + name;
          else
            path = parent == "/" ? "/" + name : parent + "/" + name;
        }
        if (index[here] >= paths_.size()) fail("damaged path table");
        paths_[index[here]] = path;
        // Take four nodes named root, A, B and C with jumps -1, 2, -2 and -2. The root leads to A;
        // A queues node 1 + 2 = 3 under "/" and leads to B; B is a leaf, so C is taken from the
        // queue. The paths are "/", "/A", "/A/B" and "/C".
        const std::int32_t jump = jumps[here];
        const bool child = jump > 0 || jump == -1;
        const bool sibling = jump >= 0;
        if (child) {
          if (sibling) {
            const std::uint64_t s = here + static_cast<std::uint64_t>(jump);
            // The sibling is queued with the old parent, before parent is replaced by this node's
            // path for the child. Its position is checked when the job is taken up.
            todo.push_back({static_cast<std::size_t>(s), parent});
          }
          // With neither a child nor the end of the branch, the loop goes on to the next node
          // under the same parent.
          parent = path;
        } else if (!sibling) {
          break;
        }
      }
    }
  }

  // ---- values ----
  Value inline_value(Rep rep, const ElementInfo& info) {
    Value v;
    v.type = info.type;
    const std::uint64_t p = rep.payload();
    if (info.components == 1) {
      if (info.floating) {
        if (info.bytes == 2) {
          v.reals.push_back(half_to_double(static_cast<std::uint16_t>(p)));
        } else {
          // Inlined doubles are stored as floats.
          float f;
          // The low 32 bits of the payload are the bits of a float, also for double and time code
          // values.
          const std::uint32_t u = static_cast<std::uint32_t>(p);
          std::memcpy(&f, &u, 4);
          v.reals.push_back(f);
        }
      } else if (info.type == ValueType::Bool) {
        v.ints.push_back(p != 0);
      } else if (info.type == ValueType::UChar || info.type == ValueType::UInt ||
                 info.type == ValueType::UInt64) {
        // Unsigned kinds are widened without a sign, the others below with one: a payload of
        // 0xFFFFFFFF gives 4294967295 for UInt64 and -1 for Int64.
        v.ints.push_back(static_cast<std::int64_t>(static_cast<std::uint32_t>(p)));
      } else {
        v.ints.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(p)));
      }
      return v;
    }
    // Vectors inline as signed bytes; matrices inline their diagonal.
    const bool matrix = info.type == ValueType::Matrix2d || info.type == ValueType::Matrix3d ||
                        info.type == ValueType::Matrix4d;
    // A matrix has 4, 9 or 16 components but stores only its 2, 3 or 4 diagonal numbers.
    const int n = matrix ? (info.components == 4   ? 2
                            : info.components == 9 ? 3
                                                   : 4)
                         : info.components;
    std::vector<double> comps;
    // The first component is in the lowest byte. A Vec3f with payload 0x00FF01 is (1, -1, 0), and
    // a Matrix4d with payload 0x01010101 is the identity.
    for (int i = 0; i < n; ++i) comps.push_back(static_cast<std::int8_t>((p >> (8 * i)) & 0xff));
    if (matrix) {
      for (int r = 0; r < n; ++r)
        for (int col = 0; col < n; ++col) v.reals.push_back(r == col ? comps[r] : 0.0);
    } else if (info.floating) {
      v.reals = comps;
    } else {
      for (double d : comps) v.ints.push_back(static_cast<std::int64_t>(d));
    }
    if (info.type == ValueType::Quatd || info.type == ValueType::Quatf ||
        info.type == ValueType::Quath)
      reorder_quat(v);
    return v;
  }

  void read_elements(Cursor& c, const ElementInfo& info, std::uint64_t count, Value& v) {
    const std::uint64_t elem = static_cast<std::uint64_t>(info.components) * info.bytes;
    // Dividing first keeps count * elem from overflowing. It also bounds the memory below by the
    // file size: with 100 bytes left, at most 8 elements of 12 bytes pass.
    if (count > c.remaining() / std::max<std::uint64_t>(elem, 1))
      fail(fmt::format("array outside the file (type {}, count {}, at {})",
                       static_cast<int>(info.type), count, c.pos()));
    const std::uint8_t* p = c.take(count * elem);
    const std::uint64_t total = count * static_cast<std::uint64_t>(info.components);
    if (info.floating) {
      v.reals.resize(static_cast<std::size_t>(total));
      for (std::uint64_t i = 0; i < total; ++i)
        v.reals[i] = read_real(p + i * info.bytes, info.bytes);
    } else {
      v.ints.resize(static_cast<std::size_t>(total));
      for (std::uint64_t i = 0; i < total; ++i)
        v.ints[i] = read_integer(p + i * info.bytes, info.bytes, info.type);
    }
  }

  Value array_value(Rep rep, const ElementInfo& info) {
    Value v;
    v.type = info.type;
    v.array = true;
    // Offset zero stands for an empty array; there is no count to read in that case.
    if (rep.payload() == 0) return v;
    Cursor c(data_);
    c.seek(rep.payload());
    // The width of the count depends on the minor version. Reading the wrong width would shift
    // everything after it.
    const std::uint64_t count = minor_ < 7 ? c.read<std::uint32_t>() : c.read<std::uint64_t>();
    if (count > kMaxElements) fail("array too large");
    // Types with several components are read as plain elements even when the compressed flag is
    // set. Quaternions therefore come through here and are reordered at the end.
    if (!rep.compressed() || info.components != 1) {
      read_elements(c, info, count, v);
    } else if (!info.floating) {
      if (info.bytes == 8) {
        auto ints = read_compressed_ints<std::int64_t>(c, count);
        v.ints.assign(ints.begin(), ints.end());
      } else {
        auto ints = read_compressed_ints<std::int32_t>(c, count);
        for (auto i : ints)
          v.ints.push_back(info.type == ValueType::UInt
                               ? static_cast<std::int64_t>(static_cast<std::uint32_t>(i))
                               : i);
      }
    } else if (count < 16) {
      read_elements(c, info, count, v);
    } else {
      // Compressed real arrays of 16 or more elements begin with a code letter, while shorter ones
      // are plain elements. With 'i' the reals were whole numbers and are coded as integers; with
      // 't' they are indices into a table of distinct values.
      const char code = c.read<char>();
      if (code == 'i') {
        auto ints = read_compressed_ints<std::int32_t>(c, count);
        for (auto i : ints)
          v.reals.push_back(info.bytes == 4 ? static_cast<double>(static_cast<float>(i)) : i);
      } else if (code == 't') {
        const auto lut_size = c.read<std::uint32_t>();
        Value lut;
        // The table is a plain run of the same element type. With a table of 0.5 and 2.0, indices
        // starting 0, 1, 1 give 0.5, 2.0, 2.0. Each index is checked, since nothing in the integer
        // coding limits it to the table.
        read_elements(c, info, lut_size, lut);
        auto idx = read_compressed_ints<std::uint32_t>(c, count);
        for (auto i : idx) {
          if (i >= lut.reals.size()) fail("damaged compressed array");
          v.reals.push_back(lut.reals[i]);
        }
      } else {
        fail("unknown array compression");
      }
    }
    if (info.type == ValueType::Quatd || info.type == ValueType::Quatf ||
        info.type == ValueType::Quath)
      reorder_quat(v);
    return v;
  }

  Value text_value(Rep rep, ValueType type) {
    // String values go through the string table to a token, while tokens and asset paths are token
    // numbers directly. The payload is that number when inlined, otherwise the offset of a 32-bit
    // number.
    auto one = [&](std::uint64_t i) -> const std::string& {
      return type == ValueType::String ? string_at(i) : token(i);
    };
    Value v;
    v.type = type;
    if (!rep.array()) {
      if (rep.inlined()) {
        v.texts.push_back(one(rep.payload()));
      } else {
        Cursor c(data_);
        c.seek(rep.payload());
        v.texts.push_back(one(c.read<std::uint32_t>()));
      }
      return v;
    }
    v.array = true;
    if (rep.payload() == 0) return v;
    Cursor c(data_);
    c.seek(rep.payload());
    const std::uint64_t count = minor_ < 7 ? c.read<std::uint32_t>() : c.read<std::uint64_t>();
    if (count > c.remaining() / 4) fail("array outside the file");
    for (std::uint64_t i = 0; i < count; ++i) v.texts.push_back(one(c.read<std::uint32_t>()));
    return v;
  }

  std::vector<std::uint32_t> index_vector(Cursor& c) {
    const auto n = c.count(4);
    std::vector<std::uint32_t> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(c.read<std::uint32_t>());
    return out;
  }

  Cursor at(Rep rep) {
    Cursor c(data_);
    // Cursor::seek would refuse the same offsets; checking here lets the message name the type of
    // the value.
    if (rep.payload() > data_.size())
      fail(fmt::format("value of type {} outside the file", rep.type()));
    c.seek(rep.payload());
    return c;
  }

 public:
  // A value that attributes or metadata hold; nothing for kinds this reader does not keep.
  std::optional<Value> value(Rep rep, int depth = 0) {
    // Only dictionaries nest, and each level passes depth + 1. The limit ends the recursion when
    // dictionaries refer to one another endlessly or are nested beyond it.
    if (depth > 8) fail("values nested too deeply");
    const int t = rep.type();
    if (t == kValueBlock) return Value::block();
    if (t == kString) return text_value(rep, ValueType::String);
    if (t == kToken) return text_value(rep, ValueType::Token);
    if (t == kAssetPath) return text_value(rep, ValueType::Asset);
    if (t == kTokenVector || t == kStringVector || t == kPathVector) {
      Value v;
      v.type = t == kPathVector    ? ValueType::Path
               : t == kTokenVector ? ValueType::Token
                                   : ValueType::String;
      v.array = true;
      Cursor c = at(rep);
      // Paths, tokens and strings share one layout, a 64-bit count and 32-bit numbers; the type
      // only decides which table they index. Path vectors need the path table to be loaded first.
      for (auto i : index_vector(c))
        v.texts.push_back(t == kPathVector    ? path_at(i)
                          : t == kTokenVector ? token(i)
                                              : string_at(i));
      return v;
    }
    if (t == kDoubleVector) {
      Cursor c = at(rep);
      const auto n = c.count(8);
      Value v;
      v.type = ValueType::Double;
      v.array = true;
      for (std::uint64_t i = 0; i < n; ++i) v.reals.push_back(c.read<double>());
      return v;
    }
    if (t == kDictionary) {
      Value v;
      v.type = ValueType::Dictionary;
      v.dict = std::make_shared<Dictionary>(dictionary(rep, depth));
      return v;
    }
    const auto info = element_info(t);
    // Callers treat nothing in different ways: dictionaries and metadata leave the entry out,
    // whereas time samples and name lists fail.
    if (!info) return std::nullopt;
    if (rep.array()) return array_value(rep, *info);
    if (rep.inlined()) return inline_value(rep, *info);
    Cursor c = at(rep);
    Value v;
    v.type = info->type;
    // A value that is neither an array nor inlined is read as one element at the offset, with the
    // same bounds check as an array.
    read_elements(c, *info, 1, v);
    if (info->type == ValueType::Quatd || info->type == ValueType::Quatf ||
        info->type == ValueType::Quath)
      reorder_quat(v);
    return v;
  }

  Dictionary dictionary(Rep rep, int depth) {
    Dictionary d;
    if (rep.inlined()) return d;  // empty
    Cursor c = at(rep);
    // The smallest entry is a 4-byte key and an 8-byte jump.
    const auto n = c.count(12);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string key = string_at(c.read<std::uint32_t>());
      // Each value is reached through a relative jump to its rep.
      const auto jump = c.read<std::int64_t>();
      // Jumps count from the start of the jump field, and the cursor already stands 8 bytes behind
      // it. For a field at 100 holding 20, the target is 108 + 20 - 8 = 120; the rep fills 120 to
      // 127 and the next key starts at 128.
      const std::int64_t target = static_cast<std::int64_t>(c.pos()) + jump - 8;
      if (target < 0) fail("damaged dictionary");
      // The value's own data precede its rep; the next entry follows the rep.
      if (static_cast<std::uint64_t>(target) < c.pos()) fail("damaged dictionary");
      c.seek(static_cast<std::uint64_t>(target));
      const Rep inner{c.read<std::uint64_t>()};
      // An entry of a kind not kept is dropped, key included, and a repeated key keeps its last
      // value that could be read.
      if (auto v = value(inner, depth + 1)) d[key] = std::move(*v);
    }
    return d;
  }

  std::vector<TimeSample> time_samples(Rep rep) {
    Cursor c = at(rep);
    // Times: a jump to the rep of a double vector; then a jump to the value reps.
    const auto jump1 = c.read<std::int64_t>();
    // Measured from the start of the jump field, as in dictionary(). A field at 200 holding 8 puts
    // the rep of the times at 208, and the second jump follows at 216.
    const std::int64_t times_at = static_cast<std::int64_t>(c.pos()) + jump1 - 8;
    if (times_at < 0) fail("damaged time samples");
    Cursor tc(data_);
    tc.seek(static_cast<std::uint64_t>(times_at));
    const Rep times_rep{tc.read<std::uint64_t>()};
    const auto jump2 = tc.read<std::int64_t>();
    const std::int64_t values_at = static_cast<std::int64_t>(tc.pos()) + jump2 - 8;
    if (values_at < 0) fail("damaged time samples");
    Cursor vc(data_);
    vc.seek(static_cast<std::uint64_t>(values_at));
    const auto n = vc.count(8);
    // value() opens its own cursor for the times, so vc stays at the first value rep.
    auto times = value(times_rep);
    // Times and values are paired by index below, so their numbers must match exactly.
    if (!times || times->type != ValueType::Double || times->reals.size() != n)
      fail("damaged time samples");
    std::vector<TimeSample> out;
    for (std::uint64_t i = 0; i < n; ++i) {
      const Rep r{vc.read<std::uint64_t>()};
      auto v = value(r);
      // Dropping one sample would silently change the animation, so an unreadable value fails the
      // whole file. A value block is readable and is kept as a sample.
      if (!v) fail("unsupported time sample value");
      out.push_back({times->reals[i], std::move(*v)});
    }
    // Leaves the samples in ascending time; samples with equal times keep their file order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.time < b.time; });
    return out;
  }

 private:
  template <class T, class ReadItem>
  ListOp<T> list_op(Rep rep, ReadItem read_item) {
    ListOp<T> op;
    Cursor c = at(rep);
    // One bit per list tells which lists are present, and bit 0 is the explicit flag.
    const auto header = c.read<std::uint8_t>();
    op.is_explicit = header & 1;
    auto items = [&](std::vector<T>& out) {
      const auto n = c.count(4);
      for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_item(c));
    };
    // The lists must be read in this order, which is their order in the file and not that of the
    // bits. A header of 96 (32 + 64) means a prepended list followed by an appended one.
    if (header & 2) items(op.explicit_items);
    if (header & 4) items(op.added);
    if (header & 32) items(op.prepended);
    if (header & 64) items(op.appended);
    if (header & 8) items(op.deleted);
    if (header & 16) items(op.ordered);
    return op;
  }

  ListOp<std::string> path_list_op(Rep rep) {
    return list_op<std::string>(rep, [&](Cursor& c) { return path_at(c.read<std::uint32_t>()); });
  }
  ListOp<std::string> token_list_op(Rep rep, bool strings) {
    return list_op<std::string>(rep, [&](Cursor& c) {
      const auto i = c.read<std::uint32_t>();
      return strings ? string_at(i) : token(i);
    });
  }
  ListOp<Reference> reference_list_op(Rep rep, bool payload) {
    return list_op<Reference>(rep, [&](Cursor& c) {
      Reference r;
      r.asset_path = string_at(c.read<std::uint32_t>());
      const auto p = c.read<std::uint32_t>();
      // An empty prim path is stored as an index to the empty path.
      if (p < paths_.size() && !paths_[p].empty()) r.prim_path = paths_[p];
      // The offset must be consumed exactly when it is present, or the next item would be read
      // from the wrong place. References have it in all accepted versions, payloads from minor
      // version 8 on.
      if (!payload || minor_ >= 8) {
        r.offset.offset = c.read<double>();
        r.offset.scale = c.read<double>();
      }
      if (!payload) {
        const auto n = c.count(12);
        for (std::uint64_t i = 0; i < n; ++i) {  // custom data: skipped
          c.read<std::uint32_t>();
          c.read<std::int64_t>();
        }
      }
      return r;
    });
  }

  void read_specs() {
    Cursor c(data_);
    c.seek(section("SPECS"));
    const auto n = c.read<std::uint64_t>();
    // Three parallel arrays, read in file order: the path, the start of the field set and the kind
    // of each spec.
    const auto path_index = read_compressed_ints<std::uint32_t>(c, n);
    const auto fset_index = read_compressed_ints<std::uint32_t>(c, n);
    const auto spec_type = read_compressed_ints<std::uint32_t>(c, n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string& path = path_at(path_index[i]);
      std::vector<std::pair<std::string, Rep>> fields;
      // With field sets 0, 2, end, 1, end, a start of 0 gives fields 0 and 2, and a start of 3
      // gives field 1. A set that runs to the end of the table without an end mark is an error.
      for (std::uint64_t f = fset_index[i];; ++f) {
        if (f >= field_sets_.size()) fail("field set index out of range");
        const auto fi = field_sets_[f];
        if (fi == 0xffffffffu) break;
        if (fi >= fields_.size()) fail("field index out of range");
        fields.emplace_back(token(fields_[fi].first), fields_[fi].second);
      }
      add_spec(path, spec_type[i], fields);
    }
  }

  void add_spec(const std::string& path, std::uint32_t type,
                const std::vector<std::pair<std::string, Rep>>& fields) {
    // Spec kinds as numbered in the file; a kind not listed here falls through all branches and
    // leaves the layer unchanged.
    enum {
      kAttribute = 1,
      kPrim = 6,
      kPseudoRoot = 7,
      kRelationship = 8,
      kVariant = 10,
      kVariantSet = 11
    };
    if (type == kPseudoRoot) {
      PrimSpec& root = layer_.prim_for_write("/");
      root.specifier = Specifier::Def;
      // Sublayers and their offsets are separate fields that may come in either order, so both are
      // collected first and paired by index after the loop. A sublayer without an offset gets a
      // default one.
      std::vector<std::string> sublayers;
      std::vector<LayerOffset> offsets;
      for (const auto& [name, rep] : fields) {
        if (name == "primChildren") {
          root.children = value_texts(rep);
        } else if (name == "subLayers") {
          sublayers = value_texts(rep);
        } else if (name == "subLayerOffsets") {
          Cursor c = at(rep);
          const auto k = c.count(16);
          for (std::uint64_t i = 0; i < k; ++i) {
            LayerOffset o;
            o.offset = c.read<double>();
            o.scale = c.read<double>();
            offsets.push_back(o);
          }
        } else if (name == "layerRelocates" || name == "relocates") {
          // Only the presence of relocates is recorded, with the path of the spec; the value
          // itself is not decoded.
          layer_.relocates.push_back({"/", "", true});
        } else if (auto v = value(rep)) {
          layer_.metadata[name == "documentation" ? "doc" : name] = std::move(*v);
        }
      }
      for (std::size_t i = 0; i < sublayers.size(); ++i)
        layer_.sublayers.push_back({sublayers[i], i < offsets.size() ? offsets[i] : LayerOffset{}});
      return;
    }
    if (type == kPrim || type == kVariant) {
      PrimSpec& prim = layer_.prim_for_write(path);
      for (const auto& [name, rep] : fields) {
        const int t = rep.type();
        // Specifiers are taken straight from the payload, because value() returns nothing for this
        // type. The tests on the rep type also matter for the list ops below: a field whose type
        // does not match falls to the generic branch at the end.
        if (name == "specifier" && t == kSpecifier) {
          const auto s = rep.payload();
          prim.specifier = s == 0 ? Specifier::Def : s == 2 ? Specifier::Class : Specifier::Over;
        } else if (name == "typeName") {
          if (auto v = value(rep)) prim.type_name = v->as_text().value_or("");
        } else if (name == "primChildren") {
          prim.children = value_texts(rep);
        } else if (name == "properties" || name == "variantSetChildren") {
        } else if (name == "references" && t == kReferenceListOp) {
          prim.references = reference_list_op(rep, false);
        } else if (name == "payload" && t == kPayloadListOp) {
          prim.payloads = reference_list_op(rep, true);
        } else if (name == "payload" && t == kPayload) {
          Cursor c = at(rep);
          Reference r;
          r.asset_path = string_at(c.read<std::uint32_t>());
          const auto p = c.read<std::uint32_t>();
          if (p < paths_.size()) r.prim_path = paths_[p];
          // A single payload is turned into an explicit list of one item, so that prims hold
          // payloads in one form only.
          prim.payloads.is_explicit = true;
          prim.payloads.explicit_items = {r};
        } else if (name == "inherits" && t == kPathListOp) {
          prim.inherits = path_list_op(rep);
        } else if (name == "specializes" && t == kPathListOp) {
          prim.specializes = path_list_op(rep);
        } else if (name == "apiSchemas" && t == kTokenListOp) {
          prim.api_schemas = token_list_op(rep, false);
        } else if (name == "variantSetNames" && t == kStringListOp) {
          prim.variant_set_names = token_list_op(rep, true);
        } else if (name == "variantSelection" && t == kVariantSelectionMap) {
          Cursor c = at(rep);
          const auto k = c.count(8);
          for (std::uint64_t i = 0; i < k; ++i) {
            // Read into locals first: the order in which function arguments are evaluated is not
            // fixed, so two reads inside the call could swap set and selection.
            std::string set = string_at(c.read<std::uint32_t>());
            std::string sel = string_at(c.read<std::uint32_t>());
            prim.variant_selections.emplace_back(std::move(set), std::move(sel));
          }
        } else if (name == "relocates") {
          layer_.relocates.push_back({path, "", true});
        } else if (auto v = value(rep)) {
          prim.metadata[name] = std::move(*v);
        }
      }
      // Register with the parent so that the child order is known even without primChildren.
      return;
    }
    if (type == kVariantSet) {
      // "/prim{set=}" with its variant names.
      const auto brace = path.rfind('{');
      if (brace == std::string::npos) return;
      const std::string prim = path.substr(0, brace);
      // Drops the opening brace and the final "=}". For "/prim{set=}" the length is 11 and the
      // brace is at 5, so 11 - 5 - 3 = 3 characters remain: "set".
      const std::string set = path.substr(brace + 1, path.size() - brace - 3);
      std::vector<std::string> names;
      for (const auto& [name, rep] : fields)
        if (name == "variantChildren") names = value_texts(rep);
      layer_.prim_for_write(prim).variant_sets.emplace_back(set, std::move(names));
      return;
    }
    if (type == kAttribute || type == kRelationship) {
      // The last dot separates the prim from the property: "/Ball.radius" gives "/Ball" and
      // "radius".
      const auto dot = path.rfind('.');
      if (dot == std::string::npos) fail("property spec without a property path");
      PropertySpec& prop =
          layer_.prim_for_write(path.substr(0, dot)).property_for_write(path.substr(dot + 1));
      prop.is_relationship = type == kRelationship;
      for (const auto& [name, rep] : fields) {
        const int t = rep.type();
        if (name == "typeName") {
          if (auto v = value(rep)) prop.type_name = v->as_text().value_or("");
        } else if (name == "default") {
          // A value block is stored like any other value, while a kind that value() does not keep
          // leaves the default unset.
          if (auto v = value(rep)) prop.default_value = std::move(*v);
        } else if (name == "timeSamples" && t == kTimeSamples) {
          prop.time_samples = time_samples(rep);
        } else if (name == "custom" && t == kBool) {
          prop.custom = rep.payload() != 0;
        } else if (name == "variability" && t == kVariability) {
          // As with specifiers, value() has no result for this type, so the payload is read
          // directly; 1 means uniform.
          prop.uniform = rep.payload() == 1;
        } else if ((name == "connectionPaths" || name == "targetPaths") && t == kPathListOp) {
          prop.targets = path_list_op(rep);
        } else if (auto v = value(rep)) {
          prop.metadata[name] = std::move(*v);
        }
      }
    }
  }

  std::vector<std::string> value_texts(Rep rep) {
    auto v = value(rep);
    // Unlike plain metadata, a missing or non-text value is an error here, since child names and
    // sublayers shape the scene.
    if (!v || !is_text(v->type)) fail("expected a list of names");
    return v->texts;
  }

  // A view only; the caller of parse_usdc keeps the bytes alive during the call.
  std::span<const std::uint8_t> data_;
  Layer& layer_;
  int major_ = 0;
  int minor_ = 0;
  std::map<std::string, std::uint64_t> sections_;
  std::vector<std::string> tokens_;
  std::vector<std::uint32_t> strings_;
  std::vector<std::pair<std::uint32_t, Rep>> fields_;
  std::vector<std::uint32_t> field_sets_;
  std::vector<std::string> paths_;
};

}  // namespace

std::expected<Layer, std::string> parse_usdc(std::span<const std::uint8_t> bytes,
                                             std::string identifier) {
  Layer layer;
  layer.identifier = std::move(identifier);
  if (bytes.size() < 88) return std::unexpected("crate file too short");
  // Sizes taken from the file drive allocations, so running out of memory or exceeding a
  // container's maximum size is reported like damage and does not escape to the caller.
  try {
    CrateReader reader(bytes, layer);
    reader.read();
  } catch (const CrateError& e) {
    return std::unexpected(e.message);
  } catch (const std::bad_alloc&) {
    return std::unexpected("crate file needs too much memory");
  } catch (const std::length_error&) {
    return std::unexpected("crate file needs too much memory");
  }
  // Makes sure the root exists and is defined even when the file has no pseudo-root spec.
  layer.prim_for_write("/").specifier = Specifier::Def;
  return layer;
}

}  // namespace zelvik::usd
