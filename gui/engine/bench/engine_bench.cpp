// Times the editor's engine through its real thread and channels on the first Vulkan device
// (the software driver without a GPU): the dirty check of a 200-ghost document, a Standard
// preview at the editor's preview size (first progressive image after the edit, and the
// settled image), a Legacy preview, and the 270 x 210 thumbnail. Prints one line per figure.
// A Legacy preview answers once its frame is submitted, not drawn: its figures include the wait
// for the GPU to finish it, and every task starts on an idle GPU, so no figure carries the
// drawing of the task before it (the thumbnail would otherwise pay for the Legacy frames).
//
// With --own-device the engine renders on a device of its own and copies each image to the
// first device, as the editor does (the copies are part of every figure). The quick preview is
// rendered at the size the editor asks for it (quick_preview_size). --dump DIR writes the last
// run's quick and settled Standard images there as 8-bit PPM files (gamma 2.2), read back after
// they were timed.
//
//   zelvik_editor_engine_bench [--size WxH] [--quality Q] [--runs N] [--own-device] [--dump DIR]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/util/heap.hpp"
#include "core/util/log_file.hpp"
#include "gui/app/document_state.hpp"
#include "gui/engine/engine.hpp"
#include "platform/gpu/instance.hpp"

namespace {

using namespace zelvik;
using namespace zelvik::gui;
using Clock = std::chrono::steady_clock;

// Writes a preview image (half floats, four channels) as an 8-bit PPM with gamma 2.2.
bool dump_preview(gpu::Device& device, const PreviewTexture& image, const std::string& path) {
  const std::uint64_t texel = gpu::block_copy_size(image.texture.format());
  if (texel != 8) return false;
  const std::uint64_t align = gpu::COPY_BYTES_PER_ROW_ALIGNMENT;
  const std::uint64_t row = (std::uint64_t{image.width} * texel + align - 1) / align * align;
  const std::uint64_t bytes = row * image.height;
  auto buffer =
      device.create_buffer({"zelvik_editor_engine_bench_dump", bytes,
                            gpu::BufferUsage::CopyDst | gpu::BufferUsage::MapRead, false});
  if (!buffer) return false;
  gpu::CommandEncoder encoder = device.create_command_encoder({"zelvik_editor_engine_bench_dump"});
  encoder.copy_texture_to_buffer({image.texture, 0, {}},
                                 {*buffer, {0, static_cast<std::uint32_t>(row), image.height}},
                                 {image.width, image.height, 1});
  auto commands = encoder.finish();
  if (!commands) return false;
  device.queue().submit(*commands);
  const auto mapped = gpu::map_and_wait(*buffer, device, 0, bytes);
  if (!mapped || !*mapped) return false;
  const auto data = buffer->get_mapped_range(0, bytes);
  std::string out = fmt::format("P6\n{} {}\n255\n", image.width, image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint16_t h[4];
      std::memcpy(h, data.data() + y * row + x * texel, sizeof(h));
      for (int c = 0; c < 3; ++c)
        out.push_back(static_cast<char>(encode_thumbnail_channel(core::half_to_float(h[c]), 2.2f)));
    }
  }
  buffer->unmap();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && written;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

WorkerTask task_for(const core::RenderPreset& preset, EngineJob job, std::uint32_t w,
                    std::uint32_t h, std::uint64_t id) {
  WorkerTask t;
  t.elements = preset.lens_system.elements;
  t.set_ghost_setups(preset.ghost_setups);
  t.render_settings = preset.render_settings;
  const auto& standard = preset.render_settings.rendering.standard;
  t.pixel_budget = core::gpu_preview_trace_budget(standard.quality);
  t.ghost_batch_size = standard.ghost_batch_size;
  // As the editor asks for it.
  if (const auto* p = std::get_if<jobs::RenderPreview>(&job);
      p && p->intent == PreviewIntent::ProgressiveInteractive) {
    const QuickPreview q = quick_preview(t.pixel_budget, t.ghost_batch_size);
    t.pixel_budget = q.pixel_budget;
    t.ghost_batch_size = q.ghost_batch_size;
    const auto quick_size = quick_preview_size(w, h);
    t.settled_width = w;
    t.settled_height = h;
    w = quick_size[0];
    h = quick_size[1];
  }
  t.spectral_interpolation_steps = standard.spectral_interpolation_steps;
  t.additional_refinement = standard.additional_refinement;
  t.job = std::move(job);
  t.task_id = id;
  t.render_width = w;
  t.render_height = h;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  core::keep_freed_memory_for_reuse();
  // ZELVIK_LOG=debug: the engine's time line of each preview, in the log folder's file.
  core::init_logging("zelvik-editor-engine-bench.log");
  std::uint32_t width = 0, height = 0, quality = 0, runs = 3;
  bool own_device = false;
  std::string dump;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--own-device")) own_device = true;
    if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dump = argv[i + 1];
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--size")) std::sscanf(argv[i + 1], "%ux%u", &width, &height);
    if (!std::strcmp(argv[i], "--quality"))
      quality = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--runs"))
      runs = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  const auto container = assets::builtin_preset_container();
  auto loaded =
      core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!loaded) {
    std::fprintf(stderr, "built-in preset: %s\n",
                 core::preset_error_display(loaded.error()).c_str());
    return 1;
  }
  core::RenderPreset preset{loaded->lens_system, loaded->render_settings, loaded->ghost_setups};
  if (quality) preset.render_settings.rendering.standard.quality = quality;
  if (!width) {
    width = preset.render_settings.sensor_window.format_width_px;
    height = preset.render_settings.sensor_window.format_height_px;
  }

  // The dirty check the menu bar and the header run every frame, on a 200-ghost document.
  {
    core::Preset doc_preset;
    doc_preset.lens_system = preset.lens_system;
    doc_preset.render_settings = preset.render_settings;
    doc_preset.ghost_setups = core::ghost_setups_default();
    DocumentState doc(doc_preset, OriginFile{});
    doc.render_settings.image.exposure += 1;  // dirty: the comparison runs to the changed byte
    const int n = 2000;
    bool dirty = false;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) dirty = is_dirty(doc);
    fmt::print("dirty check, {} lens ghosts ({}): {:.1f} us (target 50 us)\n",
               doc.ghost_setups.lens_ghosts.size(), dirty ? "dirty" : "clean",
               ms_since(start) * 1000.0 / n);
  }

  gpu::Device device;
  EngineDeviceFactory factory;
  {
    auto instance = gpu::Instance::create();
    auto adapters = instance ? instance->enumerate_adapters() : std::vector<gpu::Adapter>{};
    if (adapters.empty()) {
      std::fprintf(stderr, "no GPU device\n");
      return 1;
    }
    auto created = adapters.front().request_device(
        {"zelvik_editor_engine_bench", core::render_device_limits(adapters.front().limits())});
    if (!created) {
      std::fprintf(stderr, "no GPU device: %s\n", created.error().message.c_str());
      return 1;
    }
    device = std::move(*created);
    if (own_device) {
      // As the editor makes it: on an instance of its own, from the engine's thread.
      factory = [info = adapters.front().info()]() -> std::expected<gpu::Device, std::string> {
        return device_on_own_instance(info, [](const gpu::Adapter& adapter) {
          return gpu::DeviceDescriptor{"zelvik_editor_engine_bench_own",
                                       core::render_device_limits(adapter.limits())};
        });
      };
    }
  }
  fmt::print("engine on {}\n", own_device
                                   ? "a device of its own, images copied to the window's device"
                                   : "the window's device");
  gpu::Queue queue = device.queue();
  auto [job_tx, job_rx] = make_channel<WorkerTask>(1);
  auto [result_tx, result_rx] = make_channel<EngineResult>(1);
  const auto built = Clock::now();
  std::jthread engine(
      [device, queue, rx = std::move(job_rx), tx = std::move(result_tx), factory]() mutable {
        engine_worker_loop(device, queue, std::move(rx), std::move(tx), {}, factory);
      });
  std::uint64_t id = 0;
  // Waits for the task's last result (a settled Standard retrace ends with its pick geometry);
  // the time of its first result too.
  // The engine is idle between tasks here, so waiting on the device from this thread meets none
  // of its work but the GPU's.
  const auto gpu_idle = [&] { device.poll(gpu::PollType::Wait); };
  std::optional<PreviewTexture> shown;  // the last image a preview sent
  const auto run = [&](WorkerTask task, double* first_ms) {
    gpu_idle();
    const std::uint64_t want = task.task_id;
    const auto* job = std::get_if<jobs::RenderPreview>(&task.job);
    const bool pick_follows = job && job->update == PreviewUpdate::Retrace &&
                              job->intent == PreviewIntent::FinalSettle &&
                              task.render_settings.rendering.engine == core::RenderEngine::Standard;
    const auto start = Clock::now();
    job_tx.send(std::move(task));
    bool first = true;
    for (;;) {
      auto r = result_rx.receive();
      if (!r) return -1.0;
      if (first && first_ms) *first_ms = ms_since(start);
      first = false;
      if (const auto* f = std::get_if<results::Failed>(&*r)) {
        fmt::print("  failed: {}: {}\n", f->problem.title, f->problem.message);
        return -1.0;
      }
      if (auto* p = std::get_if<results::Preview>(&*r); p && p->output) shown = p->output;
      if (result_task_id(*r) != want || !result_is_final(*r)) continue;
      if (pick_follows && std::holds_alternative<results::Preview>(*r)) continue;
      gpu_idle();
      return ms_since(start);
    }
  };
  // Warm up: the engine's renderer and the driver's shader caches.
  run(task_for(preset, jobs::RefreshGhosts{}, width, height, ++id), nullptr);
  fmt::print("engine start (renderer built): {:.0f} ms\n", ms_since(built));

  core::RenderPreset standard = preset;
  standard.render_settings.rendering.engine = core::RenderEngine::Standard;
  core::RenderPreset legacy = preset;
  legacy.render_settings.rendering.engine = core::RenderEngine::Legacy;
  for (std::uint32_t i = 0; i < runs; ++i) {
    double first = 0;
    const double all = run(
        task_for(standard,
                 jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive},
                 width, height, ++id),
        &first);
    const auto quick_size = quick_preview_size(width, height);
    fmt::print(
        "Standard quick retrace {}x{} rendered at {}x{} (the answer to an edit): first image "
        "{:.0f} ms (target 300 ms on 4 cores), complete {:.0f} ms\n",
        width, height, quick_size[0], quick_size[1], first, all);
    if (!dump.empty() && i + 1 == runs && shown &&
        !dump_preview(device, *shown, dump + "/quick.ppm")) {
      fmt::print("  the quick image could not be written to {}\n", dump);
    }
    const double settled = run(
        task_for(standard, jobs::RenderPreview{PreviewUpdate::Redraw, PreviewIntent::FinalSettle},
                 width, height, ++id),
        nullptr);
    fmt::print("Standard settled redraw {}x{}: {:.0f} ms (target 1500 ms after the edit)\n", width,
               height, settled);
    if (!dump.empty() && i + 1 == runs && shown &&
        !dump_preview(device, *shown, dump + "/settled.ppm")) {
      fmt::print("  the settled image could not be written to {}\n", dump);
    }
    const double traced = run(
        task_for(legacy, jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::FinalSettle},
                 width, height, ++id),
        nullptr);
    const double redraw =
        run(task_for(legacy, jobs::RenderPreview{PreviewUpdate::Redraw, PreviewIntent::FinalSettle},
                     width, height, ++id),
            nullptr);
    fmt::print("Legacy preview {}x{}: retrace {:.0f} ms, redraw {:.0f} ms\n", width, height, traced,
               redraw);
    const double thumb =
        run(task_for(preset, jobs::GenerateThumbnail{270, 210, DisplayTransform::Gamma22}, width,
                     height, ++id),
            nullptr);
    fmt::print("thumbnail 270x210: {:.0f} ms\n", thumb);
  }
  job_tx.close();
  result_rx.close();
  engine.join();
  return 0;
}
