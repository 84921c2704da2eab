// zelvik::gpu — a small WebGPU-style GPU API over Vulkan 1.3.
//
// Objects are reference-counted handles made from plain descriptor records; creation returns
// std::expected<Handle, GpuError>. Usage flags, formats and limits carry WebGPU's names, and
// the conventions are WebGPU's: normalised y up, framebuffer row 0 at the top, buffers and
// textures zero-initialised, queue writes ordered before the next submission, barriers and
// image layouts handled by the layer, objects kept alive until the GPU is done with them.
//
//   auto instance = gpu::Instance::create().value();
//   gpu::Adapter adapter = instance.enumerate_adapters().front();
//   gpu::Device device = adapter.request_device({"zelvik_worker_device"}).value();
//   gpu::Queue queue = device.queue();
//
//   auto target = device.create_texture({"zelvik_render_target", {w, h, 1}, 1, 1,
//       gpu::TextureDimension::D2, gpu::TextureFormat::Rgba16Float,
//       gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc}).value();
//   gpu::CommandEncoder encoder = device.create_command_encoder({"frame"});
//   {
//     gpu::RenderPass pass = encoder.begin_render_pass({"clear",
//     {{target.create_view().value()}}});
//   }
//   encoder.copy_texture_to_buffer({target}, {readback, {0, padded_bytes_per_row, h}},
//   target.size()); queue.submit(encoder.finish().value()); readback.map_async(gpu::MapMode::Read,
//   0, readback.size(), [](auto result) { ... }); device.poll(gpu::PollType::Wait);  // fires the
//   callback
//
// Validation failures never abort: creation returns the error, recording errors invalidate the
// encoder, and everything else goes to the device's error sink (logged and counted) or to the
// innermost error scope. Built-in shaders are GLSL compiled at build time (see
// cmake/ZelvikShaders.cmake and shader.hpp).
#pragma once

#include "platform/gpu/binding.hpp"
#include "platform/gpu/command.hpp"
#include "platform/gpu/device.hpp"
#include "platform/gpu/instance.hpp"
#include "platform/gpu/pipeline.hpp"
#include "platform/gpu/resources.hpp"
#include "platform/gpu/shader.hpp"
#include "platform/gpu/surface.hpp"
#include "platform/gpu/types.hpp"
