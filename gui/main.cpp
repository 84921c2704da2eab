// ZelvikStudio: the editor. Started by the plug-in with a rendezvous token, by hand with a
// preset file, or with nothing (the preset library opens).

#include <imgui.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/util/heap.hpp"
#include "core/util/log.hpp"
#include "core/util/log_file.hpp"
#include "gui/app/editor_app.hpp"
#include "gui/app/startup.hpp"
#include "gui/app/theme_setting.hpp"
#include "gui/ui/icon_textures.hpp"
#include "gui/ui/image.hpp"
#include "gui/ui/imgui_renderer.hpp"
#include "gui/ui/shell.hpp"
#include "gui/widgets/flare_view/flare_view_panel.hpp"
#include "gui/widgets/lens/preparation.hpp"

namespace {

using namespace zelvik;
using namespace zelvik::gui;

// A start-up that cannot go on says why, on the error stream and in the log, and ends with
// status 1: an abort would look like a crash and leave a core file behind.
int refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  core::log_error("zelvik_gui", "Start-up failed: {}", message);
  core::log_flush();
  return 1;
}

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// The manifest of Mesa's software Vulkan driver that the bundle carries beside the program
// (<bundle>/Contents/Linux-x86-64/lvp/lvp-icd.json), when there is one.
std::optional<std::filesystem::path> bundled_software_driver() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto manifest = exe.parent_path() / "lvp" / "lvp-icd.json";
  if (!std::filesystem::is_regular_file(manifest, ec)) return std::nullopt;
  return manifest;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is allocated: opening a document makes the engine's first previews and the
  // views' first full-size drawing touch hundreds of megabytes of fresh heap.
  core::restart_with_heap_huge_pages(argv);
  core::keep_freed_memory_for_reuse();
  core::init_logging("zelvik-gui.log");

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = parse_command_line(args);
  if (!command) return refuse(command.error() + "\n\n" + std::string(usage_text()));
  if (std::holds_alternative<ShowHelp>(*command)) {
    std::fputs(std::string(usage_text()).c_str(), stdout);
    return 0;
  }
  auto startup = build_startup_state(std::move(*command));
  if (!startup) return refuse(startup.error());

  auto logo = ui::decode_png(ui::embedded_logo_png());
  if (!logo) return refuse("embedded logo.png should be a valid image");
  const ui::RgbaImage icon = ui::resize_lanczos3(*logo, 256, 256);

  ui::WindowOptions options;
  options.title = "Corvane - Zelvik Studio v" + std::string(editor_version_text) + "-o";
  options.icon_rgba = icon.pixels;
  options.icon_size = 256;

  auto shell = ui::Shell::create(options);
  if (!shell) {
    // Without a Vulkan driver of the system's that can present to the window, the editor runs
    // on the software driver the bundle carries, as the render worker does.
    if (auto manifest = bundled_software_driver()) {
      core::log_warn(
          "zelvik_gui",
          "The editor window could not be opened ({}); trying the bundle's software driver {}",
          shell.error(), manifest->string());
      ::setenv("VK_DRIVER_FILES", manifest->c_str(), 1);
      ::setenv("VK_ICD_FILENAMES", manifest->c_str(), 1);
      shell = ui::Shell::create(options);
    }
  }
  if (!shell) {
    // Dropping the start-up state closes the host channel: the plug-in sees the editor go.
    // Without a window the preset's problem would go unseen: it is printed first.
    if (startup->startup_problem) std::fprintf(stderr, "%s\n", startup->startup_problem->c_str());
    std::fprintf(stderr, "The editor window could not be opened: %s\n", shell.error().c_str());
    core::log_error("zelvik_gui", "The editor window could not be opened: {}", shell.error());
    core::log_flush();
    return 1;
  }

  std::expected<void, std::string> result;
  {
    AppEnvironment environment;
    environment.bundled_presets_dir = bundled_presets_dir();
    environment.browser_root = non_empty_env("ZELVIK_BROWSER_ROOT");
    environment.session_file = gui_session_path();
    if (const char* hook = std::getenv("ZELVIK_GUI_TEST_OPEN_MANUAL");
        hook != nullptr && *hook == '1') {
      environment.open_manual = true;
    }
    // Benchmarks: that many light moves, each once the last has settled, with their times
    // logged.
    if (const char* edits = std::getenv("ZELVIK_GUI_BENCH_EDITS"); edits != nullptr)
      environment.timed_edits = static_cast<std::uint32_t>(std::strtoul(edits, nullptr, 10));
    if (const char* hook = std::getenv("ZELVIK_GUI_TEST_OPEN_OCIO_WINDOW");
        hook != nullptr && *hook == '1') {
      environment.open_ocio_window = true;
    }
    // The editor's engine shows its images on the window's device.
    environment.session_setup = [render = &(*shell)->render_state(),
                                 waker = (*shell)->waker()](EditorSessionInputs& inputs) {
      inputs.device = render->device;
      inputs.queue = render->queue;
      // The window sleeps while the engine works and wakes for each of its results.
      inputs.wake_window = [waker] { waker->wake(); };
      // A device of the engine's own, on an instance of its own made on the engine's thread of
      // lower priority: the driver then runs the previews beside the window's frames and below
      // them, and presenting a frame never waits for a preview's batch.
      inputs.engine_device = [adapter =
                                  render->adapter]() -> std::expected<gpu::Device, std::string> {
        const auto descriptor = [](const gpu::Adapter& a) {
          gpu::DeviceDescriptor desc =
              ui::editor_device_descriptor(a.info(), a.limits(), a.features());
          desc.label = "zelvik_editor_engine_device";
          desc.presentation = false;
          return desc;
        };
        auto own = device_on_own_instance(adapter.info(), descriptor);
        if (own) return own;
        core::log_warn("zelvik_gui", "The preview engine shares the window's instance: {}",
                       own.error());
        auto device = adapter.request_device(descriptor(adapter));
        if (!device) return std::unexpected(device.error().message);
        return *device;
      };
      inputs.colour = flare_view::ocio_colour_management;
    };
    {
      const ui::RenderState& render = (*shell)->render_state();
      LensViewGpu lens_view;
      lens_view.create = [device = render.device, format = render.surface_format,
                          renderer = render.renderer] {
        // The window's frames sample the views' images (the flare view's and the lens view's)
        // and the icons: the driver's programs for those textures are made here too.
        const std::array<gpu::TextureFormat, 2> shown = {flare_view::kFlareImageFormat, format};
        if (auto warm =
                renderer->warm_up_sampling(std::span(shown.data(), format == shown[0] ? 1 : 2));
            !warm) {
          core::log_warn("zelvik_gui", "The window's warm-up draw failed: {}", warm.error());
        }
        return lens::LensViewPreparation::build(device, format);
      };
      lens_view.submit = [queue = render.queue](std::vector<gpu::CommandBuffer> buffers) mutable {
        if (!buffers.empty()) queue.submit(buffers);
      };
      lens_view.show = [renderer = render.renderer](const gpu::TextureView& view) -> ImTextureID {
        return renderer->texture_id(view);
      };
      environment.lens_view = std::move(lens_view);
    }
    const bool dark = load_saved_theme(environment.session_file).value_or("dark") != "light";
    (*shell)->theme().install_loaders_and_fonts(dark);

    // The panels' section icons, rasterised on first use at each size.
    ui::IconTextures icons((*shell)->render_state(), (*shell)->theme().svg_loader());
    ui::set_icon_texture_source(
        [&icons](ui::PanelIcon icon, std::uint32_t px) { return icons.get(icon, px); });
    ui::set_icon_raster_source(
        [&icons](ui::PanelIcon icon, std::uint32_t px) { icons.rasterise(icon, px); });

    EditorApp app(std::move(*startup), std::move(environment));
    app.watch_host([waker = (*shell)->waker()] { waker->wake(); });
    result = (*shell)->run([&app](ui::Toolkit& toolkit) { app.update(toolkit); });
    // The app and its watcher thread end here, before the window and the device.
    ui::set_icon_texture_source(nullptr);
    ui::set_icon_raster_source(nullptr);
  }
  shell->reset();
  core::log_info("zelvik_gui", "Editor window closed");
  core::log_flush();
  if (!result) {
    std::fprintf(stderr, "The editor stopped: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
