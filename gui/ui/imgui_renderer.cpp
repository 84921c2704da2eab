/*
 * Draws Dear ImGui's draw lists through the GPU layer with one pipeline, one small uniform buffer
 * and a bind group for each texture. The fixed parts are built once at creation; the font atlas is
 * uploaded after that, and again after each rebuild. While a frame is being built, views are
 * exchanged for ids that are really pointers to cached texture entries, and the draw commands
 * carry those pointers back to the renderer. Rendering merges the lists into shared vertex and
 * index buffers, records one pass, submits it, and then drops cached entries that were not asked
 * for.
 */
#include "gui/ui/imgui_renderer.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "gui/ui/frame_parts.hpp"
#include "gui_shaders.hpp"

namespace zelvik::gui::ui {
namespace {

std::string text(const gpu::GpuError& e) {
  return e.message;
}

// Adding 3 and clearing the two low bits rounds up: 6 becomes 9, then 8, while 8 becomes 11, then
// 8 again.
uint64_t round_up4(uint64_t n) {
  return (n + 3) & ~uint64_t{3};
}

}  // namespace

std::expected<std::unique_ptr<ImGuiRenderer>, std::string> ImGuiRenderer::create(
    gpu::Device device, gpu::TextureFormat target_format) {
  // The constructor is private, so make_unique cannot be used. On an early return below, the
  // unique_ptr frees the half-built renderer.
  std::unique_ptr<ImGuiRenderer> r(new ImGuiRenderer());
  r->device_ = device;
  r->queue_ = device.queue();
  r->target_format_ = target_format;

  const gpu::EmbeddedShader* shader = gpu::find_embedded_shader(gui_shaders(), "ui/shaders/imgui");
  if (shader == nullptr) return std::unexpected(std::string("the GUI shader is missing"));
  auto module = device.create_shader_module(gpu::shader_module_descriptor("gui", *shader));
  if (!module) return std::unexpected(text(module.error()));

  // Group 0 holds what is constant for a frame and group 1 what changes with the texture, so
  // switching textures between draws rebinds only group 1.
  auto frame_layout = device.create_bind_group_layout(
      {"gui frame", {{0, gpu::ShaderStage::Vertex, gpu::BufferBindingLayout{}}}});
  if (!frame_layout) return std::unexpected(text(frame_layout.error()));
  auto texture_layout = device.create_bind_group_layout(
      {"gui texture",
       {{0, gpu::ShaderStage::Fragment, gpu::TextureBindingLayout{}},
        {1, gpu::ShaderStage::Fragment, gpu::SamplerBindingLayout{}}}});
  if (!texture_layout) return std::unexpected(text(texture_layout.error()));
  r->frame_layout_ = *frame_layout;
  r->texture_layout_ = *texture_layout;
  auto layout = device.create_pipeline_layout({"gui", {*frame_layout, *texture_layout}});
  if (!layout) return std::unexpected(text(layout.error()));

  gpu::RenderPipelineDescriptor desc;
  desc.label = "gui";
  desc.layout = *layout;
  desc.vertex.module = *module;
  desc.vertex.buffers = {{sizeof(ImDrawVert),
                          gpu::VertexStepMode::Vertex,
                          {{gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, pos), 0},
                           {gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, uv), 1},
                           {gpu::VertexFormat::Uint32, offsetof(ImDrawVert, col), 2}}}};
  // Colours come with straight alpha, so the source colour is multiplied by it here. The alpha
  // channel uses One instead, which keeps an opaque target opaque: 0.5 drawn over 1 gives 0.5 + 1
  // * 0.5 = 1, where SrcAlpha would give 0.75.
  gpu::BlendState blend{
      {gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::OneMinusSrcAlpha, gpu::BlendOperation::Add},
      {gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha, gpu::BlendOperation::Add}};
  desc.fragment = gpu::FragmentState{*module, "fs_main", {{target_format, blend}}};
  auto pipeline = device.create_render_pipeline(desc);
  if (!pipeline) return std::unexpected(text(pipeline.error()));
  r->pipeline_ = *pipeline;

  gpu::SamplerDescriptor sampler;
  sampler.label = "gui";
  sampler.mag_filter = gpu::FilterMode::Linear;
  sampler.min_filter = gpu::FilterMode::Linear;
  auto made_sampler = device.create_sampler(sampler);
  if (!made_sampler) return std::unexpected(text(made_sampler.error()));
  r->sampler_ = *made_sampler;

  // Sixteen bytes are four floats: the x and y scale, then the x and y offset, in the order render
  // writes them.
  auto uniforms = device.create_buffer(
      {"gui frame", 16, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst, false});
  if (!uniforms) return std::unexpected(text(uniforms.error()));
  r->uniforms_ = *uniforms;
  auto group = device.create_bind_group(
      {"gui frame", *frame_layout, {{0, gpu::BufferBinding{*uniforms, 0, 16}}}});
  if (!group) return std::unexpected(text(group.error()));
  r->frame_group_ = *group;
  return r;
}

std::expected<gpu::BindGroup, std::string> ImGuiRenderer::bind_texture(
    const gpu::TextureView& view) {
  auto group =
      device_.create_bind_group({"gui texture", texture_layout_, {{0, view}, {1, sampler_}}});
  if (!group) return std::unexpected(text(group.error()));
  return *group;
}

std::expected<void, std::string> ImGuiRenderer::upload_font_atlas(ImFontAtlas& atlas) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Builds the atlas first if that has not been done. The pixels stay the atlas's property, so
  // they are not freed here.
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  gpu::TextureDescriptor desc;
  desc.label = "gui font atlas";
  desc.size = {uint32_t(width), uint32_t(height), 1};
  desc.format = gpu::TextureFormat::Rgba8Unorm;
  desc.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
  auto texture = device_.create_texture(desc);
  if (!texture) return std::unexpected(text(texture.error()));
  queue_.write_texture(
      {*texture, 0, {}}, std::as_bytes(std::span(pixels, size_t(width) * size_t(height) * 4)),
      {0, uint32_t(width) * 4, uint32_t(height)}, {uint32_t(width), uint32_t(height), 1});
  auto view = texture->create_view();
  if (!view) return std::unexpected(text(view.error()));
  auto group = bind_texture(*view);
  if (!group) return std::unexpected(group.error());
  // This frees the previous font entry, so draw data that still carries its id must not be
  // rendered after this point.
  font_ = std::make_unique<DrawTexture>(DrawTexture{*view, *group, true});
  atlas.SetTexID(static_cast<ImTextureID>(font_.get()));
  return {};
}

std::expected<gpu::TextureView, std::string> ImGuiRenderer::upload_rgba(
    const std::string& label, std::uint32_t width, std::uint32_t height,
    const std::vector<std::uint8_t>& pixels) {
  // The upload below reads width * 4 bytes for each row, so a shorter vector would be read past
  // its end. The product is taken in size_t so that large sides do not wrap at 32 bits; a 64 x 64
  // picture needs 16384 bytes.
  if (width == 0 || height == 0 || pixels.size() != std::size_t(width) * height * 4) {
    return std::unexpected(std::string("the picture's size does not match its pixels"));
  }
  gpu::TextureDescriptor desc;
  desc.label = label;
  desc.size = {width, height, 1};
  desc.format = gpu::TextureFormat::Rgba8Unorm;
  desc.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
  auto texture = device_.create_texture(desc);
  if (!texture) return std::unexpected(text(texture.error()));
  queue_.write_texture({*texture, 0, {}}, std::as_bytes(std::span(pixels)), {0, width * 4, height},
                       {width, height, 1});
  auto view = texture->create_view();
  if (!view) return std::unexpected(text(view.error()));
  return *view;
}

void* ImGuiRenderer::texture_id(const gpu::TextureView& view) {
  // Keyed by the address of the view's implementation object, so asking for the same view again
  // gives the same id without a new bind group. Each entry has its own heap allocation, so the
  // pointer handed out does not move when the map grows.
  auto& slot = textures_[view.impl().get()];
  if (!slot) {
    auto group = bind_texture(view);
    if (!group) return font_.get();
    slot = std::make_unique<DrawTexture>(DrawTexture{view, *group, true});
  }
  // Keeps the entry through the sweep at the end of the next render.
  slot->used = true;
  return slot.get();
}

std::expected<void, std::string> ImGuiRenderer::warm_up_sampling(
    std::span<const gpu::TextureFormat> formats) {
  if (formats.empty()) return {};
  // Normalised coordinates straight through: scale 1, offset 0.
  const float uniforms[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  // The uniforms, vertices, indices and target are made for this call alone; only the pipeline,
  // layouts and sampler are shared with render, and neither function changes those.
  auto uniform_buffer = device_.create_buffer_init(
      {"gui warm-up frame", std::as_bytes(std::span(uniforms)), gpu::BufferUsage::Uniform});
  if (!uniform_buffer) return std::unexpected(text(uniform_buffer.error()));
  auto frame_group = device_.create_bind_group(
      {"gui warm-up frame", frame_layout_, {{0, gpu::BufferBinding{*uniform_buffer, 0, 16}}}});
  if (!frame_group) return std::unexpected(text(frame_group.error()));
  // One oversized triangle covers the whole of clip space, which runs from -1 to 1. Its texture
  // coordinates reach 2 at the far corners, so they run from 0 to 1 across the visible square.
  const ImDrawVert triangle[3] = {{{-1.0f, -1.0f}, {0.0f, 0.0f}, 0xffffffffu},
                                  {{3.0f, -1.0f}, {2.0f, 0.0f}, 0xffffffffu},
                                  {{-1.0f, 3.0f}, {0.0f, 2.0f}, 0xffffffffu}};
  auto vertices = device_.create_buffer_init(
      {"gui warm-up vertices", std::as_bytes(std::span(triangle)), gpu::BufferUsage::Vertex});
  if (!vertices) return std::unexpected(text(vertices.error()));
  const ImDrawIdx order[4] = {0, 1, 2, 0};  // a multiple of four bytes
  auto indices = device_.create_buffer_init(
      {"gui warm-up indices", std::as_bytes(std::span(order)), gpu::BufferUsage::Index});
  if (!indices) return std::unexpected(text(indices.error()));
  // The format has to be the one the pipeline was created for, or the pipeline could not be used
  // in this pass.
  auto target = device_.create_texture({"gui warm-up target",
                                        {4, 4, 1},
                                        1,
                                        1,
                                        gpu::TextureDimension::D2,
                                        target_format_,
                                        gpu::TextureUsage::RenderAttachment});
  if (!target) return std::unexpected(text(target.error()));
  auto target_view = target->create_view();
  if (!target_view) return std::unexpected(text(target_view.error()));

  // Sides that are powers of two and sides that are not make different programs (a texture
  // with one side of each, rarer, is left to its first frame).
  constexpr std::array<std::array<std::uint32_t, 2>, 2> kSides = {{{4, 4}, {3, 3}}};
  // All groups are made before recording starts, so a failure returns with nothing submitted. Two
  // formats give four textures and so four draws.
  std::vector<gpu::BindGroup> groups;
  for (const gpu::TextureFormat format : formats) {
    for (const auto& [w, h] : kSides) {
      // Nothing is written to the texture: the draw only has to sample the format, and what it
      // reads does not matter.
      auto texture = device_.create_texture({"gui warm-up texture",
                                             {w, h, 1},
                                             1,
                                             1,
                                             gpu::TextureDimension::D2,
                                             format,
                                             gpu::TextureUsage::TextureBinding});
      if (!texture) return std::unexpected(text(texture.error()));
      auto view = texture->create_view();
      if (!view) return std::unexpected(text(view.error()));
      auto group = bind_texture(*view);
      if (!group) return std::unexpected(group.error());
      groups.push_back(*group);
    }
  }
  gpu::CommandEncoder encoder = device_.create_command_encoder({"gui warm-up"});
  {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"gui warm-up",
         {{*target_view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {0.0, 0.0, 0.0, 1.0}}}});
    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, *frame_group);
    pass.set_vertex_buffer(0, *vertices);
    pass.set_index_buffer(
        *indices, sizeof(ImDrawIdx) == 2 ? gpu::IndexFormat::Uint16 : gpu::IndexFormat::Uint32);
    pass.set_scissor_rect(0, 0, 4, 4);
    for (const gpu::BindGroup& group : groups) {
      pass.set_bind_group(1, group);
      // Three indices are drawn; the fourth in the buffer is only padding.
      pass.draw_indexed(3, 1, 0, 0);
    }
    pass.end();
  }
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(text(commands.error()));
  queue_.submit(*commands);
  return {};
}

// Grows by doubling from 64 KiB, so a slowly growing interface does not make a new buffer every
// frame: 100000 bytes get 131072. The old contents are not carried over, so the caller has to
// write everything it needs afterwards.
void ImGuiRenderer::ensure_buffer(gpu::Buffer& buffer, uint64_t size, gpu::BufferUsage usage,
                                  const char* label) {
  if (buffer && buffer.size() >= size) return;
  uint64_t capacity = 64 * 1024;
  while (capacity < size) capacity *= 2;
  auto made = device_.create_buffer({label, capacity, usage | gpu::BufferUsage::CopyDst, false});
  if (made) buffer = *made;
}

void ImGuiRenderer::render(const ImDrawData& data, const gpu::TextureView& target,
                           gpu::Color clear) {
  const float fb_w = data.DisplaySize.x * data.FramebufferScale.x;
  const float fb_h = data.DisplaySize.y * data.FramebufferScale.y;

  // Points to normalised coordinates; y points up in the layer's clip space.
  const float uniforms[4] = {2.0f / data.DisplaySize.x, -2.0f / data.DisplaySize.y,
                             -1.0f - data.DisplayPos.x * 2.0f / data.DisplaySize.x,
                             1.0f + data.DisplayPos.y * 2.0f / data.DisplaySize.y};
  // Held in an optional so that the reset below can end the timing before recording starts,
  // without putting the uploads in a scope of their own.
  std::optional<FramePartTimer> writes(std::in_place, "ui writes");
  // For an 800 x 600 display at the origin the values are 0.0025, about -0.0033, -1 and 1. Point
  // (0, 0) then lands on (-1, 1), the top left, and (800, 600) on (1, -1), the bottom right.
  queue_.write_buffer(uniforms_, 0, std::as_bytes(std::span(uniforms)));

  const uint64_t vertex_bytes = uint64_t(data.TotalVtxCount) * sizeof(ImDrawVert);
  const uint64_t index_bytes = round_up4(uint64_t(data.TotalIdxCount) * sizeof(ImDrawIdx));
  if (vertex_bytes > 0) {
    ensure_buffer(vertices_, vertex_bytes, gpu::BufferUsage::Vertex, "gui vertices");
    ensure_buffer(indices_, index_bytes, gpu::BufferUsage::Index, "gui indices");
    // One staging block serves the vertices and then the indices, so it takes the larger size. It
    // is a member so that its memory is reused from frame to frame.
    staging_.resize(std::max<uint64_t>(vertex_bytes, index_bytes));
    std::size_t at = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
      const ImDrawList* list = data.CmdLists[n];
      const std::size_t bytes = size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
      std::memcpy(staging_.data() + at, list->VtxBuffer.Data, bytes);
      at += bytes;
    }
    // The block is overwritten with indices right after this, so the write must have taken the
    // bytes by the time it returns.
    queue_.write_buffer(vertices_, 0, std::span(staging_.data(), vertex_bytes));
    // Clears leftover vertex data, so the padding after an odd number of 16-bit indices is zero.
    std::fill(staging_.begin(), staging_.begin() + index_bytes, std::byte{0});
    at = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
      const ImDrawList* list = data.CmdLists[n];
      const std::size_t bytes = size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
      std::memcpy(staging_.data() + at, list->IdxBuffer.Data, bytes);
      at += bytes;
    }
    queue_.write_buffer(indices_, 0, std::span(staging_.data(), index_bytes));
  }

  writes.reset();
  gpu::CommandEncoder encoder = device_.create_command_encoder({std::string(kFrameLabel)});
  {
    // The pass is recorded even when there are no vertices, so an empty frame still clears the
    // target.
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"gui", {{target, gpu::LoadOp::Clear, gpu::StoreOp::Store, clear}}});
    if (vertex_bytes > 0) {
      const auto reset = [&] {
        pass.set_pipeline(pipeline_);
        pass.set_bind_group(0, frame_group_);
        pass.set_vertex_buffer(0, vertices_);
        pass.set_index_buffer(
            indices_, sizeof(ImDrawIdx) == 2 ? gpu::IndexFormat::Uint16 : gpu::IndexFormat::Uint32);
      };
      reset();
      uint32_t vertex_base = 0;
      uint32_t index_base = 0;
      for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
          if (cmd.UserCallback != nullptr) {
            // ImDrawCallback_ResetRenderState is a marker value and not a real function, so it has
            // to be recognised before the call below.
            if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
              reset();
            } else {
              cmd.UserCallback(list, &cmd);
            }
            continue;
          }
          // Clip rectangles are in display points, so they are moved by the display's origin and
          // scaled to framebuffer pixels: 10 to 110 at scale 2 becomes 20 to 220. Limiting them to
          // the framebuffer also keeps negative values out of the unsigned casts below.
          const float x0 =
              std::max((cmd.ClipRect.x - data.DisplayPos.x) * data.FramebufferScale.x, 0.0f);
          const float y0 =
              std::max((cmd.ClipRect.y - data.DisplayPos.y) * data.FramebufferScale.y, 0.0f);
          const float x1 =
              std::min((cmd.ClipRect.z - data.DisplayPos.x) * data.FramebufferScale.x, fb_w);
          const float y1 =
              std::min((cmd.ClipRect.w - data.DisplayPos.y) * data.FramebufferScale.y, fb_h);
          // A rectangle wholly outside the framebuffer ends up empty or inverted after the limits
          // above, and an inverted one would give a negative size.
          if (x1 <= x0 || y1 <= y0) continue;
          // The id is the pointer given out by texture_id or set on the font atlas. A null id
          // draws with the font texture, and the command is skipped when no atlas has been
          // uploaded.
          auto* texture = static_cast<DrawTexture*>(cmd.TextureId);
          if (texture == nullptr) texture = font_.get();
          if (texture == nullptr) continue;
          // The origin is cut down to a whole pixel and the size rounded to the nearest: 10.25 to
          // 20.75 gives start 10 and width 11.
          pass.set_scissor_rect(uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0 + 0.5f),
                                uint32_t(y1 - y0 + 0.5f));
          pass.set_bind_group(1, texture->group);
          // A command's offsets count from its own list, so the sizes of the lists before it are
          // added. After a first list of 100 vertices and 150 indices, a command with IdxOffset 6
          // and VtxOffset 0 starts at index 156 and adds 100 to each index it reads.
          pass.draw_indexed(cmd.ElemCount, 1, index_base + cmd.IdxOffset,
                            int32_t(vertex_base + cmd.VtxOffset));
        }
        // The bases advance once the whole list is done, in the same list order in which the
        // buffers were filled.
        vertex_base += uint32_t(list->VtxBuffer.Size);
        index_base += uint32_t(list->IdxBuffer.Size);
      }
    }
    pass.end();
  }
  auto commands = encoder.finish();
  // A frame whose recording failed is not submitted, but the sweep below still runs.
  if (commands) {
    FramePartTimer submit("ui submit");
    queue_.submit(*commands);
  }

  // Textures not drawn in this frame nor the one before are let go.
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (!it->second->used) {
      it = textures_.erase(it);
    } else {
      // The flag is set by texture_id, not by the draw itself. An entry asked for in frame 1 has
      // it cleared by that frame's sweep, and frame 2's sweep erases the entry unless texture_id
      // was called for it again in between.
      it->second->used = false;
      ++it;
    }
  }
}

}  // namespace zelvik::gui::ui
