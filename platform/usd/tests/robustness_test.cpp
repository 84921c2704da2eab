// Damaged input: deterministic mutations of small text, crate and package files must give
// errors or layers, never crashes or runaway allocations.

#include <cstdint>
#include <vector>

#include "platform/usd/assets.hpp"
#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Linear congruential generator with wrapping 64-bit state. The sequence depends only on the seed,
// so a failing iteration repeats on the next run.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the upper 31 bits, because the low bits of a generator modulo a power of two
    // repeat with short periods.
    return state_ >> 33;
  }
  // Gives a value in [0, n). For n = 0 it gives 0 without dividing and without advancing the
  // state.
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }

 private:
  std::uint64_t state_;
};

// Applies one to four edits to a copy, so the base stays intact for the next iteration. The
// generator is taken by reference: each call continues the sequence and yields different damage.
Bytes mutate(const Bytes& in, Lcg& rng) {
  Bytes out = in;
  const int edits = 1 + static_cast<int>(rng.below(4));
  // Truncation at offset 0 empties the buffer; the remaining edits must then stop, since there is
  // no byte left to index.
  for (int e = 0; e < edits && !out.empty(); ++e) {
    const std::size_t at = rng.below(out.size());
    switch (rng.below(6)) {
      case 0:
        out[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        out[at] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2:
        out[at] = rng.below(2) ? 0x00 : 0xff;
        break;
      case 3:
        out.resize(at);
        break;
      case 4: {  // duplicate a chunk
        // Clipped to the bytes from at onwards: with size 100, at 90 and a draw of 40, ten bytes
        // are duplicated.
        const std::size_t len = std::min<std::size_t>(rng.below(64), out.size() - at);
        // Copied out first, because vector::insert must not be given a range inside the vector it
        // grows.
        Bytes chunk(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + len));
        out.insert(out.begin() + static_cast<long>(rng.below(out.size())), chunk.begin(),
                   chunk.end());
        break;
      }
      default: {  // large little-endian integer where counts and offsets live
        // Eight bytes read back as 0x0f0fffffffffffff, huge yet positive as a signed 64-bit
        // number. Near the end of the buffer fewer bytes are written.
        for (int k = 0; k < 8 && at + k < out.size(); ++k) out[at + k] = k < 6 ? 0xff : 0x0f;
        break;
      }
    }
  }
  return out;
}

// Failure is recorded with EXPECT, as ASSERT cannot return from a non-void function. Callers get
// an empty buffer and must check for it.
Bytes package_bytes() {
  auto bytes = read_file(testing::samples_dir() +
                         "/test_assets/USDZ/AnimatedTriangle/AnimatedTriangle.usdz");
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

Bytes crate_bytes() {
  auto pkg = Package::from_bytes(package_bytes());
  EXPECT_TRUE(pkg && !pkg->entries().empty());
  if (!pkg || pkg->entries().empty()) return {};
  auto entry = pkg->read(pkg->entries().front());
  EXPECT_TRUE(entry);
  return entry ? *entry : Bytes{};
}

// Packs many kinds of syntax into one small layer so that single edits reach many parser branches.
// The sublayer w.usda matters only to the composing test, which writes that file.
constexpr const char* kText = R"(#usda 1.0
(
    defaultPrim = "W"
    subLayers = [@./w.usda@ (offset = 1; scale = 2)]
)
def Xform "W" (
    prepend references = </C>
    variants = { string v = "a" }
    prepend variantSets = "v"
)
{
    float3 xformOp:rotateXYZ.timeSamples = { 0: (1, 2, 3), 5: (4, 5, 6) }
    uniform token[] xformOpOrder = ["xformOp:rotateXYZ"]
    rel r = [</W/X>]
    color3f c.connect = </W.d>
    string d = "x" ( customData = { int n = 1 } )
    variantSet "v" = { "a" { double q = 1 } }
    def Mesh "M" { int[] faceVertexCounts = [3] point3f[] points = [(0,0,0)] }
}
class "C" { double q = 2 }
)";

TEST(Robustness, MutatedCrateLayersNeverCrash) {
  const Bytes base = crate_bytes();
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(parse_layer(base, "base.usdc"));
  Lcg rng(1);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    const Bytes b = mutate(base, rng);
    if (parse_layer(b, "m.usdc")) ++parsed;
  }
  // Some damage lands in unused bytes; most is caught.
  EXPECT_GT(parsed, 0);
  // Together the two bounds rule out a parser that refuses everything and one that accepts
  // everything.
  EXPECT_LT(parsed, 4000);
}

TEST(Robustness, MutatedTextLayersNeverCrash) {
  const std::string text = kText;
  const Bytes base(text.begin(), text.end());
  ASSERT_TRUE(parse_layer(base, "base.usda"));
  Lcg rng(2);
  for (int i = 0; i < 4000; ++i) (void)parse_layer(mutate(base, rng), "m.usda");
}

// Damage can surface in the container, in reading an entry or in the layer itself, so each stage
// runs only when the one before it succeeded.
TEST(Robustness, MutatedPackagesNeverCrash) {
  const Bytes base = package_bytes();
  ASSERT_FALSE(base.empty());
  Lcg rng(3);
  for (int i = 0; i < 1500; ++i) {
    auto pkg = Package::from_bytes(mutate(base, rng));
    if (!pkg) continue;
    for (const auto& name : pkg->entries()) {
      auto entry = pkg->read(name);
      if (entry) (void)parse_layer(*entry, "m.usdz[" + name + "]");
    }
  }
}

TEST(Robustness, MutatedScenesComposeOrFail) {
  testing::TempDir dir;
  dir.write("w.usda", "#usda 1.0\nover \"W\" { double q = 3 }\n");
  const std::string text = kText;
  const Bytes base(text.begin(), text.end());
  Lcg rng(4);
  for (int i = 0; i < 300; ++i) {
    // The sublayer is written once; only the root layer is damaged and rewritten for each stage.
    const Bytes b = mutate(base, rng);
    const auto path = dir.write("root.usda", std::string(b.begin(), b.end()));
    auto stage = Stage::open(path, {});
    if (!stage) continue;
    std::vector<std::string> todo{"/"};
    XformCache cache(**stage, 2.0);
    while (!todo.empty()) {
      const Prim* p = (*stage)->prim(todo.back());
      todo.pop_back();
      ASSERT_TRUE(p);
      (void)cache.local_to_world(*p);
      // Time 2.0 falls between the rotation samples at 0 and 5, so an undamaged scene goes through
      // interpolation here.
      for (const char* a : {"q", "c", "xformOp:rotateXYZ"})
        (void)(*stage)->resolve_attribute(*p, a, 2.0);
      for (const auto& c : p->children) todo.push_back(child_spec_path(p->path, c));
    }
  }
}

TEST(Robustness, PackageRelativeAssetsResolveInsideThePackage) {
  AssetStore store({});
  const std::string pkg =
      testing::samples_dir() + "/test_assets/USDZ/InterpolationTest/InterpolationTest.usdz";
  // Resolving the package itself yields its root layer in bracket form, which then serves as the
  // anchor for the relative lookups below.
  auto root = store.resolve(pkg, "");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, normalize_path(pkg) + "[InterpolationTest.imported.usdc]");
  EXPECT_EQ(store.resolve("./0/l.jpg", *root), normalize_path(pkg) + "[0/l.jpg]");
  EXPECT_EQ(store.resolve("0/../0/l.jpg", *root), normalize_path(pkg) + "[0/l.jpg]");
  EXPECT_FALSE(store.resolve("missing.usda", *root));
  EXPECT_EQ(normalize_path("a/./b/../c"), "a/c");
  EXPECT_EQ(normalize_path("/x/../../y"), "/y");
}

}  // namespace
}  // namespace zelvik::usd

namespace zelvik::usd {
namespace {

TEST(Robustness, DeepNamespacesAreRefused) {
  testing::TempDir dir;
  // Each file nests 90 prims and references the next file at the innermost one: composed,
  // the namespace is 360 levels deep although no one file is.
  for (int f = 0; f < 4; ++f) {
    std::string text = "#usda 1.0\n(\n defaultPrim = \"A\"\n)\n";
    for (int i = 0; i < 90; ++i) text += "def \"A\" {\n";
    // N merges with the next file's outermost prim, so each link adds exactly 90 levels: l2 and l3
    // together give 180.
    if (f < 3) text += "def \"N\" ( references = @./l" + std::to_string(f + 1) + ".usda@ ) {}\n";
    for (int i = 0; i < 90; ++i) text += "}\n";
    dir.write("l" + std::to_string(f) + ".usda", text);
  }
  ASSERT_TRUE(testing::open_ok(dir.path("l2.usda")));  // 180 levels
  auto deep = Stage::open(dir.path("l0.usda"), {});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "prims are nested too deeply");
}

}  // namespace
}  // namespace zelvik::usd
