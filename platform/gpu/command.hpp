// Command recording: encoders, render and compute passes, finished command buffers.
//
// Callers never place barriers or image layout transitions: the layer orders every pass, copy
// and clear after the work before it. A command that breaks the rules reports a validation
// error to the device's error sink and marks the encoder invalid; `finish` then fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/binding.hpp"
#include "platform/gpu/handle.hpp"
#include "platform/gpu/pipeline.hpp"
#include "platform/gpu/resources.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

namespace detail {
struct EncoderImpl;
struct CommandBufferImpl;
struct RenderPassState;
struct ComputePassState;
}  // namespace detail

struct CommandEncoderDescriptor {
  std::string label = {};
};

enum class LoadOp { Clear, Load };
// Attachments are always stored: WebGPU's discard means "reads back as zero", which would
// cost a clear for no caller of ours.
enum class StoreOp { Store };

struct RenderPassColorAttachment {
  TextureView view = {};
  LoadOp load_op = LoadOp::Clear;
  StoreOp store_op = StoreOp::Store;
  Color clear_value = {};
};

struct RenderPassDescriptor {
  std::string label = {};
  std::vector<RenderPassColorAttachment> color_attachments = {};
};

struct ComputePassDescriptor {
  std::string label = {};
};

struct ImageCopyTexture {
  Texture texture = {};
  uint32_t mip_level = 0;
  Origin3D origin = {};
};

// Layout of texel rows in a buffer or host memory. Rows default to tightly packed.
struct TextureDataLayout {
  uint64_t offset = 0;
  std::optional<uint32_t> bytes_per_row = {};
  std::optional<uint32_t> rows_per_image = {};
};

struct ImageCopyBuffer {
  Buffer buffer = {};
  TextureDataLayout layout = {};
};

enum class IndexFormat { Uint16, Uint32 };

class CommandBuffer : public Handle<detail::CommandBufferImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

// A render pass in recording. Ends on `end()` or when the handle is destroyed; the encoder
// accepts no other command while it is open.
class RenderPass {
 public:
  RenderPass() = default;
  explicit RenderPass(std::unique_ptr<detail::RenderPassState> state);
  RenderPass(RenderPass&&) noexcept;
  RenderPass& operator=(RenderPass&&) noexcept;
  ~RenderPass();

  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group,
                      std::span<const uint32_t> dynamic_offsets = {});
  void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0,
                         uint64_t size = WHOLE_SIZE);
  void set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset = 0,
                        uint64_t size = WHOLE_SIZE);
  // Limits drawing to a rectangle of the attachments (top-left origin); the pass starts with
  // the whole attachment. A rectangle reaching past the attachment is clipped to it.
  void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
            uint32_t first_instance = 0);
  void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                    int32_t base_vertex = 0, uint32_t first_instance = 0);
  // Reads (vertex_count, instance_count, first_vertex, first_instance) as four u32.
  void draw_indirect(const Buffer& indirect_buffer, uint64_t indirect_offset);
  void end();

 private:
  std::unique_ptr<detail::RenderPassState> state_;
};

class ComputePass {
 public:
  ComputePass() = default;
  explicit ComputePass(std::unique_ptr<detail::ComputePassState> state);
  ComputePass(ComputePass&&) noexcept;
  ComputePass& operator=(ComputePass&&) noexcept;
  ~ComputePass();

  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group,
                      std::span<const uint32_t> dynamic_offsets = {});
  void dispatch_workgroups(uint32_t x, uint32_t y = 1, uint32_t z = 1);
  // Reads the workgroup counts (x, y, z) as three u32, written earlier on the GPU.
  void dispatch_workgroups_indirect(const Buffer& indirect_buffer, uint64_t indirect_offset);
  void end();

 private:
  std::unique_ptr<detail::ComputePassState> state_;
};

class CommandEncoder : public Handle<detail::EncoderImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;

  RenderPass begin_render_pass(const RenderPassDescriptor& desc);
  ComputePass begin_compute_pass(const ComputePassDescriptor& desc = {});

  // Zeroes [offset, offset + size); size WHOLE_SIZE clears to the end.
  void clear_buffer(const Buffer& buffer, uint64_t offset = 0, uint64_t size = WHOLE_SIZE);
  void copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset,
                             const Buffer& destination, uint64_t destination_offset, uint64_t size);
  // Buffer rows must be multiples of COPY_BYTES_PER_ROW_ALIGNMENT.
  void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                              Extent3D copy_size);
  void copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                              Extent3D copy_size);
  // Same format on both sides.
  void copy_texture_to_texture(const ImageCopyTexture& source, const ImageCopyTexture& destination,
                               Extent3D copy_size);

  // Writes the time at which all the work recorded before it is done into query `index`.
  void write_timestamp(const QuerySet& query_set, uint32_t index);

  // Ends recording. Fails when any command was invalid or a pass is still open.
  std::expected<CommandBuffer, GpuError> finish();
};

}  // namespace zelvik::gpu
