/*
 * Checks what an adapter reports about itself and how the limits asked of it carry over to the
 * device made from it. The first tests only read the adapter's information and the names of
 * enumerators. The others hand a Limits to a device request, which must either fail or give a
 * device that reports the limits it enforces. The LoweredLimits tests put their own device in the
 * fixture's place first, then try sizes, bindings and offsets just inside and just outside a
 * limit.
 */
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace zelvik::gpu::test {
namespace {

TEST(Adapter, SoftwareAdapterIsListedWithItsLimits) {
  auto adapters = test_instance().enumerate_adapters();
  ASSERT_FALSE(adapters.empty());
  Adapter a = test_adapter();
  EXPECT_EQ(a.info().backend, Backend::Vulkan);
  EXPECT_EQ(a.info().device_type, DeviceType::Cpu);
  EXPECT_FALSE(a.info().name.empty());
  EXPECT_GE(a.limits().max_texture_dimension_2d, 8192u);
  // The bound is 268,435,456 bytes (256 MiB), written as a 64-bit value to match the limit's
  // width.
  EXPECT_GE(a.limits().max_buffer_size, uint64_t{1} << 28);
  EXPECT_GT(a.limits().min_uniform_buffer_offset_alignment, 0u);
  EXPECT_NE(a.describe().find(a.info().name), std::string::npos);
}

TEST(Adapter, DeviceTypeNamesMatchTheLogForm) {
  EXPECT_STREQ(device_type_name(DeviceType::Other), "Other");
  EXPECT_STREQ(device_type_name(DeviceType::IntegratedGpu), "IntegratedGpu");
  EXPECT_STREQ(device_type_name(DeviceType::DiscreteGpu), "DiscreteGpu");
  EXPECT_STREQ(device_type_name(DeviceType::VirtualGpu), "VirtualGpu");
  EXPECT_STREQ(device_type_name(DeviceType::Cpu), "Cpu");
  EXPECT_STREQ(backend_name(Backend::Vulkan), "Vulkan");
}

TEST(Adapter, RequestAboveTheAdapterFails) {
  Adapter a = test_adapter();
  Limits limits;
  // Taking the adapter's own value plus one keeps the request out of reach on whatever adapter
  // runs the test.
  limits.max_texture_dimension_2d = a.limits().max_texture_dimension_2d + 1;
  auto device = a.request_device({"too_big", limits});
  ASSERT_FALSE(device.has_value());
  EXPECT_NE(device.error().message.find("max_texture_dimension_2d"), std::string::npos);

  Limits align;
  // 48 is 32 + 16, so two bits are set, while an alignment must have exactly one.
  align.min_uniform_buffer_offset_alignment = 48;  // not a power of two
  EXPECT_FALSE(a.request_device({"bad_alignment", align}).has_value());
}

class LoweredLimits : public GpuTest {};

TEST_F(LoweredLimits, DeviceReportsAndEnforcesRequestedLimits) {
  Limits limits;
  limits.max_texture_dimension_2d = 8192;
  // The binding limit is kept below the buffer limit, so a buffer of a size between 64 and 144 can
  // be created but not bound whole.
  limits.max_buffer_size = 144;
  limits.max_storage_buffer_binding_size = 64;
  limits.min_uniform_buffer_offset_alignment = 64;
  device = make_device(limits, "small_device");
  ASSERT_TRUE(device);
  EXPECT_EQ(device.limits(), limits);

  // Only the width varies. A row of 8192 texels at 8 bytes each takes 65,536 bytes, far over the
  // 144 allowed for a buffer, so its success also shows that the buffer limit does not apply to
  // textures.
  auto fits = [&](uint32_t side) {
    return device
        .create_texture({"t",
                         {side, 1, 1},
                         1,
                         1,
                         TextureDimension::D2,
                         TextureFormat::Rgba16Float,
                         TextureUsage::TextureBinding})
        .has_value();
  };
  EXPECT_TRUE(fits(8192));
  EXPECT_FALSE(fits(8193));
  // The same bound applies to the height: the width is 1 here, so only the 8193 rows can be the
  // reason for the refusal.
  EXPECT_FALSE(device
                   .create_texture({"tall",
                                    {1, 8193, 1},
                                    1,
                                    1,
                                    TextureDimension::D2,
                                    TextureFormat::Rgba8Unorm,
                                    TextureUsage::TextureBinding})
                   .has_value());

  EXPECT_TRUE(device.create_buffer({"b", 144, BufferUsage::Storage, false}).has_value());
  // One byte over the limit. The message has to name both the buffer's label and the limit that
  // was broken.
  auto too_big = device.create_buffer({"big", 145, BufferUsage::Storage, false});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().message.find("\"big\""), std::string::npos);
  EXPECT_NE(too_big.error().message.find("max_buffer_size"), std::string::npos);

  // A storage binding over the lowered binding limit is refused, one within it accepted.
  auto layout = device.create_bind_group_layout(
      {"l", {{0, ShaderStage::Compute, BufferBindingLayout{BufferBindingType::Storage}}}});
  ASSERT_TRUE(layout);
  // 128 bytes pass the buffer limit of 144, so the first refusal below comes from the binding
  // limit of 64. There is also room for 64 bytes at offset 16, which end at 80, so the last
  // refusal can only be about alignment.
  auto buffer = device.create_buffer({"s", 128, BufferUsage::Storage, false});
  ASSERT_TRUE(buffer);
  EXPECT_FALSE(
      device.create_bind_group({"g", *layout, {{0, BufferBinding{*buffer, 0, 128}}}}).has_value());
  EXPECT_TRUE(
      device.create_bind_group({"g", *layout, {{0, BufferBinding{*buffer, 0, 64}}}}).has_value());
  // Offsets follow the device's storage alignment (the default 256 here), not the hardware's.
  EXPECT_FALSE(
      device.create_bind_group({"g", *layout, {{0, BufferBinding{*buffer, 16, 64}}}}).has_value());
}

TEST_F(LoweredLimits, ZeroAlignmentRequestReportsAndEnforcesTheHardwareOne) {
  Limits limits;
  limits.min_uniform_buffer_offset_alignment = 0;
  limits.min_storage_buffer_offset_alignment = 0;
  device = make_device(limits, "zero_alignment");
  ASSERT_TRUE(device);
  // The reported value is the enforced one, so strides laid out from it are accepted.
  EXPECT_EQ(device.limits().min_uniform_buffer_offset_alignment,
            test_adapter().limits().min_uniform_buffer_offset_alignment);
  EXPECT_EQ(device.limits().min_storage_buffer_offset_alignment,
            test_adapter().limits().min_storage_buffer_offset_alignment);
  EXPECT_GT(device.limits().min_uniform_buffer_offset_alignment, 0u);
  auto layout = device.create_bind_group_layout(
      {"l", {{0, ShaderStage::Fragment, BufferBindingLayout{BufferBindingType::Uniform}}}});
  // Vulkan allows this alignment to be 256 at most, so a 16-byte binding at that offset ends by
  // byte 272 and fits in 512.
  auto buffer = device.create_buffer({"u", 512, BufferUsage::Uniform, false});
  ASSERT_TRUE(layout && buffer);
  const uint64_t hw = test_adapter().limits().min_uniform_buffer_offset_alignment;
  EXPECT_TRUE(
      device.create_bind_group({"g", *layout, {{0, BufferBinding{*buffer, hw, 16}}}}).has_value());
  // With an alignment of 1 every offset is aligned and offset 1 would rightly be accepted, so the
  // refusal is only expected above that.
  if (hw > 1) {
    EXPECT_FALSE(
        device.create_bind_group({"g", *layout, {{0, BufferBinding{*buffer, 1, 16}}}}).has_value());
  }
}

}  // namespace
}  // namespace zelvik::gpu::test
