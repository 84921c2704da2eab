/*
 * Records GPU work into one Vulkan command buffer per encoder, checking requests before they reach
 * Vulkan. Creating an encoder begins the command buffer, passes and copy commands append to it,
 * and finish() ends it and hands it out in an object that shares the same encoder state. The first
 * failure is stored in the encoder, turns later recording calls into no-ops and comes back from
 * finish(). Only one pass can be open at a time, and commands outside passes are refused until it
 * ends. Bind groups are just noted when set and are bound right before a draw or dispatch, against
 * the current pipeline's layout.
 */
#include <fmt/format.h>
#include <cmath>

#include <algorithm>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {
namespace detail {

// The first error wins: later calls return early, so the device gets one report from here and
// finish() returns the failure that came first. The encoder label is added at this point, so
// callers pass only the detail.
void EncoderImpl::fail(std::string message) {
  if (error) return;
  error = GpuError{ErrorKind::Validation,
                   fmt::format("Command encoder {}: {}", quoted(label), message)};
  device->report(*error);
}

// Holds a shared reference so the buffer outlives the commands that name it. The linear search
// keeps a buffer that is used many times from being stored more than once.
void EncoderImpl::use(const std::shared_ptr<BufferImpl>& buffer) {
  if (std::find(buffers.begin(), buffers.end(), buffer) == buffers.end()) buffers.push_back(buffer);
}

// Destroying the pool also frees the command buffer allocated from it, so there is no separate
// free. Vulkan forbids this while the command buffer is still executing, so something must hold
// the encoder state until the GPU is done. The null check covers an encoder that never got a pool.
EncoderImpl::~EncoderImpl() {
  if (pool) vkDestroyCommandPool(device->device, pool, nullptr);
}

namespace {

// Layouts match by content as well as by identity, so a bind group made from one layout object
// works with a pipeline made from another, as long as their entries are equal.
bool compatible(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b) {
  return &a == &b || a.entries == b.entries;
}

// Checks and stores a bind group for a pass. Returns false (after failing the encoder) when
// the group or its offsets are invalid.
bool set_group(EncoderImpl& enc, BoundGroups& groups, uint32_t index, const BindGroup& group,
               std::span<const uint32_t> offsets) {
  // Shared by render and compute passes. Nothing is bound here: the group and its offsets go into
  // a slot, and flush_groups() issues the Vulkan bind later. The slot is written only after all
  // checks pass, so a rejected call leaves the previous group in place.
  DeviceImpl& d = *enc.device;
  if (!group) {
    enc.fail(fmt::format("set_bind_group({}) with an empty bind group.", index));
    return false;
  }
  const auto& g = group.impl();
  if (index >= d.limits.max_bind_groups) {
    enc.fail(fmt::format("bind group index {} exceeds max_bind_groups {}.", index,
                         d.limits.max_bind_groups));
    return false;
  }
  // Offsets pair up by position with the group's dynamic bindings, so the counts must be equal
  // before the loop indexes both with the same i.
  if (offsets.size() != g->dynamic.size()) {
    enc.fail(fmt::format("bind group {} needs {} dynamic offsets, {} given.", quoted(g->label),
                         g->dynamic.size(), offsets.size()));
    return false;
  }
  for (size_t i = 0; i < offsets.size(); ++i) {
    const auto& dyn = g->dynamic[i];
    // Uniform and storage bindings have separate device alignments, so the same offset can be
    // valid for one and rejected for the other.
    const uint64_t align = dyn.type == BufferBindingType::Uniform ? d.uniform_offset_alignment
                                                                  : d.storage_offset_alignment;
    if (offsets[i] % align != 0) {
      enc.fail(
          fmt::format("dynamic offset {} of bind group {} (binding {}) is not a multiple of {}.",
                      offsets[i], quoted(g->label), dyn.binding, align));
      return false;
    }
    // The dynamic offset is added to the binding's own base offset. With base 256, size 64 and a
    // 1024-byte buffer, offset 512 ends at 832 and passes, while 768 ends at 1088 and fails.
    if (dyn.offset + offsets[i] + dyn.size > dyn.buffer_size) {
      enc.fail(fmt::format(
          "dynamic offset {} of bind group {} (binding {}) reaches past the buffer's {} bytes.",
          offsets[i], quoted(g->label), dyn.binding, dyn.buffer_size));
      return false;
    }
  }
  // Groups may be set in any order. Setting index 2 first grows the list to three slots and leaves
  // 0 and 1 empty, which flush_groups() reports only if the pipeline needs them.
  if (groups.slots.size() <= index) groups.slots.resize(index + 1);
  groups.slots[index] = {g, std::vector<uint32_t>(offsets.begin(), offsets.end())};
  groups.dirty = true;
  enc.use(g);
  // The group's buffers are registered one by one as well as the group itself, which puts them in
  // the encoder's own deduplicated buffer list.
  for (const auto& b : g->buffers) enc.use(b);
  return true;
}

// Called before each draw and dispatch. The checks run even when nothing is dirty, and they look
// only at the indices the pipeline layout has, so extra groups in higher slots are ignored. On
// false the encoder has already failed and the caller must not record its command.
bool flush_groups(EncoderImpl& enc, BoundGroups& groups, const PipelineLayoutImpl& layout,
                  VkPipelineBindPoint bind_point, const std::string& pipeline_label) {
  for (uint32_t i = 0; i < layout.groups.size(); ++i) {
    if (i >= groups.slots.size() || !groups.slots[i].group) {
      enc.fail(fmt::format("pipeline {} needs bind group {}, which is not set.",
                           quoted(pipeline_label), i));
      return false;
    }
    if (!compatible(*groups.slots[i].group->layout, *layout.groups[i])) {
      enc.fail(fmt::format("bind group {} at index {} does not match the layout of pipeline {}.",
                           quoted(groups.slots[i].group->label), i, quoted(pipeline_label)));
      return false;
    }
  }
  // Dirty is set by a new group or a new pipeline. Without either, the sets bound earlier in the
  // pass still apply and repeated draws skip the bind calls.
  if (!groups.dirty) return true;
  // All groups of the layout are bound again, not just the changed one, because the flag covers
  // the whole set of slots. Each set is bound with its own stored dynamic offsets.
  for (uint32_t i = 0; i < layout.groups.size(); ++i) {
    const auto& slot = groups.slots[i];
    vkCmdBindDescriptorSets(enc.cmd, bind_point, layout.layout, i, 1, &slot.group->set,
                            uint32_t(slot.offsets.size()), slot.offsets.data());
  }
  groups.dirty = false;
  return true;
}

// Validates a texture-buffer copy and returns the Vulkan region.
std::optional<VkBufferImageCopy> texture_buffer_region(EncoderImpl& enc,
                                                       const ImageCopyTexture& tex,
                                                       const ImageCopyBuffer& buf, Extent3D size,
                                                       bool texture_is_source) {
  // Serves both copy directions, with texture_is_source choosing which side needs CopySrc and
  // which CopyDst. It also registers both resources with the encoder, so callers need not do so.
  // An empty result means the encoder has already been failed.
  if (!tex.texture || !buf.buffer) {
    enc.fail("texture-buffer copy with an empty handle.");
    return std::nullopt;
  }
  const auto& t = tex.texture.impl();
  const auto& b = buf.buffer.impl();
  if (!contains(t->usage, texture_is_source ? TextureUsage::CopySrc : TextureUsage::CopyDst) ||
      !contains(b->usage, texture_is_source ? BufferUsage::CopyDst : BufferUsage::CopySrc)) {
    enc.fail(fmt::format("copy between texture {} and buffer {} lacks COPY_SRC/COPY_DST usage.",
                         quoted(t->label), quoted(b->label)));
    return std::nullopt;
  }
  // Only mip 0 and a single layer can be copied, which matches the fixed subresource filled in
  // below. The sums are done in 64 bits: origin 4294967295 plus width 2 would wrap to 1 in 32 bits
  // and pass the test.
  if (tex.mip_level != 0 || size.depth_or_array_layers != 1 || tex.origin.z != 0 ||
      uint64_t(tex.origin.x) + size.width > t->size.width ||
      uint64_t(tex.origin.y) + size.height > t->size.height) {
    enc.fail(fmt::format("copy region {}x{} at ({}, {}) is outside texture {} of {}x{}.",
                         size.width, size.height, tex.origin.x, tex.origin.y, quoted(t->label),
                         t->size.width, t->size.height));
    return std::nullopt;
  }
  const uint64_t texel = block_copy_size(t->format);
  const uint64_t row_bytes = uint64_t(size.width) * texel;
  // The row stride may be left out only when there is at most one row, since with no second row
  // nothing depends on the distance between rows.
  if (!buf.layout.bytes_per_row && size.height > 1) {
    enc.fail(fmt::format("copy with texture {} needs bytes_per_row for {} rows.", quoted(t->label),
                         size.height));
    return std::nullopt;
  }
  // A missing stride falls back to the tight row size. That value is exempt from the alignment
  // rule below, which applies only to a stride the caller gave.
  const uint64_t bpr = buf.layout.bytes_per_row.value_or(uint32_t(row_bytes));
  if (buf.layout.bytes_per_row && (bpr % COPY_BYTES_PER_ROW_ALIGNMENT != 0 || bpr < row_bytes)) {
    enc.fail(
        fmt::format("bytes_per_row {} for texture {} must be a multiple of {} and at least {}.",
                    bpr, quoted(t->label), COPY_BYTES_PER_ROW_ALIGNMENT, row_bytes));
    return std::nullopt;
  }
  if (buf.layout.rows_per_image && *buf.layout.rows_per_image < size.height) {
    enc.fail(fmt::format("rows_per_image {} is below the copy height {}.",
                         *buf.layout.rows_per_image, size.height));
    return std::nullopt;
  }
  if (buf.layout.offset % texel != 0) {
    enc.fail(fmt::format("buffer offset {} is not a multiple of the texel size {}.",
                         buf.layout.offset, texel));
    return std::nullopt;
  }
  // An empty copy succeeds with a blank region, and callers must test for zero size before using
  // it. Returning here also keeps size.height - 1 below from wrapping when the height is 0.
  if (size.width == 0 || size.height == 0) return VkBufferImageCopy{};
  // The last row counts only its real bytes, not a full stride. With 4-byte texels, width 100,
  // height 3, stride 512 and offset 0, the copy needs 512 * 2 + 400 = 1424 bytes, so a buffer of
  // 1424 is enough although three strides would be 1536.
  const uint64_t needed = buf.layout.offset + bpr * (size.height - 1) + row_bytes;
  if (needed > b->size) {
    enc.fail(fmt::format("copy needs {} bytes of buffer {}, which has {}.", needed,
                         quoted(b->label), b->size));
    return std::nullopt;
  }
  VkBufferImageCopy region{};
  region.bufferOffset = buf.layout.offset;
  // Vulkan measures the row length in texels, not bytes: a stride of 512 with 4-byte texels
  // becomes 128.
  region.bufferRowLength = uint32_t(bpr / texel);
  // Zero tells Vulkan that the image rows are tightly packed, so the copy height is used.
  region.bufferImageHeight = buf.layout.rows_per_image.value_or(0);
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageOffset = {int32_t(tex.origin.x), int32_t(tex.origin.y), 0};
  region.imageExtent = {size.width, size.height, 1};
  enc.use(b);
  enc.use(t);
  return region;
}

}  // namespace
}  // namespace detail

using namespace detail;

// The label lives in the encoder state, which the command buffer keeps alive, so the reference
// stays valid after the CommandEncoder itself is gone.
const std::string& CommandBuffer::label() const {
  return impl_->encoder->label;
}

// Always returns an encoder, even when Vulkan fails. The error is stored in it, so recording calls
// do nothing and finish() returns the error; callers can wait until then to check.
CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& desc) {
  auto& dev = owner_->impl;
  auto e = std::make_shared<EncoderImpl>();
  e->device = dev;
  e->label = desc.label;
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Each encoder owns its pool. Vulkan requires external synchronisation per pool, so separate
  // encoders do not contend over a shared one. The transient flag marks the command buffer as
  // short-lived.
  pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool.queueFamilyIndex = dev->queue_family;
  VkResult r = vkCreateCommandPool(dev->device, &pool, nullptr, &e->pool);
  // The three Vulkan steps are chained through r: each runs only if the one before succeeded, and
  // the first failing code is the one reported.
  if (r == VK_SUCCESS) {
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = e->pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    r = vkAllocateCommandBuffers(dev->device, &alloc, &e->cmd);
  }
  if (r == VK_SUCCESS) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // One-time submit means this recording may be submitted to a queue only once; repeating the
    // work needs a new encoder.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    r = vkBeginCommandBuffer(e->cmd, &begin);
  }
  if (r != VK_SUCCESS) {
    e->error = vk_error(r, fmt::format("Creating command encoder {}", quoted(desc.label)));
    dev->report(*e->error);
  } else {
    dev->set_name(VK_OBJECT_TYPE_COMMAND_BUFFER, uint64_t(e->cmd), desc.label);
    // Opens a debug label around the whole command buffer. finish() closes it, and passes nest
    // their own labels inside it.
    dev->begin_label(e->cmd, desc.label);
  }
  dev->created(TraceKind::CreateCommandEncoder, desc.label);
  return CommandEncoder(std::move(e));
}

const std::string& CommandEncoder::label() const {
  return impl_->label;
}

namespace {
// True when the encoder can take a command outside a pass; fails it otherwise.
bool can_record(EncoderImpl& e, const char* what) {
  if (e.finished) {
    e.fail(fmt::format("{} after finish.", what));
    return false;
  }
  if (e.pass_open) {
    e.fail(fmt::format("{} while a pass is open.", what));
    return false;
  }
  return e.ok();
}
}  // namespace

// Returns a pass object in every case. If the pass was refused or its attachments were invalid,
// rendering stays false and the object's methods do nothing, so callers can record without
// checking.
RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
  EncoderImpl& e = *impl_;
  auto s = std::make_unique<RenderPassState>();
  s->encoder = impl_;
  s->label = desc.label;
  if (!can_record(e, "begin_render_pass")) return RenderPass(std::move(s));
  // The flag is set before the attachments are checked, so even a pass that fails below counts as
  // open until its end() runs. opened records that this object is the one that must clear the
  // flag.
  e.pass_open = true;
  s->opened = true;
  const Limits& lim = e.device->limits;
  if (desc.color_attachments.empty() || desc.color_attachments.size() > lim.max_color_attachments) {
    e.fail(fmt::format("render pass {} has {} colour attachments; 1 to {} are allowed.",
                       quoted(desc.label), desc.color_attachments.size(),
                       lim.max_color_attachments));
    return RenderPass(std::move(s));
  }
  std::vector<VkRenderingAttachmentInfo> attachments;
  Extent3D extent;
  for (size_t i = 0; i < desc.color_attachments.size(); ++i) {
    const auto& a = desc.color_attachments[i];
    if (!a.view) {
      e.fail(
          fmt::format("render pass {}: colour attachment {} has no view.", quoted(desc.label), i));
      return RenderPass(std::move(s));
    }
    const auto& t = a.view.impl()->texture;
    if (!contains(t->usage, TextureUsage::RenderAttachment)) {
      e.fail(fmt::format("render pass {}: texture {} lacks RENDER_ATTACHMENT usage.",
                         quoted(desc.label), quoted(t->label)));
      return RenderPass(std::move(s));
    }
    // The first attachment fixes the render size, and the others must match it exactly because the
    // render area, viewport and scissor are shared.
    if (i == 0) extent = t->size;
    if (t->size != extent) {
      e.fail(fmt::format("render pass {}: attachments differ in size.", quoted(desc.label)));
      return RenderPass(std::move(s));
    }
    // The comparison is on textures, not views, so two different views of one texture are rejected
    // too.
    if (std::find(s->attachments.begin(), s->attachments.end(), t) != s->attachments.end()) {
      e.fail(fmt::format("render pass {}: texture {} is attached twice.", quoted(desc.label),
                         quoted(t->label)));
      return RenderPass(std::move(s));
    }
    VkRenderingAttachmentInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    info.imageView = a.view.impl()->view;
    // Attachments and image copies here all name the GENERAL layout, and Vulkan requires an image
    // to be in the named layout when the command runs.
    info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    info.loadOp =
        a.load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // An integer format reads the uint32 member of the clear union, so the double values are
    // converted instead of stored as floats. Negative values and NaN become 0, fractions are cut
    // off (2.7 gives 2) and anything above 4294967295 is held at that maximum, because converting
    // an out-of-range double is undefined in C++.
    if (t->format == TextureFormat::R32Uint) {
      const double c[4] = {a.clear_value.r, a.clear_value.g, a.clear_value.b, a.clear_value.a};
      for (int i = 0; i < 4; ++i)
        info.clearValue.color.uint32[i] =
            c[i] > 0 ? static_cast<uint32_t>(std::fmin(c[i], 4294967295.0)) : 0u;
    } else {
      info.clearValue.color.float32[0] = float(a.clear_value.r);
      info.clearValue.color.float32[1] = float(a.clear_value.g);
      info.clearValue.color.float32[2] = float(a.clear_value.b);
      info.clearValue.color.float32[3] = float(a.clear_value.a);
    }
    attachments.push_back(info);
    // Formats are kept in attachment order for set_pipeline() to compare, and textures for the
    // feedback check in set_bind_group().
    s->formats.push_back(t->format);
    s->attachments.push_back(t);
    e.use(a.view.impl());
  }
  // The barrier comes before vkCmdBeginRendering because Vulkan restricts barriers inside a
  // rendering instance. Draws in the pass add none of their own, so earlier writes they depend on
  // must be covered here.
  full_barrier(e.cmd);
  e.device->begin_label(e.cmd, desc.label);
  VkRenderingInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  info.renderArea = {{0, 0}, {extent.width, extent.height}};
  info.layerCount = 1;
  info.colorAttachmentCount = uint32_t(attachments.size());
  info.pColorAttachments = attachments.data();
  vkCmdBeginRendering(e.cmd, &info);
  // Negative height: normalised y points up and framebuffer row 0 is the top, as in WebGPU.
  VkViewport viewport{0.0f, float(extent.height), float(extent.width), -float(extent.height), 0.0f,
                      1.0f};
  // With height 600 the viewport starts at y 600 and spans -600, so normalised y = 1 lands on row
  // 0 and y = -1 on 600. Viewport and scissor are dynamic state and are set here so that a pass
  // can draw without further calls.
  vkCmdSetViewport(e.cmd, 0, 1, &viewport);
  VkRect2D scissor{{0, 0}, {extent.width, extent.height}};
  vkCmdSetScissor(e.cmd, 0, 1, &scissor);
  // From here on the pass accepts commands, and end() must issue the matching vkCmdEndRendering.
  s->rendering = true;
  s->width = extent.width;
  s->height = extent.height;
  // One flag per allowed slot; the length of this list is also the upper bound that
  // set_vertex_buffer() checks against.
  s->vertex_buffers.assign(lim.max_vertex_buffers, false);
  e.device->trace_event(
      TraceKind::BeginRenderPass, desc.label,
      fmt::format("{} attachments {}x{}", attachments.size(), extent.width, extent.height));
  return RenderPass(std::move(s));
}

RenderPass::RenderPass(std::unique_ptr<RenderPassState> state) : state_(std::move(state)) {}
// Moving empties the source's state pointer, so end() in the moved-from object's destructor does
// nothing and the pass is closed just once.
RenderPass::RenderPass(RenderPass&&) noexcept = default;
RenderPass& RenderPass::operator=(RenderPass&& other) noexcept {
  if (this != &other) {
    // The pass held until now has to be ended before its state is replaced, or its rendering
    // instance would never be closed.
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}
// Dropping the object ends the pass, so an explicit end() is needed only when the encoder must be
// used while the object still exists.
RenderPass::~RenderPass() {
  end();
}

namespace {
// False after end() or a move, for a pass that never began rendering, and once the encoder has
// failed. In those cases the pass methods return silently, since any error has already been
// recorded.
bool active(const std::unique_ptr<RenderPassState>& s) {
  return s && s->rendering && s->encoder->ok();
}
}  // namespace

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  if (!active(state_)) return;
  EncoderImpl& e = *state_->encoder;
  if (!pipeline) return e.fail("set_pipeline with an empty pipeline.");
  const auto& p = pipeline.impl();
  // The pipeline's target formats must equal the attachment formats in number and order, not
  // merely contain them.
  if (p->targets != state_->formats) {
    return e.fail(fmt::format("pipeline {} targets do not match the attachments of render pass {}.",
                              quoted(p->label), quoted(state_->label)));
  }
  vkCmdBindPipeline(e.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
  state_->pipeline = p;
  // A new pipeline may have a different layout, so groups that were already set must be bound
  // again with it at the next draw.
  state_->groups.dirty = true;
  e.use(p);
}

void RenderPass::set_bind_group(uint32_t index, const BindGroup& group,
                                std::span<const uint32_t> dynamic_offsets) {
  if (!active(state_)) return;
  EncoderImpl& e = *state_->encoder;
  if (!set_group(e, state_->groups, index, group, dynamic_offsets)) return;
  // Sampling a texture that the pass also renders to is a feedback loop.
  for (const auto& v : group.impl()->views) {
    if (std::find(state_->attachments.begin(), state_->attachments.end(), v->texture) !=
        state_->attachments.end()) {
      return e.fail(
          fmt::format("bind group {} samples texture {}, which render pass {} renders to.",
                      quoted(group.label()), quoted(v->texture->label), quoted(state_->label)));
    }
  }
}

void RenderPass::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset,
                                   uint64_t size) {
  if (!active(state_)) return;
  EncoderImpl& e = *state_->encoder;
  if (!buffer) return e.fail("set_vertex_buffer with an empty buffer.");
  const auto& b = buffer.impl();
  if (!contains(b->usage, BufferUsage::Vertex)) {
    return e.fail(fmt::format("buffer {} lacks VERTEX usage.", quoted(b->label)));
  }
  if (slot >= state_->vertex_buffers.size()) {
    return e.fail(fmt::format("vertex buffer slot {} exceeds max_vertex_buffers.", slot));
  }
  // WHOLE_SIZE means the rest of the buffer: 100 bytes with offset 40 gives 60. An offset past the
  // end gives 0 instead of a wrapped unsigned value, and the next check then rejects it by its
  // offset.
  if (size == WHOLE_SIZE) size = offset <= b->size ? b->size - offset : 0;
  // The offset is compared with the buffer size before the subtraction, so b->size - offset cannot
  // wrap. Comparing size with the remainder also avoids overflow in offset + size.
  if (offset % 4 != 0 || offset > b->size || size > b->size - offset) {
    return e.fail(
        fmt::format("vertex buffer range {}+{} of buffer {} is misaligned or out of bounds.",
                    offset, size, quoted(b->label)));
  }
  // The size is passed on so vertex fetches stay inside the bound range.
  VkDeviceSize off = offset, range = size;
  // The null last argument passes no strides, so the strides come from the pipeline.
  vkCmdBindVertexBuffers2(e.cmd, slot, 1, &b->buffer, &off, &range, nullptr);
  state_->vertex_buffers[slot] = true;
  e.use(b);
}

void RenderPass::set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset,
                                  uint64_t size) {
  if (!active(state_)) return;
  EncoderImpl& e = *state_->encoder;
  if (!buffer) return e.fail("set_index_buffer with an empty buffer.");
  const auto& b = buffer.impl();
  if (!contains(b->usage, BufferUsage::Index)) {
    return e.fail(fmt::format("buffer {} lacks INDEX usage.", quoted(b->label)));
  }
  // The offset must be a multiple of the index size, so 6 is valid for 16-bit indices but not for
  // 32-bit ones.
  const uint64_t index_size = format == IndexFormat::Uint16 ? 2 : 4;
  if (size == WHOLE_SIZE) size = offset <= b->size ? b->size - offset : 0;
  if (offset % index_size != 0 || offset > b->size || size > b->size - offset) {
    return e.fail(
        fmt::format("index buffer range {}+{} of buffer {} is misaligned or out of bounds.", offset,
                    size, quoted(b->label)));
  }
  vkCmdBindIndexBuffer(e.cmd, b->buffer, offset,
                       format == IndexFormat::Uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  state_->index_buffer = true;
  e.use(b);
}

namespace {
// State is checked at draw time, so pipeline, buffers and groups may be set in any order before
// it. Vertex buffers are required for slots 0 up to the pipeline's count, without gaps. Group
// binding comes last, after the cheaper checks have passed.
bool ready_to_draw(RenderPassState& s, bool indexed) {
  EncoderImpl& e = *s.encoder;
  if (!s.pipeline) {
    e.fail(fmt::format("draw in render pass {} without a pipeline.", quoted(s.label)));
    return false;
  }
  for (uint32_t i = 0; i < s.pipeline->vertex_buffer_count; ++i) {
    if (!s.vertex_buffers[i]) {
      e.fail(fmt::format("pipeline {} needs vertex buffer {}, which is not set.",
                         quoted(s.pipeline->label), i));
      return false;
    }
  }
  if (indexed && !s.index_buffer) {
    e.fail(fmt::format("indexed draw in render pass {} without an index buffer.", quoted(s.label)));
    return false;
  }
  return flush_groups(e, s.groups, *s.pipeline->layout, VK_PIPELINE_BIND_POINT_GRAPHICS,
                      s.pipeline->label);
}
}  // namespace

void RenderPass::set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!active(state_)) return;
  // The rectangle is cut to the render area instead of being rejected. On an 800-wide target, x
  // 700 with width 300 becomes 700 and 100, while x 900 becomes 800 with width 0, which draws
  // nothing. Clamping x first keeps width - x0 from wrapping.
  const uint32_t x0 = std::min(x, state_->width);
  const uint32_t y0 = std::min(y, state_->height);
  const uint32_t w = std::min<uint64_t>(width, state_->width - x0);
  const uint32_t h = std::min<uint64_t>(height, state_->height - y0);
  VkRect2D scissor{{int32_t(x0), int32_t(y0)}, {w, h}};
  vkCmdSetScissor(state_->encoder->cmd, 0, 1, &scissor);
}

void RenderPass::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                      uint32_t first_instance) {
  if (!active(state_) || !ready_to_draw(*state_, false)) return;
  vkCmdDraw(state_->encoder->cmd, vertex_count, instance_count, first_vertex, first_instance);
  state_->encoder->device->trace_event(
      TraceKind::Draw, state_->pipeline->label,
      fmt::format("{} vertices x {} instances", vertex_count, instance_count));
}

void RenderPass::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                              int32_t base_vertex, uint32_t first_instance) {
  if (!active(state_) || !ready_to_draw(*state_, true)) return;
  vkCmdDrawIndexed(state_->encoder->cmd, index_count, instance_count, first_index, base_vertex,
                   first_instance);
  state_->encoder->device->trace_event(
      TraceKind::DrawIndexed, state_->pipeline->label,
      fmt::format("{} indices x {} instances", index_count, instance_count));
}

void RenderPass::draw_indirect(const Buffer& indirect_buffer, uint64_t indirect_offset) {
  if (!active(state_)) return;
  EncoderImpl& e = *state_->encoder;
  if (!indirect_buffer) return e.fail("draw_indirect with an empty buffer.");
  const auto& b = indirect_buffer.impl();
  if (!contains(b->usage, BufferUsage::Indirect)) {
    return e.fail(fmt::format("buffer {} lacks INDIRECT usage.", quoted(b->label)));
  }
  // A draw record is four 32-bit values, 16 bytes. In a 64-byte buffer offset 48 is the last valid
  // one; 52 leaves only 12 bytes. The offset test comes first so the subtraction cannot wrap.
  if (indirect_offset % 4 != 0 || indirect_offset > b->size || b->size - indirect_offset < 16) {
    return e.fail(fmt::format(
        "indirect offset {} of buffer {} ({} bytes) is misaligned or leaves no 16-byte record.",
        indirect_offset, quoted(b->label), b->size));
  }
  if (!ready_to_draw(*state_, false)) return;
  // Exactly one record is read, so the stride of 16 has no effect on which bytes are used.
  vkCmdDrawIndirect(e.cmd, b->buffer, indirect_offset, 1, 16);
  e.use(b);
  e.device->trace_event(TraceKind::DrawIndirect, state_->pipeline->label,
                        fmt::format("{} at {}", b->label, indirect_offset));
}

// Can be called repeatedly: the state is released at the end, and later calls, including the one
// from the destructor, return at once.
void RenderPass::end() {
  if (!state_) return;
  EncoderImpl& e = *state_->encoder;
  // Rendering is closed even if the encoder failed during the pass, so begin and end stay paired.
  // The label closes after it because it was opened before vkCmdBeginRendering.
  if (state_->rendering) {
    vkCmdEndRendering(e.cmd);
    e.device->end_label(e.cmd);
  }
  // A pass that was refused because another was open must not clear the flag, which belongs to
  // that other pass.
  if (state_->opened) e.pass_open = false;
  state_.reset();
}

ComputePass CommandEncoder::begin_compute_pass(const ComputePassDescriptor& desc) {
  EncoderImpl& e = *impl_;
  auto s = std::make_unique<ComputePassState>();
  s->encoder = impl_;
  s->label = desc.label;
  // A refusal either fails the encoder or finds it already failed, so the compute methods need to
  // test only ok() and have no counterpart to the rendering flag.
  if (!can_record(e, "begin_compute_pass")) return ComputePass(std::move(s));
  e.pass_open = true;
  s->opened = true;
  // Vulkan has no begin command for compute, so the pass exists only as a debug label and the
  // pass_open flag.
  e.device->begin_label(e.cmd, desc.label);
  e.device->trace_event(TraceKind::BeginComputePass, desc.label);
  return ComputePass(std::move(s));
}

ComputePass::ComputePass(std::unique_ptr<ComputePassState> state) : state_(std::move(state)) {}
ComputePass::ComputePass(ComputePass&&) noexcept = default;
ComputePass& ComputePass::operator=(ComputePass&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}
ComputePass::~ComputePass() {
  end();
}

void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
  if (!state_ || !state_->encoder->ok()) return;
  EncoderImpl& e = *state_->encoder;
  if (!pipeline) return e.fail("set_pipeline with an empty compute pipeline.");
  vkCmdBindPipeline(e.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.impl()->pipeline);
  state_->pipeline = pipeline.impl();
  // As in a render pass, the groups must be bound again for the new pipeline's layout.
  state_->groups.dirty = true;
  e.use(pipeline.impl());
}

void ComputePass::set_bind_group(uint32_t index, const BindGroup& group,
                                 std::span<const uint32_t> dynamic_offsets) {
  if (!state_ || !state_->encoder->ok()) return;
  set_group(*state_->encoder, state_->groups, index, group, dynamic_offsets);
}

void ComputePass::dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) {
  if (!state_ || !state_->encoder->ok()) return;
  EncoderImpl& e = *state_->encoder;
  // The limit applies to each dimension on its own, not to the product of the three.
  const uint32_t max = e.device->limits.max_compute_workgroups_per_dimension;
  if (x > max || y > max || z > max) {
    return e.fail(fmt::format(
        "dispatch ({}, {}, {}) exceeds max_compute_workgroups_per_dimension {}.", x, y, z, max));
  }
  if (!state_->pipeline)
    return e.fail(
        fmt::format("dispatch in compute pass {} without a pipeline.", quoted(state_->label)));
  if (!flush_groups(e, state_->groups, *state_->pipeline->layout, VK_PIPELINE_BIND_POINT_COMPUTE,
                    state_->pipeline->label)) {
    return;
  }
  e.device->trace_event(TraceKind::Dispatch, state_->pipeline->label,
                        fmt::format("{}x{}x{}", x, y, z));
  // A dispatch with a zero dimension is still validated and traced, so mistakes show up, but it
  // records neither a barrier nor a dispatch.
  if (x == 0 || y == 0 || z == 0) return;
  // Each dispatch sees the writes of the one before, as in WebGPU.
  full_barrier(e.cmd);
  vkCmdDispatch(e.cmd, x, y, z);
}

void ComputePass::dispatch_workgroups_indirect(const Buffer& indirect_buffer,
                                               uint64_t indirect_offset) {
  if (!state_ || !state_->encoder->ok()) return;
  EncoderImpl& e = *state_->encoder;
  if (!indirect_buffer) return e.fail("dispatch_workgroups_indirect with an empty buffer.");
  const auto& b = indirect_buffer.impl();
  if (!contains(b->usage, BufferUsage::Indirect)) {
    return e.fail(fmt::format("buffer {} lacks INDIRECT usage.", quoted(b->label)));
  }
  // A dispatch record is three 32-bit counts, 12 bytes, so in a 64-byte buffer offset 52 is
  // accepted and 56, with 8 bytes left, is not.
  if (indirect_offset % 4 != 0 || indirect_offset > b->size || b->size - indirect_offset < 12) {
    return e.fail(fmt::format(
        "indirect offset {} of buffer {} ({} bytes) is misaligned or leaves no 12-byte record.",
        indirect_offset, quoted(b->label), b->size));
  }
  if (!state_->pipeline)
    return e.fail(
        fmt::format("dispatch in compute pass {} without a pipeline.", quoted(state_->label)));
  if (!flush_groups(e, state_->groups, *state_->pipeline->layout, VK_PIPELINE_BIND_POINT_COMPUTE,
                    state_->pipeline->label)) {
    return;
  }
  e.device->trace_event(TraceKind::Dispatch, state_->pipeline->label,
                        fmt::format("indirect {} at {}", b->label, indirect_offset));
  // Recorded before the dispatch so that counts written by an earlier dispatch are visible when
  // the GPU reads them, along with the shader's other inputs.
  full_barrier(e.cmd);
  vkCmdDispatchIndirect(e.cmd, b->buffer, indirect_offset);
  e.use(b);
}

void ComputePass::end() {
  if (!state_) return;
  EncoderImpl& e = *state_->encoder;
  if (state_->opened) {
    if (e.ok()) e.device->end_label(e.cmd);
    e.pass_open = false;
  }
  state_.reset();
}

void CommandEncoder::clear_buffer(const Buffer& buffer, uint64_t offset, uint64_t size) {
  EncoderImpl& e = *impl_;
  if (!can_record(e, "clear_buffer")) return;
  if (!buffer) return e.fail("clear_buffer with an empty buffer.");
  const auto& b = buffer.impl();
  if (!contains(b->usage, BufferUsage::CopyDst))
    return e.fail(fmt::format("buffer {} lacks COPY_DST usage.", quoted(b->label)));
  if (size == WHOLE_SIZE) size = offset <= b->size ? b->size - offset : 0;
  // vkCmdFillBuffer works in 4-byte words, so both offset and size must be multiples of 4. This
  // also applies to a size worked out from WHOLE_SIZE: clearing all of a 10-byte buffer fails
  // because 10 is not a multiple of 4.
  if (offset % 4 != 0 || size % 4 != 0 || offset > b->size || size > b->size - offset) {
    return e.fail(fmt::format(
        "clear_buffer range {}+{} of buffer {} ({} bytes) is misaligned or out of bounds.", offset,
        size, quoted(b->label), b->size));
  }
  e.use(b);
  e.device->trace_event(TraceKind::ClearBuffer, b->label,
                        fmt::format("{} bytes at {}", size, offset));
  // Vulkan requires a non-zero fill size, so an empty clear ends here after validation and
  // tracing.
  if (size == 0) return;
  full_barrier(e.cmd);
  vkCmdFillBuffer(e.cmd, b->buffer, offset, size, 0);
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset,
                                           const Buffer& destination, uint64_t destination_offset,
                                           uint64_t size) {
  EncoderImpl& e = *impl_;
  if (!can_record(e, "copy_buffer_to_buffer")) return;
  if (!source || !destination) return e.fail("copy_buffer_to_buffer with an empty buffer.");
  const auto& s = source.impl();
  const auto& d = destination.impl();
  if (!contains(s->usage, BufferUsage::CopySrc) || !contains(d->usage, BufferUsage::CopyDst)) {
    return e.fail(fmt::format("copy from buffer {} to buffer {} lacks COPY_SRC/COPY_DST usage.",
                              quoted(s->label), quoted(d->label)));
  }
  // Copies within one buffer are refused even when the two ranges do not overlap.
  if (s == d)
    return e.fail(fmt::format("copy_buffer_to_buffer within buffer {}.", quoted(s->label)));
  // Each range is tested as offset first, then size against what remains, so neither the
  // subtraction nor a sum can wrap for large 64-bit values.
  if (source_offset % 4 != 0 || destination_offset % 4 != 0 || size % 4 != 0 ||
      source_offset > s->size || size > s->size - source_offset || destination_offset > d->size ||
      size > d->size - destination_offset) {
    return e.fail(
        fmt::format("copy of {} bytes from {}+{} to {}+{} is misaligned or out of bounds.", size,
                    quoted(s->label), source_offset, quoted(d->label), destination_offset));
  }
  e.use(s);
  e.use(d);
  e.device->trace_event(TraceKind::CopyBufferToBuffer, s->label + " -> " + d->label,
                        fmt::format("{} bytes", size));
  // An empty copy is valid for the caller, but Vulkan requires a non-zero region size.
  if (size == 0) return;
  full_barrier(e.cmd);
  VkBufferCopy region{source_offset, destination_offset, size};
  vkCmdCopyBuffer(e.cmd, s->buffer, d->buffer, 1, &region);
}

void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source,
                                            const ImageCopyBuffer& destination,
                                            Extent3D copy_size) {
  EncoderImpl& e = *impl_;
  if (!can_record(e, "copy_texture_to_buffer")) return;
  auto region = texture_buffer_region(e, source, destination, copy_size, true);
  if (!region) return;
  e.device->trace_event(TraceKind::CopyTextureToBuffer,
                        source.texture.label() + " -> " + destination.buffer.label(),
                        fmt::format("{}x{}", copy_size.width, copy_size.height));
  // For an empty copy the region is blank, so this return has to come before it is used.
  if (copy_size.width == 0 || copy_size.height == 0) return;
  full_barrier(e.cmd);
  vkCmdCopyImageToBuffer(e.cmd, source.texture.impl()->image, VK_IMAGE_LAYOUT_GENERAL,
                         destination.buffer.impl()->buffer, 1, &*region);
}

void CommandEncoder::copy_buffer_to_texture(const ImageCopyBuffer& source,
                                            const ImageCopyTexture& destination,
                                            Extent3D copy_size) {
  EncoderImpl& e = *impl_;
  if (!can_record(e, "copy_buffer_to_texture")) return;
  // The texture is always the first argument of the helper, so the two sides are swapped compared
  // with copy_texture_to_buffer(), and false marks the texture as the destination.
  auto region = texture_buffer_region(e, destination, source, copy_size, false);
  if (!region) return;
  e.device->trace_event(TraceKind::CopyBufferToTexture,
                        source.buffer.label() + " -> " + destination.texture.label(),
                        fmt::format("{}x{}", copy_size.width, copy_size.height));
  if (copy_size.width == 0 || copy_size.height == 0) return;
  full_barrier(e.cmd);
  vkCmdCopyBufferToImage(e.cmd, source.buffer.impl()->buffer, destination.texture.impl()->image,
                         VK_IMAGE_LAYOUT_GENERAL, 1, &*region);
}

void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& source,
                                             const ImageCopyTexture& destination,
                                             Extent3D copy_size) {
  EncoderImpl& e = *impl_;
  if (!can_record(e, "copy_texture_to_texture")) return;
  if (!source.texture || !destination.texture)
    return e.fail("copy_texture_to_texture with an empty texture.");
  const auto& s = source.texture.impl();
  const auto& d = destination.texture.impl();
  if (!contains(s->usage, TextureUsage::CopySrc) || !contains(d->usage, TextureUsage::CopyDst)) {
    return e.fail(fmt::format("copy from texture {} to texture {} lacks COPY_SRC/COPY_DST usage.",
                              quoted(s->label), quoted(d->label)));
  }
  // Source and destination must be different textures, even if the two regions would not overlap.
  if (s == d)
    return e.fail(fmt::format("copy_texture_to_texture within texture {}.", quoted(s->label)));
  // No conversion takes place in an image copy, so the formats must be identical, not just equal
  // in texel size.
  if (s->format != d->format) {
    return e.fail(fmt::format("copy from {} texture {} to {} texture {}: formats differ.",
                              format_name(s->format), quoted(s->label), format_name(d->format),
                              quoted(d->label)));
  }
  // Applies the same rules to both ends: mip 0, one layer, and a rectangle inside the texture,
  // summed in 64 bits so a large origin cannot wrap back into range.
  auto inside = [&](const ImageCopyTexture& t, const TextureImpl& impl) {
    return t.mip_level == 0 && t.origin.z == 0 && copy_size.depth_or_array_layers == 1 &&
           uint64_t(t.origin.x) + copy_size.width <= impl.size.width &&
           uint64_t(t.origin.y) + copy_size.height <= impl.size.height;
  };
  if (!inside(source, *s) || !inside(destination, *d)) {
    return e.fail(fmt::format("copy region {}x{} between textures {} and {} is out of bounds.",
                              copy_size.width, copy_size.height, quoted(s->label),
                              quoted(d->label)));
  }
  e.use(s);
  e.use(d);
  e.device->trace_event(TraceKind::CopyTextureToTexture, s->label + " -> " + d->label,
                        fmt::format("{}x{}", copy_size.width, copy_size.height));
  if (copy_size.width == 0 || copy_size.height == 0) return;
  full_barrier(e.cmd);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.srcOffset = {int32_t(source.origin.x), int32_t(source.origin.y), 0};
  // Both ends use the colour aspect of mip 0, layer 0, which the check above has already enforced.
  region.dstSubresource = region.srcSubresource;
  region.dstOffset = {int32_t(destination.origin.x), int32_t(destination.origin.y), 0};
  region.extent = {copy_size.width, copy_size.height, 1};
  vkCmdCopyImage(e.cmd, s->image, VK_IMAGE_LAYOUT_GENERAL, d->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                 &region);
}

void CommandEncoder::write_timestamp(const QuerySet& query_set, uint32_t index) {
  EncoderImpl& e = *impl_;
  if (!can_record(e, "write_timestamp")) return;
  if (!query_set) return e.fail("write_timestamp with an empty query set.");
  const auto& q = query_set.impl();
  // Vulkan handles are valid only on the device that created them, so a pool from another device
  // must never reach this command buffer.
  if (q->device != e.device)
    return e.fail(fmt::format("query set {} belongs to another device.", quoted(q->label)));
  if (index >= q->count) {
    return e.fail(fmt::format("timestamp {} is outside query set {} of {}.", index,
                              quoted(q->label), q->count));
  }
  // The query set is passed as an untyped shared pointer, which keeps its pool alive without the
  // encoder knowing its type.
  e.use(std::shared_ptr<void>(q));
  e.device->trace_event(TraceKind::WriteTimestamp, q->label, fmt::format("at {}", index));
  full_barrier(e.cmd);
  // A query must be reset before it is written. Resetting just this index leaves the other
  // timestamps in the set alone and lets a slot be reused. Vulkan forbids the reset inside a
  // rendering instance, which is why can_record() rejects open passes.
  vkCmdResetQueryPool(e.cmd, q->pool, index, 1);
  // With the all-commands stage, the time is taken once all earlier commands have completed, so
  // two timestamps around a piece of work measure it in full.
  vkCmdWriteTimestamp2(e.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, q->pool, index);
}

// Gives either a command buffer or the first error of the whole recording, including one from
// creating the encoder. The open pass must be ended or destroyed first, and a second call fails.
std::expected<CommandBuffer, GpuError> CommandEncoder::finish() {
  EncoderImpl& e = *impl_;
  if (e.finished) {
    e.fail("finish called twice.");
  } else if (e.pass_open) {
    e.fail("finish while a pass is open.");
  }
  if (!e.ok()) return std::unexpected(*e.error);
  // Has to be the last barrier recorded, after all GPU writes, so that it covers the results the
  // host will read.
  host_read_barrier(e.cmd);
  e.device->end_label(e.cmd);
  VkResult r = vkEndCommandBuffer(e.cmd);
  // Set before the result is checked, so the encoder refuses further commands even if ending the
  // command buffer failed.
  e.finished = true;
  if (r != VK_SUCCESS) {
    e.error = vk_error(r, fmt::format("Finishing command encoder {}", quoted(e.label)));
    return std::unexpected(*e.error);
  }
  // The command buffer shares the encoder state instead of copying it, which keeps the pool and
  // the registered resources alive for as long as the command buffer exists.
  return CommandBuffer(std::make_shared<CommandBufferImpl>(CommandBufferImpl{impl_}));
}

}  // namespace zelvik::gpu
