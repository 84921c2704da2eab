// Damaged input never crashes the preset readers, never reads out of bounds (run this under
// AddressSanitizer) and never makes them allocate beyond their caps.
//
// Every single-byte change and every truncation of a few small valid files, plus random damage
// from a fixed seed, so every run checks the same inputs.

// This file replaces the global allocation functions with malloc and free, on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "core/model/compact.hpp"
#include "core/model/container.hpp"
#include "core/model/tests/compact_fixtures.hpp"
#include "core/model/tests/container_fixtures.hpp"

// The largest single allocation while `g_track` is set.
namespace {
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};

void note(std::size_t n) {
  if (!g_track.load(std::memory_order_relaxed)) return;
  std::size_t prev = g_largest.load(std::memory_order_relaxed);
  while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  note(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace zelvik::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace testing;

// A preset small enough for exhaustive damage.
RenderPreset small_render_preset() {
  RenderPreset p;
  p.lens_system.label = "tiny";
  p.lens_system.elements = {
      Element{4.0, 0.0, 0.0, LensSurface{SphericalLens{30.0, 8.0}},
              Material{SimpleGlass{1.5, 0.02}}, Coating{100.0, 1.38}, std::nullopt},
      Element{5.0, 0.0, 0.0, Iris{6, 4.0, 0.3, 0.5, 1.0}, Material{Air{}}, std::nullopt, "stop"},
      Element{0.0, 0.0, 0.0, SensorElement{36.0, 24.0}, Material{Air{}}, std::nullopt,
              std::nullopt},
  };
  p.ghost_setups.lens_ghosts = {{0, GhostKind::Lens, std::nullopt},
                                {1, GhostKind::Lens, GhostTweaks{}}};
  p.ghost_setups.lens_body_ghosts.clear();
  p.ghost_setups.lens_ghost_render_count = 2;
  return p;
}

Preset small_preset(bool with_thumbnail) {
  Preset p = preset_from(small_render_preset());
  p.metadata.author_name = "m";
  p.gui_state.selected_lens_ghost = GhostIdentity{1, GhostKind::Lens};
  if (with_thumbnail) p.thumbnail = flat_thumbnail(2, 2);
  return p;
}

const OffsetDateTime kWhen{2025, 100, 1, 2, 3, 4, 0, 0, 0};

Bytes small_container(bool with_thumbnail) {
  return write_preset_file(small_preset(with_thumbnail), kWhen).value();
}

// Every byte changed to every other value.
template <class F>
void for_each_byte_change(const Bytes& original, F&& f) {
  Bytes b = original;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::uint8_t keep = b[i];
    for (int v = 0; v < 256; ++v) {
      if (v == keep) continue;
      b[i] = static_cast<std::uint8_t>(v);
      f(b, i);
    }
    b[i] = keep;
  }
}

// Every bit of every byte flipped, and every byte set to 0x00 and 0xFF: the cheaper sweep for
// inputs whose every read costs a JSON parse or a JPEG decode.
template <class F>
void for_each_bit_flip(const Bytes& original, F&& f) {
  Bytes b = original;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::uint8_t keep = b[i];
    for (int bit = 0; bit < 8; ++bit) {
      b[i] = keep ^ static_cast<std::uint8_t>(1u << bit);
      f(b, i);
    }
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
      if (v == keep) continue;
      b[i] = v;
      f(b, i);
    }
    b[i] = keep;
  }
}

// Random damage: a few overwrites, insertions and deletions at a time.
template <class F>
void for_random_damage(const Bytes& original, std::uint32_t seed, int rounds, F&& f) {
  std::mt19937 rng(seed);
  for (int r = 0; r < rounds; ++r) {
    Bytes b = original;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0:
        case 1:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 2:
          b.insert(b.begin() + at, static_cast<std::uint8_t>(rng()));
          break;
        default:
          b.erase(b.begin() + at);
          break;
      }
    }
    f(b);
  }
}

struct Tracking {
  Tracking() {
    g_largest = 0;
    g_track = true;
  }
  ~Tracking() { g_track = false; }
};

// Nothing the compact readers reserve or copy may exceed the reservation cap (plus the input
// itself, which is tiny here); JPEG decoding allocates through malloc, not through new.
constexpr std::size_t kAllocationBound = kCompactReserveCapBytes + (64u << 10);

void decode_both(const Bytes& b) {
  (void)decode_compact_preset(b);
  (void)decode_legacy_compact_preset(b);
}

TEST(Mutation, CompactPayloadEveryByteChange) {
  const Bytes current = encode_compact(small_preset(false)).value();
  Tracking tracking;
  for_each_byte_change(current, [](const Bytes& b, std::size_t) { decode_both(b); });
  EXPECT_LE(g_largest.load(), kAllocationBound);
}

TEST(Mutation, OldCompactPayloadEveryByteChange) {
  const Bytes legacy = encode_compact(sample_legacy_preset()).value();
  Tracking tracking;
  for_each_byte_change(legacy, [](const Bytes& b, std::size_t) { decode_both(b); });
  EXPECT_LE(g_largest.load(), kAllocationBound);
}

TEST(Mutation, CompactPayloadWithThumbnailBitFlips) {
  const Bytes with_thumbnail = encode_compact(small_preset(true)).value();
  for_each_bit_flip(with_thumbnail, [](const Bytes& b, std::size_t) { decode_both(b); });
}

TEST(Mutation, CompactTruncationsFail) {
  // Every field is needed, so every proper prefix fails; without a thumbnail, at end of input.
  const Bytes plain = encode_compact(small_preset(false)).value();
  for (std::size_t n = 0; n < plain.size(); ++n) {
    auto r = decode_compact_preset(Bytes(plain.begin(), plain.begin() + n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind, CompactErrorKind::EndOfInput) << n;
  }
  // A cut inside the JPEG stream announces more bytes than remain.
  const Bytes with_thumbnail = encode_compact(small_preset(true)).value();
  for (std::size_t n = 0; n < with_thumbnail.size(); ++n) {
    EXPECT_FALSE(decode_compact_preset(Bytes(with_thumbnail.begin(), with_thumbnail.begin() + n)))
        << n;
  }
  const Bytes legacy = encode_compact(sample_legacy_preset()).value();
  for (std::size_t n = 0; n < legacy.size(); ++n) {
    auto r = decode_legacy_compact_preset(Bytes(legacy.begin(), legacy.begin() + n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind, CompactErrorKind::EndOfInput) << n;
  }
}

TEST(Mutation, CompactRandomDamage) {
  Tracking tracking;
  for_random_damage(encode_compact(small_preset(false)).value(), 1234u, 5000, decode_both);
  for_random_damage(encode_compact(sample_legacy_preset()).value(), 5678u, 5000, decode_both);
  EXPECT_LE(g_largest.load(), kAllocationBound);
}

TEST(Mutation, RequestRecords) {
  HostTextureSet set;
  set.iris_texture =
      HostTexture{2, 1, PixelFormat::RgbaF32, {0, 1, 2, 3, 4, 5, 6, 7}, HostTextureMapping{}};
  set.barrel_texture = HostTexture{1, 1, PixelFormat::RgbaF32, {1, 1, 1, 1}, std::nullopt};
  // The preset inside a request is swept by the preset tests above.
  CompactWriter w;
  write_compact_value(w, IntRect{-1, 2, 300, 400});
  write_compact_value(w, std::optional<std::string>("label"));
  write_compact_value(w, set);
  const Bytes request = w.take_bytes();
  auto read_all = [](const Bytes& b) {
    CompactReader r(b);
    std::size_t left = 3;
    if (!read_int_rect_element(r, left)) return;
    if (!read_optional_string(r, left)) return;
    (void)read_optional_texture_set(r, left);
  };
  Tracking tracking;
  for_each_byte_change(request, [&](const Bytes& b, std::size_t) { read_all(b); });
  for (std::size_t n = 0; n < request.size(); ++n)
    read_all(Bytes(request.begin(), request.begin() + n));
  EXPECT_LE(g_largest.load(), kAllocationBound);
}

TEST(Mutation, ContainerByteChanges) {
  {
    // With a thumbnail, so that every region of the layout is damaged.
    const Bytes file = small_container(true);
    const std::size_t n = get_u32(file, 8);
    const std::size_t body_start = 16 + n + get_u32(file, 12 + n);
    // Everything before the body is parsed: every bit of it flipped, and 0x00 and 0xFF.
    const Bytes prefix(file.begin(), file.begin() + body_start);
    const Bytes body(file.begin() + body_start, file.end());
    for_each_bit_flip(prefix, [&](const Bytes& b, std::size_t) {
      const Bytes damaged = concat(b, body);
      (void)read_preset_container(damaged);
      (void)read_preset_header(damaged);
    });
    // The tag covers every byte of the body: one change a byte is enough to show it.
    Bytes damaged = file;
    for (std::size_t at = body_start; at < file.size(); ++at) {
      damaged[at] ^= 0x10;
      auto r = read_preset_container(damaged);
      damaged[at] ^= 0x10;
      ASSERT_FALSE(r.has_value()) << "body byte " << at;
      const auto* p = std::get_if<PresetError::Payload>(&r.error().kind);
      ASSERT_TRUE(p && std::holds_alternative<PayloadError::Cipher>(p->error.kind));
    }
  }
}

TEST(Mutation, ContainerTruncationsAllFail) {
  for (bool thumbnail : {false, true}) {
    const Bytes file = small_container(thumbnail);
    ASSERT_TRUE(read_preset_container(file).has_value());
    for (std::size_t n = 0; n < file.size(); ++n) {
      const Bytes cut(file.begin(), file.begin() + n);
      EXPECT_FALSE(read_preset_container(cut).has_value()) << n;
      (void)read_preset_header(cut);
    }
  }
}

TEST(Mutation, ContainerRandomDamage) {
  for_random_damage(small_container(true), 42u, 3000, [](const Bytes& b) {
    (void)read_preset_container(b);
    (void)read_preset_header(b);
  });
}

TEST(Mutation, SealedLegacyPlaintexts) {
  // Damage inside the seal, resealed, so that it reaches the legacy body readers.
  auto read_sealed = [](const Bytes& plain) {
    (void)read_preset_container(seal_preset_payload(plain).value());
  };
  const std::string json = write_json(small_preset(false)).value();
  const std::vector<Bytes> compact = {
      encode_compact(small_preset(false)).value(),
      encode_compact(sample_legacy_preset()).value(),
  };
  for (const Bytes& plain : compact) {
    for_each_bit_flip(plain, [&](const Bytes& b, std::size_t) { read_sealed(b); });
  }
  // JSON bodies run through the JSON readers first; their own tests sweep those.
  const Bytes json_plain(json.begin(), json.end());
  for (const Bytes& plain : {compact[0], compact[1], json_plain}) {
    for (std::size_t n = 0; n < plain.size(); ++n)
      read_sealed(Bytes(plain.begin(), plain.begin() + n));
    for_random_damage(plain, 99u, 300, read_sealed);
  }
}

}  // namespace
}  // namespace zelvik::core
