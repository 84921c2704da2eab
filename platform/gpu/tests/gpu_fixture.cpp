/*
 * Implements the shared test fixture: choosing an adapter, creating devices and resources, reading
 * results back, and converting half floats. SetUp obtains a device through make_device, which
 * records uncaught errors, and TearDown waits for the GPU before requiring that none occurred.
 * Texture reads copy into a mappable buffer, submit, map it through read_buffer and strip the row
 * padding. Creation helpers record a test failure and return an empty handle when something goes
 * wrong.
 */
#include "platform/gpu/tests/gpu_fixture.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>

#include "test_shaders.hpp"

namespace zelvik::gpu::test {

Instance& test_instance() {
  // A function-local static runs this set-up once per process. If creation fails, the test that
  // called first records the failure, and later calls get the same empty instance with no retry.
  static Instance instance = [] {
    ValidationMode mode = ValidationMode::IfAvailable;
    // Values other than "0" and "1" leave the mode at IfAvailable.
    if (const char* v = std::getenv("ZELVIK_GPU_VALIDATION")) {
      if (std::string(v) == "0") mode = ValidationMode::Off;
      if (std::string(v) == "1") mode = ValidationMode::Required;
    }
    auto created = Instance::create({mode});
    if (!created) {
      ADD_FAILURE() << created.error().message;
      return Instance();
    }
    return *created;
  }();
  return instance;
}

Adapter test_adapter() {
  auto adapters = test_instance().enumerate_adapters();
  for (auto& a : adapters) {
    if (a.info().device_type == DeviceType::Cpu) return a;
  }
  return adapters.empty() ? Adapter() : adapters.front();
}

// Rounds to the nearest half float, ties to even. For 1.0f the biased exponent 127 becomes 15 and
// the mantissa is 0, giving 15 << 10 = 0x3C00.
uint16_t to_half(float value) {
  uint32_t f = std::bit_cast<uint32_t>(value);
  uint32_t sign = (f >> 16) & 0x8000u;
  int32_t exp = int32_t((f >> 23) & 0xFF) - 127 + 15;
  uint32_t mant = f & 0x7FFFFFu;
  // Infinity keeps a zero mantissa. A NaN gets one mantissa bit set, since its payload might
  // vanish when narrowed and turn it into infinity.
  if (((f >> 23) & 0xFF) == 0xFF) return uint16_t(sign | 0x7C00u | (mant ? 0x200u : 0));
  // Magnitudes from 65536 upwards exceed the exponent range and become infinity.
  if (exp >= 31) return uint16_t(sign | 0x7C00u);
  if (exp <= 0) {
    // Below 2^-25, which is half the smallest subnormal, everything rounds to a signed zero. This
    // also keeps the shift below at 24 or less.
    if (exp < -10) return uint16_t(sign);
    // A subnormal half has no implied leading one, so that bit is made explicit before shifting.
    // For 2^-24, exp is -9 and shift is 23, so half becomes 1.
    mant |= 0x800000u;
    uint32_t shift = uint32_t(14 - exp);
    uint32_t half = mant >> shift;
    uint32_t rest = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return uint16_t(sign | half);
  }
  uint32_t half = (uint32_t(exp) << 10) | (mant >> 13);
  uint32_t rest = mant & 0x1FFFu;
  // A carry out of the mantissa correctly raises the exponent. 65520 lies midway between 65504
  // (0x7BFF) and 65536; the odd 0x7BFF rounds up to 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return uint16_t(sign | half);
}

float from_half(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FFu;
  if (exp == 0) {
    // Zeros and subnormals count in steps of 2^-24. Negating afterwards preserves the sign of
    // -0.0.
    float v = std::ldexp(float(mant), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127 and
  // yields 1.0f. Widening loses nothing.
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

void GpuTest::SetUp() {
  device = make_device();
  ASSERT_TRUE(device);
  // The queue belongs to this device; a test that replaces `device` and then uses `queue` has to
  // fetch it again.
  queue = device.queue();
}

void GpuTest::TearDown() {
  if (!device) return;
  // Waiting first lets outstanding work complete, so errors it raises are in the count checked
  // next.
  device.poll(PollType::Wait);
  EXPECT_EQ(device.uncaptured_error_count(), 0u)
      << "first error: " << (uncaptured.empty() ? "" : uncaptured.front());
}

Device GpuTest::make_device(const Limits& limits, const std::string& label,
                            std::optional<Features> features) {
  Adapter adapter = test_adapter();
  if (!adapter) {
    ADD_FAILURE() << "no Vulkan 1.3 adapter";
    return {};
  }
  auto created = adapter.request_device({label, limits, features});
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return {};
  }
  created->set_uncaptured_error_handler(
      [this](const GpuError& e) { uncaptured.push_back(e.message); });
  return *created;
}

ShaderModule GpuTest::test_module(std::string_view key) {
  const EmbeddedShader* shader = find_embedded_shader(test_shaders(), key);
  if (!shader) {
    ADD_FAILURE() << "no embedded shader " << key;
    return {};
  }
  std::string label(key);
  auto m = device.create_shader_module(shader_module_descriptor(label, *shader));
  // GoogleTest's ASSERT macros need a void function, so the helpers that return a handle use
  // EXPECT and fall back to an empty one.
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : ShaderModule();
}

Buffer GpuTest::uniform_of(const std::vector<float>& values, const std::string& label) {
  auto b = device.create_buffer_init(
      {label, bytes_of(values), BufferUsage::Uniform | BufferUsage::CopyDst});
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
  return b ? *b : Buffer();
}

Buffer GpuTest::make_buffer(uint64_t size, BufferUsage usage, const std::string& label) {
  auto b = device.create_buffer({label, size, usage, false});
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
  return b ? *b : Buffer();
}

Texture GpuTest::make_target(uint32_t width, uint32_t height, TextureFormat format,
                             const std::string& label) {
  auto t = device.create_texture({label,
                                  {width, height, 1},
                                  1,
                                  1,
                                  TextureDimension::D2,
                                  format,
                                  TextureUsage::RenderAttachment | TextureUsage::CopySrc |
                                      TextureUsage::CopyDst | TextureUsage::TextureBinding});
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return t ? *t : Texture();
}

void GpuTest::submit(CommandEncoder& encoder) {
  auto cb = encoder.finish();
  // A failure here leaves this function but not the calling test, which carries on without the
  // submission.
  ASSERT_TRUE(cb.has_value()) << cb.error().message;
  queue.submit(*cb);
}

// The callback writes to locals of this function, so it must run before the return. Polling with
// Wait drives it, and the count confirms that it ran exactly once.
std::vector<std::byte> GpuTest::read_buffer(const Buffer& buffer) {
  int calls = 0;
  bool ok = false;
  buffer.map_async(MapMode::Read, 0, buffer.size(), [&](std::expected<void, GpuError> r) {
    ++calls;
    ok = r.has_value();
  });
  device.poll(PollType::Wait);
  EXPECT_EQ(calls, 1);
  if (!ok) return {};
  auto range = buffer.get_mapped_range();
  // The bytes are copied out first because the mapped range ends with unmap().
  std::vector<std::byte> out(range.begin(), range.end());
  buffer.unmap();
  return out;
}

std::vector<std::byte> GpuTest::read_texture(const Texture& texture) {
  const uint32_t texel = block_copy_size(texture.format());
  const uint32_t row = texture.width() * texel;
  // Texture copies need row pitches that are multiples of 256. A row of 33 texels of 8 bytes is
  // 264 bytes and is padded to 512.
  const uint32_t padded = (row + 255) / 256 * 256;
  Buffer readback = make_buffer(uint64_t(padded) * texture.height(),
                                BufferUsage::MapRead | BufferUsage::CopyDst, "test_readback");
  CommandEncoder enc = device.create_command_encoder({"test_readback_encoder"});
  enc.copy_texture_to_buffer({texture}, {readback, {0, padded, texture.height()}}, texture.size());
  submit(enc);
  auto raw = read_buffer(readback);
  std::vector<std::byte> out;
  if (raw.empty()) return out;
  for (uint32_t y = 0; y < texture.height(); ++y) {
    out.insert(out.end(), raw.begin() + size_t(y) * padded, raw.begin() + size_t(y) * padded + row);
  }
  return out;
}

std::vector<float> GpuTest::read_texture_floats(const Texture& texture) {
  auto raw = read_texture(texture);
  std::vector<float> out;
  if (texture.format() == TextureFormat::Rgba32Float) {
    out.resize(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), raw.size());
  } else if (texture.format() == TextureFormat::Rgba16Float) {
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      uint16_t h;
      std::memcpy(&h, raw.data() + i, 2);
      out.push_back(from_half(h));
    }
  } else {
    // Other formats are read as one 8-bit normalised channel per byte, in stored order and without
    // sRGB decoding, so 255 gives 1.0.
    for (std::byte b : raw) out.push_back(float(uint8_t(b)) / 255.0f);
  }
  return out;
}

}  // namespace zelvik::gpu::test
