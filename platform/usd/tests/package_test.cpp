// Packages whose zip directory lies about entry sizes are refused from the archive's own size,
// before anything of the announced size is allocated.

#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/usd/assets.hpp"
#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a small valid package with libzip, overwrites one size field in its bytes and checks that
// reading it fails with the expected message. The table cases read each damaged package twice: in
// the test process for the text, then in a child with little address space, where allocating a 2
// GiB announcement cannot succeed. The last test takes a damaged package through a file and
// Stage::open. This root text is exactly 35 bytes, a number the first case's message repeats, so
// editing it means editing that message.
const std::string kRoot = "#usda 1.0\ndef \"A\" { double v = 1 }\n";

std::string packed_text() {
  std::string s = "#usda 1.0\n";
  // 2000 repeats of a 32-byte comment make about 64 KB that deflates very well, so the stored and
  // real sizes lie far apart.
  for (int i = 0; i < 2000; ++i) s += "# the same line again and again\n";
  return s + "def \"P\" {}\n";
}

// A valid package: "root.usda" stored, "packed.usda" deflated.
Bytes make_package(const std::string& path) {
  static const std::string packed = packed_text();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_TRUE(z) << err;
  if (!z) return {};
  auto add = [&](const char* name, const std::string& text, zip_int32_t method) {
    // The final 0 leaves the buffer owned by the caller. libzip reads it only in zip_close, so
    // both texts must outlive that call.
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    const zip_int64_t i = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
    EXPECT_GE(i, 0);
    EXPECT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0), 0);
  };
  add("root.usda", kRoot, ZIP_CM_STORE);
  add("packed.usda", packed, ZIP_CM_DEFLATE);
  EXPECT_EQ(zip_close(z), 0);
  auto bytes = read_file(path);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

// Reads little-endian, as zip stores its numbers. The top byte is widened to unsigned first,
// because shifting a promoted int by 24 could reach the sign bit.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

enum class Field { Size, CompressedSize };

// Rewrites one size of `entry`, in the central directory and in its local header alike.
void patch(Bytes& b, const std::string& entry, Field field, std::uint32_t value) {
  int patched = 0;
  // Steps byte by byte looking for the central directory signature; 46 is the length of that
  // record's fixed part, after which the name begins.
  for (std::size_t at = 0; at + 46 <= b.size(); ++at) {
    if (get32(b, at) != 0x02014b50u) continue;
    const std::size_t name_len = b[at + 28] | (b[at + 29] << 8);
    if (std::string(b.begin() + static_cast<long>(at + 46),
                    b.begin() + static_cast<long>(at + 46 + name_len)) != entry)
      continue;
    // Offset 42 of the central record holds the position of the local header, whose own signature
    // confirms the jump.
    const std::size_t local = get32(b, at + 42);
    ASSERT_EQ(get32(b, local), 0x04034b50u);
    // The local header keeps the same two sizes 2 bytes earlier than the central record: 22
    // against 24 uncompressed, 18 against 20 compressed.
    put32(b, at + (field == Field::Size ? 24 : 20), value);
    put32(b, local + (field == Field::Size ? 22 : 18), value);
    ++patched;
  }
  // Exactly one match proves the damage was applied; a misspelt entry name would otherwise leave
  // the package valid.
  ASSERT_EQ(patched, 1) << entry;
}

struct DamageCase {
  const char* name;
  const char* entry;
  Field field;
  std::uint32_t value;
  const char* error;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// Reads every entry of the package; the first failure's text, or "" when all read.
std::string read_all(const Bytes& bytes) {
  auto pkg = Package::from_bytes(bytes);
  if (!pkg) return pkg.error();
  for (const auto& name : pkg->entries())
    if (auto e = pkg->read(name); !e) return e.error();
  return "";
}

// The address space this process uses now.
std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs the read with 256 MiB of address space to spare: an allocation of the announced size
// fails and ends the child, a refusal exits 0.
[[noreturn]] void read_with_tight_address_space(const Bytes& bytes, const std::string& expected) {
  // The limit counts the whole address space, so current use is added to the 256 MiB. It can't be
  // raised again afterwards, hence a child process.
  const rlim_t limit = address_space_in_use() + (256ull << 20);
  const rlimit r{limit, limit};
  if (::setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(3);
  const std::string error = read_all(bytes);
  // Exit code 1 also covers a read that succeeds, since an empty error doesn't contain the
  // expected text.
  std::_Exit(error.find(expected) != std::string::npos ? 0 : 1);
}

class DamagedPackage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPackage, IsRefusedBeforeAllocating) {
  const auto& c = GetParam();
  testing::TempDir dir;
  Bytes bytes = make_package(dir.path("good.usdz"));
  ASSERT_FALSE(bytes.empty());
  // The undamaged package must read fully first, so that a later error can come only from the
  // patch.
  ASSERT_EQ(read_all(bytes), "");
  patch(bytes, c.entry, c.field, c.value);
  const std::string error = read_all(bytes);
  EXPECT_NE(error.find(c.error), std::string::npos) << error;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  // This style re-executes the test binary for the child, which runs the test again up to the
  // death test instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_with_tight_address_space(bytes, c.error), ::testing::ExitedWithCode(0), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedPackage,
    ::testing::Values(
        DamageCase{
            "stored entry announcing 2 GiB", "root.usda", Field::Size, 0x7ffffff0u,
            "package entry root.usda is damaged: its directory announces 2147483632 bytes for 35 "
            "stored uncompressed"},
        DamageCase{"stored entry announcing 4 GiB", "root.usda", Field::Size, 0xfffffff0u,
                   "package entry root.usda is damaged: its directory announces 4294967280 bytes"},
        DamageCase{"deflated entry beyond any ratio", "packed.usda", Field::Size, 0x7ffffff0u,
                   "package entry packed.usda is damaged: its directory announces 2147483632 "
                   "bytes, more than"},
        DamageCase{"deflated entry longer than announced", "packed.usda", Field::Size, 100,
                   "package entry packed.usda is damaged"},
        DamageCase{"compressed size beyond the archive", "root.usda", Field::CompressedSize,
                   0x7ffffff0u,
                   "package entry root.usda is damaged: its directory announces 2147483632 stored "
                   "bytes in a "
                   "package of"}),
    [](const auto& info) {
      // Test names may not contain spaces, so "stored entry announcing 2 GiB" becomes
      // stored_entry_announcing_2_GiB.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(DamagedPackage, FailsTheStageOpenWithItsReason) {
  testing::TempDir dir;
  Bytes bytes = make_package(dir.path("good.usdz"));
  ASSERT_FALSE(bytes.empty());
  {
    auto stage = testing::open_ok(dir.path("good.usdz"));
    ASSERT_TRUE(stage);
    EXPECT_TRUE(stage->prim("/A"));
  }
  patch(bytes, "root.usda", Field::Size, 0x7ffffff0u);
  const std::string path = dir.path("bad.usdz");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // stage opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto stage = Stage::open(path, {});
  ASSERT_FALSE(stage);
  EXPECT_NE(stage.error().find("root.usda is damaged: its directory announces 2147483632 bytes"),
            std::string::npos)
      << stage.error();
}

}  // namespace
}  // namespace zelvik::usd
