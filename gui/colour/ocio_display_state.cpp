/*
 * Keeps the GPU objects for OCIO viewing in step with the view state. refresh_ocio hands the
 * chosen names to build_ocio_pipeline, which either rewrites the uniforms of the held pipeline or
 * compiles a new one together with its linear composite. The composite functions create that pass,
 * bind its flare and plate inputs and record it into an RGBA16F target. The shared flare resources
 * are touched under `context.lock`, which the build and clear functions take themselves.
 * persist_ocio_session writes the resulting choices to the session.
 */
#include "gui/colour/ocio_display_state.hpp"

#include <mutex>
#include <span>

#include <fmt/format.h>

#include "gui/colour/ocio_fullscreen.hpp"

namespace zelvik::gui::colour {

namespace {

using K = OcioGpuError::Kind;

// Called when the held pipeline matches the program's cache ids, so only the uniform contents can
// be renewed. Returns an error text, or none on success. The size must be unchanged because the
// existing buffer is reused as it is.
std::optional<std::string> refresh_uniforms(gpu::Queue& queue, OcioGpuState& held,
                                            const OcioGpuProgram& program) {
  if (held.display.uniform_buffer_size != program.uniform_buffer_size) {
    return ocio_gpu_error_display(OcioGpuError::of(K::UniformBufferSizeChanged, {},
                                                   held.display.uniform_buffer_size,
                                                   program.uniform_buffer_size));
  }
  auto bytes = pack_ocio_uniforms(program);
  if (!bytes) return ocio_gpu_error_display(bytes.error());
  const bool stored = held.display.uniform_buffer.has_value();
  // Neither side has uniforms, so there is nothing to write.
  if (!stored && !*bytes) return std::nullopt;
  // Past this check both the buffer and the packed bytes exist, which makes the two dereferences
  // below valid.
  if (stored != bytes->has_value()) {
    return ocio_gpu_error_display(OcioGpuError::of(K::UniformBufferPresenceChanged));
  }
  queue.write_buffer(*held.display.uniform_buffer, 0, **bytes);
  return std::nullopt;
}

}  // namespace

// Each object is built from the ones before it: shader, group layout, pipeline layout, pipeline,
// then sampler and uniform buffer. The first failure ends the function with that device error, so
// a caller gets a complete composite or none.
std::expected<OcioLinearComposite, OcioGpuError> create_ocio_linear_composite(gpu::Device& device) {
  OcioLinearComposite out;
  auto shader = device.create_shader_module(ocio_linear_composite_descriptor());
  if (!shader) return std::unexpected(ocio_device_error(shader.error()));
  out.shader = *shader;
  gpu::BindGroupLayoutDescriptor layout_desc;
  layout_desc.label = "ocio_linear_composite_bind_group_layout";
  // These binding numbers are repeated in create_ocio_composite_group (0 flare, 1 plate, 2
  // sampler, 3 uniform) and must change together with it and the shader.
  layout_desc.entries = {
      {0, gpu::ShaderStage::Fragment, gpu::TextureBindingLayout{}},
      {1, gpu::ShaderStage::Fragment, gpu::TextureBindingLayout{}},
      {2, gpu::ShaderStage::Fragment, gpu::SamplerBindingLayout{}},
      {3, gpu::ShaderStage::Fragment,
       gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, false, sizeof(CompositeUniform)}},
  };
  auto layout = device.create_bind_group_layout(layout_desc);
  if (!layout) return std::unexpected(ocio_device_error(layout.error()));
  out.layout = *layout;
  auto pipeline_layout =
      device.create_pipeline_layout({"ocio_linear_composite_pipeline_layout", {out.layout}});
  if (!pipeline_layout) return std::unexpected(ocio_device_error(pipeline_layout.error()));
  out.pipeline_layout = *pipeline_layout;
  gpu::RenderPipelineDescriptor desc;
  desc.label = "ocio_linear_composite_pipeline";
  desc.layout = out.pipeline_layout;
  desc.vertex = {out.shader, "vs_main", {}};
  // The target view given to encode_ocio_linear_composite_pass must have this format. The empty
  // optional leaves blending off, which the pass relies on to overwrite its target.
  desc.fragment =
      gpu::FragmentState{out.shader,
                         "fs_main",
                         {{gpu::TextureFormat::Rgba16Float, std::nullopt, gpu::ColorWrite::All}}};
  auto pipeline = device.create_render_pipeline(desc);
  if (!pipeline) return std::unexpected(ocio_device_error(pipeline.error()));
  out.pipeline = *pipeline;
  auto sampler = device.create_sampler(
      ocio_sampler_descriptor("ocio_linear_composite_sampler", gpu::FilterMode::Linear));
  if (!sampler) return std::unexpected(ocio_device_error(sampler.error()));
  out.sampler = *sampler;
  // CopyDst is required because encode_ocio_linear_composite_pass refills the buffer through the
  // queue.
  auto uniform =
      device.create_buffer({"ocio_linear_composite_uniform", sizeof(CompositeUniform),
                            gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst, false});
  if (!uniform) return std::unexpected(ocio_device_error(uniform.error()));
  out.uniform = *uniform;
  return out;
}

// The group is tied to these two views, so a new flare or plate view needs a new group. Sampler
// and uniform buffer come from the composite and are shared by its groups.
std::expected<gpu::BindGroup, OcioGpuError> create_ocio_composite_group(
    gpu::Device& device, const OcioLinearComposite& composite, const gpu::TextureView& flare,
    const gpu::TextureView& plate) {
  auto group = device.create_bind_group({"ocio_linear_composite_bind_group",
                                         composite.layout,
                                         {{0, flare},
                                          {1, plate},
                                          {2, composite.sampler},
                                          {3, gpu::BufferBinding{composite.uniform}}}});
  if (!group) return std::unexpected(ocio_device_error(group.error()));
  return *group;
}

void encode_ocio_linear_composite_pass(gpu::Queue& queue, gpu::CommandEncoder& encoder,
                                       const OcioLinearComposite& composite,
                                       const gpu::BindGroup& group, const CompositeUniform& uniform,
                                       const gpu::TextureView& target) {
  // The values go through the queue and are not recorded in the encoder. All passes of one
  // composite share this single buffer.
  queue.write_buffer(composite.uniform, 0, std::as_bytes(std::span(&uniform, 1)));
  // Every pixel is written without blending: a clear first would never be seen.
  gpu::RenderPass pass =
      encoder.begin_render_pass({"ocio_linear_composite_pass",
                                 {{target, gpu::LoadOp::Load, gpu::StoreOp::Store, {0, 0, 0, 0}}}});
  pass.set_pipeline(composite.pipeline);
  pass.set_bind_group(0, group);
  // Three vertices with no vertex buffer bound: the vertex stage has to derive the positions by
  // itself.
  pass.draw(3);
  pass.end();
}

// Returns none on success, else the text to show. The program is created before the lock is taken,
// so other users of the resources are not held up by that step; compiling does happen under the
// lock.
std::optional<std::string> build_ocio_pipeline(OcioDisplayContext& context,
                                               const std::filesystem::path& config_path,
                                               const std::string& source_color_space,
                                               const std::string& display,
                                               const std::string& view) {
  if (source_color_space.empty() || display.empty() || view.empty())
    return std::string(kNoUsableDisplayTransform);
  // A creator supplied in the context replaces the default one.
  auto program = context.create_program
                     ? context.create_program(config_path, source_color_space, display, view)
                     : create_ocio_gpu_program(config_path, source_color_space, display, view);
  if (!program) return ocio_error_display(program.error());
  if (context.lock == nullptr || context.resources == nullptr)
    return std::string("flare view GPU resources are missing");

  // Held until return, so the program compared below is still the one that gets refreshed or
  // replaced.
  std::unique_lock lock(*context.lock);
  OcioFlareResources& resources = *context.resources;
  // All three ids must match for the pipeline to be reused. If only the shader id differs, for
  // example, both the composite and the display pipeline are built again.
  if (resources.ocio && resources.ocio->display.processor_cache_id == program->processor_cache_id &&
      resources.ocio->display.gpu_processor_cache_id == program->gpu_processor_cache_id &&
      resources.ocio->display.shader_cache_id == program->shader_cache_id) {
    return refresh_uniforms(context.queue, *resources.ocio, *program);
  }
  auto composite = create_ocio_linear_composite(context.device);
  if (!composite) return ocio_gpu_error_display(composite.error());
  auto pipeline = compile_ocio_program(context.device, context.queue, *program);
  if (!pipeline) return ocio_gpu_error_display(pipeline.error());
  // Assigned only once both parts exist; each earlier error return leaves the previous program
  // untouched.
  resources.ocio = OcioGpuState{std::move(*pipeline), std::move(*composite)};
  return std::nullopt;
}

// The callback runs after the reset and with the lock still held, so it sees resources without a
// program and needs no lock of its own. Missing lock or resources make this a no-op.
void clear_ocio_program(OcioDisplayContext& context) {
  if (context.lock == nullptr || context.resources == nullptr) return;
  std::unique_lock lock(*context.lock);
  context.resources->ocio.reset();
  if (context.rebuild_display_binding) context.rebuild_display_binding(*context.resources);
}

// True only when a program was built or its uniforms refreshed. Without a configuration path the
// program is dropped and no error is reported, as nothing was asked for.
bool refresh_ocio(OcioViewState& state, OcioDisplayContext& context) {
  if (!state.ocio_config_path) {
    clear_ocio_program(context);
    return false;
  }
  if (state.ocio_source_color_space.empty() || state.ocio_display.empty() ||
      state.ocio_view.empty()) {
    state.ocio_error = kNoUsableDisplayTransform;
    clear_ocio_program(context);
    return false;
  }
  const std::filesystem::path path(*state.ocio_config_path);
  const std::string source = state.ocio_source_color_space;
  const std::string display = state.ocio_display;
  const std::string view = state.ocio_view;
  // Unlike load_ocio_config, a failure here also drops the earlier program, because it no longer
  // matches the choices in the state. The build has released the lock by the time
  // clear_ocio_program takes it.
  if (auto error = build_ocio_pipeline(context, path, source, display, view)) {
    state.ocio_ready = false;
    state.ocio_error = std::move(*error);
    clear_ocio_program(context);
    // With no program left, an OCIO view falls back to gamma 2.2; another transform is kept. The
    // fallback is not saved here.
    if (state.display_transform == DisplayTransform::Ocio)
      state.display_transform = DisplayTransform::Gamma22;
    return false;
  }
  state.ocio_ready = true;
  state.ocio_error.reset();
  return true;
}

// The whole session is loaded, changed and written back, so settings outside the four fields below
// keep their stored values.
void persist_ocio_session(const OcioViewState& state, const core::EnvLookup& env) {
  GuiSessionSettings settings = load_gui_session(env);
  // An empty choice is stored as absent, so ocio_choices_for_config later falls back to the
  // configuration's defaults.
  const auto optional = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  settings.ocio.source_color_space = optional(state.ocio_source_color_space);
  settings.ocio.display = optional(state.ocio_display);
  settings.ocio.view = optional(state.ocio_view);
  settings.ocio.display_transform = state.display_transform;
  save_gui_session(settings, env);
}

}  // namespace zelvik::gui::colour
