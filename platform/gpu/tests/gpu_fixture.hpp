// Shared set-up for the GPU layer's tests: one instance per process on the software driver,
// with the Khronos validation layer whenever it is installed (ZELVIK_GPU_VALIDATION=0 turns it
// off, =1 makes it mandatory). Every test fails on any error that reached the device's sink.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/instance.hpp"

namespace zelvik::gpu::test {

Instance& test_instance();
// The software (Cpu) adapter when present, else the first one.
Adapter test_adapter();

uint16_t to_half(float value);
float from_half(uint16_t bits);

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Features unset: those the adapter offers.
  Device make_device(const Limits& limits = Limits::defaults(),
                     const std::string& label = "test_device",
                     std::optional<Features> features = std::nullopt);

  // Runs `f` inside a validation error scope and returns what it caught.
  template <typename F>
  std::optional<GpuError> capture(F&& f) {
    device.push_error_scope(ErrorFilter::Validation);
    f();
    return device.pop_error_scope();
  }

  // A module of the shaders embedded in the test program, e.g. "tests/solid.glsl".
  ShaderModule test_module(std::string_view key);
  // A uniform buffer holding `values`.
  Buffer uniform_of(const std::vector<float>& values, const std::string& label = "test_uniform");

  Buffer make_buffer(uint64_t size, BufferUsage usage, const std::string& label = "test_buffer");
  Texture make_target(uint32_t width, uint32_t height, TextureFormat format,
                      const std::string& label = "test_target");
  void submit(CommandEncoder& encoder);
  // Maps a MAP_READ buffer and returns its bytes (empty on failure).
  std::vector<std::byte> read_buffer(const Buffer& buffer);
  // Reads a texture back through a buffer with 256-byte rows; returns tightly packed rows.
  std::vector<std::byte> read_texture(const Texture& texture);
  std::vector<float> read_texture_floats(const Texture& texture);

  Device device;
  Queue queue;
  std::vector<std::string> uncaptured;
};

}  // namespace zelvik::gpu::test
