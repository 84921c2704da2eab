/*
 * Opens the program's window and GPU device through SDL and Vulkan, then runs a draw-on-demand
 * loop for an ImGui interface. Shell::create builds everything in dependency order and the
 * destructor takes it down again. Shell::run sleeps until an event, a waker or a deadline asks for
 * a frame; gather_event turns SDL events into queued input and flags, and draw_frame consumes
 * them, calls the application's frame function and presents the result. Pixels leave either
 * through the surface's swapchain or, when x11_ is set, through a texture that is read back and
 * copied to the X server. The flags repaint_now_, deadline_, resized_ and close_pending_ connect
 * these steps, so the order in which they are set and cleared matters.
 */
#include "gui/ui/shell.hpp"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <imgui.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/log.hpp"
#include "gui/ui/frame_parts.hpp"
#include "gui/ui/layout.hpp"

namespace zelvik::gui::ui {
namespace {

constexpr std::string_view kUiTarget = "zelvik_gui::ui";
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

// The number is registered on the first call and kept in a static, so the sender in SdlWaker::wake
// and the comparison in gather_event agree on one value.
Uint32 wake_event_type() {
  static const Uint32 type = SDL_RegisterEvents(1);
  return type;
}

// Ends the wait in Shell::run by putting an event of the registered type on SDL's queue.
// SDL_PushEvent may be called from other threads, so work finishing elsewhere can ask for a frame
// this way. It carries no data; gather_event just sets repaint_now_.
class SdlWaker final : public Waker {
 public:
  void wake() override {
    SDL_Event event{};
    event.type = wake_event_type();
    SDL_PushEvent(&event);
  }
};

// Translates by keycode, so letters follow the user's keyboard layout and not the physical key
// position. A key without a case becomes Key::None, which gather_event still queues for the sake
// of its modifiers.
Key key_of(SDL_Keycode code) {
  switch (code) {
    case SDLK_TAB:
      return Key::Tab;
    case SDLK_LEFT:
      return Key::Left;
    case SDLK_RIGHT:
      return Key::Right;
    case SDLK_UP:
      return Key::Up;
    case SDLK_DOWN:
      return Key::Down;
    case SDLK_PAGEUP:
      return Key::PageUp;
    case SDLK_PAGEDOWN:
      return Key::PageDown;
    case SDLK_HOME:
      return Key::Home;
    case SDLK_END:
      return Key::End;
    case SDLK_INSERT:
      return Key::Insert;
    case SDLK_DELETE:
      return Key::Delete;
    case SDLK_BACKSPACE:
      return Key::Backspace;
    case SDLK_SPACE:
      return Key::Space;
    case SDLK_RETURN:
      return Key::Enter;
    case SDLK_ESCAPE:
      return Key::Escape;
    case SDLK_KP_ENTER:
      return Key::KeypadEnter;
    case SDLK_a:
      return Key::A;
    case SDLK_c:
      return Key::C;
    case SDLK_s:
      return Key::S;
    case SDLK_v:
      return Key::V;
    case SDLK_x:
      return Key::X;
    case SDLK_y:
      return Key::Y;
    case SDLK_z:
      return Key::Z;
    // On many layouts plus is Shift with the equals key, so the unshifted key counts as Plus too,
    // as does the keypad.
    case SDLK_PLUS:
    case SDLK_EQUALS:
    case SDLK_KP_PLUS:
      return Key::Plus;
    case SDLK_MINUS:
    case SDLK_KP_MINUS:
      return Key::Minus;
    case SDLK_0:
    case SDLK_KP_0:
      return Key::Num0;
    default:
      return Key::None;
  }
}

// The KMOD masks combine the left and right keys, so either side sets the modifier. The order of
// the values must match the order of the fields in Modifiers.
Modifiers modifiers_of(Uint16 mod) {
  return {(mod & KMOD_CTRL) != 0, (mod & KMOD_SHIFT) != 0, (mod & KMOD_ALT) != 0,
          (mod & KMOD_GUI) != 0};
}

InputEvent event_of(InputKind kind) {
  InputEvent event;
  event.kind = kind;
  return event;
}

// Uses ImGui's button order, where right is 1 and middle is 2, unlike SDL's numbering. The result
// -1 marks a button that gather_event drops.
int button_of(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    case SDL_BUTTON_X1:
      return 3;
    case SDL_BUTTON_X2:
      return 4;
    default:
      return -1;
  }
}

// ImGui expects a pointer that outlives the call, so the text is copied into the string behind
// user (the shell's clipboard_) and SDL's own buffer is freed. The returned pointer holds until
// the next call overwrites that string. A null from SDL becomes empty text.
const char* get_clipboard(void* user) {
  auto* stored = static_cast<std::string*>(user);
  char* text = SDL_GetClipboardText();
  *stored = text != nullptr ? text : "";
  SDL_free(text);
  return stored->c_str();
}

void set_clipboard(void*, const char* text) {
  SDL_SetClipboardText(text);
}

// Writes 8-bit RGBA rows without padding, so rgba must hold width * height * 4 bytes. Returns
// false when the file cannot be opened, libpng reports an error or closing fails; a partly written
// file then stays on disk.
bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgba, uint32_t width,
               uint32_t height) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  // With no error handlers given, libpng reports a failure by jumping back to the setjmp below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = png != nullptr && info != nullptr;
  // setjmp returns 0 on the direct pass. An error in a png_ call inside the block returns here a
  // second time with a nonzero value, so control goes to the else branch and then to the shared
  // clean-up.
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) {
      png_write_row(png, rgba.data() + size_t(y) * width * 4);
    }
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  // Reached on success and on failure alike; libpng accepts pointers that are still null here.
  png_destroy_write_struct(&png, &info);
  // fclose comes first in the expression so that the file is closed even when ok is already false.
  // Its result counts because buffered data may only fail to reach the disk at this point.
  return std::fclose(file) == 0 && ok;
}

// Copies the texture to the host (synchronously) as RGBA rows.
std::optional<std::vector<std::uint8_t>> read_back(gpu::Device& device,
                                                   const gpu::Texture& texture) {
  const uint32_t w = texture.width(), h = texture.height();
  // Rounds the row up to the alignment that texture copies require. With an alignment of 256, a
  // width of 100 needs 400 bytes and gets (400 + 255) / 256 * 256 = 512.
  const uint32_t row = (w * 4 + gpu::COPY_BYTES_PER_ROW_ALIGNMENT - 1) /
                       gpu::COPY_BYTES_PER_ROW_ALIGNMENT * gpu::COPY_BYTES_PER_ROW_ALIGNMENT;
  auto buffer =
      device.create_buffer({"gui screenshot readback", uint64_t(row) * h,
                            gpu::BufferUsage::CopyDst | gpu::BufferUsage::MapRead, false});
  if (!buffer) return std::nullopt;
  auto encoder = device.create_command_encoder({"gui screenshot"});
  encoder.copy_texture_to_buffer({texture, 0, {}}, {*buffer, {0, row, h}}, {w, h, 1});
  auto commands = encoder.finish();
  if (!commands) return std::nullopt;
  device.queue().submit(*commands);
  // The result has two levels: the outer one is empty when the mapping did not complete, the inner
  // one holds the mapping's own error. Both must pass before the range may be read.
  const auto mapped = gpu::map_and_wait(*buffer, device, 0, uint64_t(row) * h);
  if (!mapped || !*mapped) return std::nullopt;
  auto bytes = buffer->get_mapped_range();
  std::vector<std::uint8_t> rgba(size_t(w) * h * 4);
  const bool bgra = texture.format() == gpu::TextureFormat::Bgra8Unorm ||
                    texture.format() == gpu::TextureFormat::Bgra8UnormSrgb;
  for (uint32_t y = 0; y < h; ++y) {
    // Source rows lie row bytes apart, padding included, while the destination rows are packed at
    // w * 4, so the two offsets are worked out separately.
    const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data()) + size_t(y) * row;
    std::uint8_t* dst = rgba.data() + size_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      // For the BGRA formats bytes 0 and 2 change places, which turns the blue, green, red order
      // into the order that PNG expects.
      dst[4 * x + 0] = src[4 * x + (bgra ? 2 : 0)];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + (bgra ? 0 : 2)];
      // The picture is written as opaque, whatever alpha the interface left in the texture.
      dst[4 * x + 3] = 255;
    }
  }
  buffer->unmap();
  return rgba;
}

// A lower rank is preferred. Shell::create uses it in a stable sort, so adapters of equal rank
// keep the order in which the instance listed them.
int adapter_rank(const gpu::Adapter& a) {
  switch (a.info().device_type) {
    case gpu::DeviceType::DiscreteGpu:
      return 0;
    case gpu::DeviceType::IntegratedGpu:
      return 1;
    case gpu::DeviceType::VirtualGpu:
      return 2;
    case gpu::DeviceType::Cpu:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

// Raises the default limits to what the adapter offers, up to fixed ceilings. An adapter with
// 32768-pixel textures and 4 GiB buffers gets 16384 and 1 GiB; one with 8192 and 512 MiB keeps its
// own figures. No request goes beyond the adapter's limit for these three values, as that would
// make device creation fail.
gpu::DeviceDescriptor editor_device_descriptor(const gpu::AdapterInfo& info,
                                               const gpu::Limits& adapter_limits,
                                               const gpu::Features& adapter_features) {
  gpu::DeviceDescriptor desc;
  desc.label = "zelvik_editor_device";
  desc.required_limits = gpu::Limits::defaults();
  desc.required_limits.max_texture_dimension_2d =
      std::min<uint32_t>(adapter_limits.max_texture_dimension_2d, 16384);
  desc.required_limits.max_buffer_size = std::min<uint64_t>(adapter_limits.max_buffer_size, kGiB);
  // The minimum is taken in 64 bits before narrowing; at most 1 GiB remains, which fits a
  // uint32_t.
  desc.required_limits.max_storage_buffer_binding_size =
      uint32_t(std::min<uint64_t>(adapter_limits.max_storage_buffer_binding_size, kGiB));
  // The adapter's float-format capabilities: blending into rgba32float targets among them.
  desc.features = adapter_features;
  // The device must be able to present, since configure_surface uses it for the window's
  // swapchain.
  desc.presentation = true;
  core::log_info(
      kUiTarget,
      "Using adapter {}: max buffer {} MiB, max storage binding {} MiB, max 2-D texture {}",
      info.name, desc.required_limits.max_buffer_size / kMiB,
      uint64_t(desc.required_limits.max_storage_buffer_binding_size) / kMiB,
      desc.required_limits.max_texture_dimension_2d);
  return desc;
}

// Shrinks the asked size to the usable area less an allowance for the window frame, and never
// enlarges it. Asked for 1600 x 900 on a usable 1366 x 728, it gives 1366 - 16 = 1350 by 728 - 48
// = 680.
WindowSize fit_window_to_display(const WindowOptions& options, int usable_width,
                                 int usable_height) {
  // The title bar and borders the window manager adds are not known before the window exists.
  constexpr int kFrameWidth = 16;
  constexpr int kFrameHeight = 48;
  WindowSize size{options.width, options.height, options.min_width, options.min_height};
  if (usable_width <= 0 || usable_height <= 0) return size;  // nothing known: as asked
  // The floors of 320 and 240 keep a very small usable area from giving a zero or negative size.
  const int room_width = std::max(usable_width - kFrameWidth, 320);
  const int room_height = std::max(usable_height - kFrameHeight, 240);
  if (size.width > usable_width) size.width = room_width;
  if (size.height > usable_height - kFrameHeight) size.height = room_height;
  // A minimum above the chosen size would force the window back beyond the display, so the minimum
  // shrinks with it.
  size.min_width = std::min(size.min_width, size.width);
  size.min_height = std::min(size.min_height, size.height);
  return size;
}

// Each step needs the ones before it: SDL, window, instance, surface, adapter, device, renderer,
// ImGui context. An early return destroys the half-built shell, so the destructor has to cope with
// members that were not yet set.
std::expected<std::unique_ptr<Shell>, std::string> Shell::create(const WindowOptions& options) {
  std::unique_ptr<Shell> shell(new Shell());
  // Taken before SDL starts, so that time() and the logged delay of the first frame include the
  // whole start-up.
  shell->started_ = std::chrono::steady_clock::now();
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    return std::unexpected(std::string("the window system is unavailable: ") + SDL_GetError());
  }
  // Set before the window exists, because SDL reads this hint while creating it. The value 0 keeps
  // SDL from asking the compositor to step aside for this window.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_APP_NAME, options.title.c_str());
  // The window fits the usable area of the display it opens on (panels and docks left out),
  // so that its menu bar is never off the screen.
  SDL_Rect work{0, 0, 0, 0};
  // On failure the zero size makes fit_window_to_display return the options unchanged.
  if (SDL_GetDisplayUsableBounds(0, &work) != 0) work = {0, 0, 0, 0};
  const WindowSize size = fit_window_to_display(options, work.w, work.h);
  const bool fitted = size.width != options.width || size.height != options.height;
  // A shrunk window is centred in the usable area by hand, starting from the area's own origin.
  // For 1350 in a width of 1366 the offset is 8. A window of the asked size leaves the centring to
  // SDL.
  const int x = fitted ? work.x + (work.w - size.width) / 2 : int(SDL_WINDOWPOS_CENTERED);
  const int y =
      fitted ? work.y + std::max((work.h - size.height) / 2, 0) : int(SDL_WINDOWPOS_CENTERED);
  SDL_Window* window =
      SDL_CreateWindow(options.title.c_str(), x, y, size.width, size.height,
                       SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (window == nullptr) {
    return std::unexpected(std::string("the window cannot be opened: ") + SDL_GetError());
  }
  shell->window_ = window;
  // SDL takes no minimum at creation, so it is set right after it.
  SDL_SetWindowMinimumSize(window, size.min_width, size.min_height);
  if (fitted) {
    core::log_info(kUiTarget, "The window is {} x {} to fit the display's usable area of {} x {}",
                   size.width, size.height, work.w, work.h);
  }
  // The SDL surface borrows the pixels and copies nothing, so icon_rgba must hold icon_size *
  // icon_size * 4 bytes. SDL_SetWindowIcon makes its own copy, which is why the surface can be
  // freed at once.
  if (!options.icon_rgba.empty() && options.icon_size > 0) {
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(options.icon_rgba.data()), options.icon_size, options.icon_size,
        32, options.icon_size * 4, SDL_PIXELFORMAT_RGBA32);
    if (icon != nullptr) {
      SDL_SetWindowIcon(window, icon);
      SDL_FreeSurface(icon);
    }
  }

  // The first call asks only for the number of extensions and the second fills the names. The
  // instance must enable them, or SDL cannot create a Vulkan surface for this window.
  unsigned count = 0;
  SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
  std::vector<const char*> names(count);
  SDL_Vulkan_GetInstanceExtensions(window, &count, names.data());
  gpu::InstanceDescriptor instance_desc;
  for (const char* name : names) instance_desc.extensions.emplace_back(name);
  if (const char* v = std::getenv("ZELVIK_GPU_VALIDATION");
      v != nullptr && std::strcmp(v, "1") == 0) {
    instance_desc.validation = gpu::ValidationMode::IfAvailable;
  }
  auto instance = gpu::Instance::create(instance_desc);
  if (!instance) return std::unexpected(instance.error().message);
  shell->instance_ = *instance;
  // The instance hands its native handle to this callback, and SDL makes the surface for the
  // window. The handle travels back as a plain 64-bit number; nullopt reports failure.
  auto surface = shell->instance_.create_surface([window](void* native) -> std::optional<uint64_t> {
    VkSurfaceKHR made{};
    if (!SDL_Vulkan_CreateSurface(window, static_cast<VkInstance>(native), &made))
      return std::nullopt;
    return (uint64_t)made;
  });
  if (!surface) return std::unexpected(surface.error().message);
  shell->surface_ = *surface;

  auto adapters = shell->instance_.enumerate_adapters();
  std::vector<gpu::Adapter> usable;
  // Adapters that cannot present to this surface are left out before ranking, so a fast one that
  // is not connected to the window is not picked.
  for (const auto& a : adapters) {
    if (shell->surface_.supported_by(a)) usable.push_back(a);
  }
  if (usable.empty())
    return std::unexpected(std::string("no GPU adapter can present to the window"));
  // A high-performance adapter first.
  std::stable_sort(usable.begin(), usable.end(),
                   [](const auto& a, const auto& b) { return adapter_rank(a) < adapter_rank(b); });
  const gpu::Adapter& adapter = usable.front();
  auto device = adapter.request_device(
      editor_device_descriptor(adapter.info(), adapter.limits(), adapter.features()));
  if (!device) return std::unexpected(device.error().message);

  // How frames reach the window: through the surface's swapchain, or, for a software driver
  // in an X11 window, read back and handed to the X server by us (x11_presenter.hpp says why).
  // ZELVIK_GUI_PRESENT: swapchain, x11, or x11-requests (x11 without shared memory).
  const char* present_env = std::getenv("ZELVIK_GUI_PRESENT");
  const std::string present = present_env != nullptr ? present_env : "";
  const bool x11_asked = present == "x11" || present == "x11-requests";
  if (present != "swapchain" && (x11_asked || adapter.info().device_type == gpu::DeviceType::Cpu)) {
    auto presenter = X11Presenter::open(window, present != "x11-requests");
    // A failure to open the presenter does not end start-up: x11_ stays null and the swapchain is
    // used. It is a warning only if the user asked for X11, and a plain note if the software
    // driver led here.
    if (presenter) {
      shell->x11_ = std::move(*presenter);
      core::log_info(kUiTarget, "Frames reach the window through {}",
                     shell->x11_->transport() == X11Presenter::Transport::SharedMemory
                         ? "a shared-memory image"
                         : "image requests");
    } else if (x11_asked) {
      core::log_warn(kUiTarget, "Frames reach the window through the swapchain: {}",
                     presenter.error());
    } else {
      core::log_info(kUiTarget, "Frames reach the window through the swapchain: {}",
                     presenter.error());
    }
  }

  const auto formats = shell->surface_.formats(adapter);
  gpu::TextureFormat format = gpu::TextureFormat::Bgra8Unorm;
  // With the X11 presenter frames are drawn into a texture of our own, so the surface's formats do
  // not matter and Bgra8Unorm stays. Otherwise it is used when offered, with the surface's first
  // format as the fallback.
  if (!shell->x11_ && std::find(formats.begin(), formats.end(), format) == formats.end()) {
    if (formats.empty()) return std::unexpected(std::string("the window offers no usable format"));
    format = formats.front();
  }
  auto renderer = ImGuiRenderer::create(*device, format);
  if (!renderer) return std::unexpected(renderer.error());
  shell->renderer_ = std::move(*renderer);
  // render_ carries a plain pointer to the renderer, while renderer_ owns it. From here on the
  // destructor also finds a device to wait for.
  shell->render_ = {adapter, adapters, *device, device->queue(), shell->renderer_.get(), format};
  shell->waker_ = std::make_shared<SdlWaker>();

  if (const char* slow = std::getenv("ZELVIK_GUI_SLOW_FRAME_MS"); slow != nullptr) {
    const double ms = std::strtod(slow, nullptr);
    // Text that is not a number parses as 0 and is refused like negative, infinite and NaN values,
    // so the threshold keeps its default.
    if (std::isfinite(ms) && ms > 0.0) shell->slow_frame_ms_ = ms;
  }
  if (const char* hook = std::getenv("ZELVIK_GUI_SCREENSHOT"); hook != nullptr) {
    const std::string text = hook;
    // The last colon separates path and frame, so the path may contain colons itself:
    // C:/shots/a.png:12 gives the path C:/shots/a.png and frame 12. Without a colon the variable
    // is ignored.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
      shell->screenshot_path_ = text.substr(0, colon);
      // "shown": the frame in which the application first shows its picture.
      shell->screenshot_when_shown_ = text.substr(colon + 1) == "shown";
      if (!shell->screenshot_when_shown_)
        shell->screenshot_frame_ = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
    }
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from writing its settings and log files to the working directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendPlatformName = "zelvik_sdl";
  io.BackendRendererName = "zelvik_gpu";
  // The vertex offset flag tells ImGui that the renderer honours a start vertex per draw command,
  // which allows more than 65536 vertices in one list with 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset | ImGuiBackendFlags_HasMouseCursors;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.GetClipboardTextFn = get_clipboard;
  io.SetClipboardTextFn = set_clipboard;
  // ImGui keeps this address. The shell lives on the heap, so the member stays in place when the
  // unique_ptr is moved to the caller.
  io.ClipboardUserData = &shell->clipboard_;
  install_key_map(io);
  // With the X11 presenter the surface is never configured; draw_frame takes its targets from
  // x11_target.
  if (!shell->x11_) {
    if (auto configured = shell->configure_surface(); !configured)
      return std::unexpected(configured.error());
  }
  return shell;
}

// Waits for the GPU first, so that nothing released below is still in use by submitted work. The
// checks for null cover a shell whose creation stopped half way.
Shell::~Shell() {
  if (render_.device) render_.device.poll(gpu::PollType::Wait);
  x11_.reset();
  renderer_.reset();
  // The surface refers to the window and must be let go before SDL destroys it.
  surface_ = {};
  if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  if (window_ != nullptr) SDL_DestroyWindow(static_cast<SDL_Window*>(window_));
  SDL_Quit();
}

// Sets the same flag as the window's close button. The close takes effect at the end of the next
// draw_frame, so the application's frame function can still call cancel_close.
void Shell::send_close() {
  close_pending_ = true;
  repaint_now_ = true;
}

// Works only when called from within the frame function, as draw_frame clears close_cancelled_
// just before that call and reads it at the end.
void Shell::cancel_close() {
  // Whatever kept the window open (the unsaved-changes prompt) is drawn at once.
  close_cancelled_ = true;
  repaint_now_ = true;
}

// The earliest request wins: after 500 ms and then 100 ms the deadline is the one at 100 ms, and a
// later call for 300 ms does not move it. draw_frame clears the deadline, so an animation has to
// ask again in every frame.
void Shell::request_repaint_after(std::chrono::milliseconds delay) {
  const auto at = std::chrono::steady_clock::now() + delay;
  if (!deadline_ || at < *deadline_) deadline_ = at;
}

double Shell::time() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

// Gives the swapchain the window's present size in pixels. For a minimised window it succeeds
// without doing anything and leaves resized_ as it was, so a pending resize is handled once the
// window has a size again.
std::expected<void, std::string> Shell::configure_surface() {
  int w = 0, h = 0;
  SDL_Vulkan_GetDrawableSize(static_cast<SDL_Window*>(window_), &w, &h);
  if (w <= 0 || h <= 0) return {};  // minimised: nothing to present to
  gpu::SurfaceConfiguration config;
  config.format = render_.surface_format;
  config.width = uint32_t(w);
  config.height = uint32_t(h);
  // CopySrc is needed for the screenshot hook, which copies from the swapchain's texture.
  config.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc;
  // Frames are drawn only on demand, so waiting for the display's refresh buys nothing.
  config.present_mode = gpu::PresentMode::Mailbox;
  auto done = surface_.configure(render_.device, config);
  if (!done) return std::unexpected(done.error().message);
  resized_ = false;
  return {};
}

// Returns the view that X11 frames are drawn into and keeps texture, view and readback buffer
// until the size changes. The three always belong together.
std::expected<gpu::TextureView, std::string> Shell::x11_target(uint32_t width, uint32_t height) {
  if (x11_texture_ && x11_texture_.width() == width && x11_texture_.height() == height)
    return x11_view_;
  // The old objects are dropped before new ones are made. The members are filled only after all
  // three creations succeed, so after an error the size test fails and the next call starts
  // afresh.
  x11_view_ = {};
  x11_texture_ = {};
  x11_readback_ = {};
  auto texture = render_.device.create_texture(
      {"zelvik_window_frame",
       {width, height, 1},
       1,
       1,
       gpu::TextureDimension::D2,
       render_.surface_format,
       gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
  if (!texture) return std::unexpected(texture.error().message);
  auto view = texture->create_view();
  if (!view) return std::unexpected(view.error().message);
  const uint32_t align = gpu::COPY_BYTES_PER_ROW_ALIGNMENT;
  // The same rounding as in read_back. x11_read_back and x11_show both rely on this stride.
  x11_row_bytes_ = (width * 4 + align - 1) / align * align;
  auto buffer = render_.device.create_buffer(
      {"zelvik_window_frame_readback", uint64_t(x11_row_bytes_) * height,
       gpu::BufferUsage::CopyDst | gpu::BufferUsage::MapRead, false});
  if (!buffer) return std::unexpected(buffer.error().message);
  x11_texture_ = *texture;
  x11_view_ = *view;
  x11_readback_ = *buffer;
  return x11_view_;
}

// Copies the drawn frame into the readback buffer and waits until it is mapped. On success the
// buffer stays mapped for x11_show, which must unmap it before the next frame can copy into it.
std::expected<void, std::string> Shell::x11_read_back() {
  const uint32_t w = x11_texture_.width(), h = x11_texture_.height();
  auto encoder = render_.device.create_command_encoder({"zelvik_window_frame_copy"});
  encoder.copy_texture_to_buffer({x11_texture_, 0, {}}, {x11_readback_, {0, x11_row_bytes_, h}},
                                 {w, h, 1});
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(commands.error().message);
  render_.queue.submit(*commands);
  const auto mapped =
      gpu::map_and_wait(x11_readback_, render_.device, 0, uint64_t(x11_row_bytes_) * h);
  if (!mapped) return std::unexpected(std::string("the window's frame was not read back"));
  if (!*mapped) return std::unexpected(mapped->error().message);
  return {};
}

// Needs the mapping left by x11_read_back. Copies the pixels into the presenter's image, releases
// the buffer and then shows the image.
std::expected<void, std::string> Shell::x11_show() {
  const uint32_t w = x11_texture_.width(), h = x11_texture_.height();
  auto frame = x11_->frame(w, h);
  if (!frame) {
    // Unmapped on this path too, since a buffer that is still mapped cannot be the target of
    // another copy.
    x11_readback_.unmap();
    return std::unexpected(frame.error());
  }
  const auto source = x11_readback_.get_mapped_range(0, uint64_t(x11_row_bytes_) * h);
  const std::size_t row = std::size_t(w) * 4;
  // Equal strides allow one copy, padding included. Otherwise rows go one by one and only the w *
  // 4 bytes of real pixels are taken: 400 of 512 for a width of 100.
  if (frame->row_bytes == x11_row_bytes_) {
    std::memcpy(frame->pixels.data(), source.data(), frame->row_bytes * h);
  } else {
    for (uint32_t y = 0; y < h; ++y) {
      std::memcpy(frame->pixels.data() + y * frame->row_bytes,
                  source.data() + std::size_t(y) * x11_row_bytes_, row);
    }
  }
  x11_readback_.unmap();
  x11_->present();
  return {};
}

// Translates one SDL event into queued input or a flag; raw must point to an SDL_Event. Handled
// event types fall through to the repaint request at the end, while unknown types return early and
// cause no frame.
void Shell::gather_event(const void* raw) {
  const SDL_Event& e = *static_cast<const SDL_Event*>(raw);
  // Tested ahead of the switch because the number is only known at run time and cannot be a case
  // label.
  if (e.type == wake_event_type()) {
    repaint_now_ = true;
    return;
  }
  switch (e.type) {
    case SDL_QUIT:
      close_pending_ = true;
      break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          close_pending_ = true;
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESIZED:
          // Only noted here. The swapchain is reconfigured in draw_frame, so a burst of resize
          // events costs one reconfiguration.
          resized_ = true;
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          input_.push(event_of(InputKind::FocusLost));
          break;
        default:
          break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      InputEvent event = event_of(InputKind::Key);
      event.key = key_of(e.key.keysym.sym);
      event.pressed = e.type == SDL_KEYDOWN;
      event.repeat = e.key.repeat != 0;
      event.modifiers = modifiers_of(e.key.keysym.mod);
      // Keys the program does not name still go in: they carry the modifiers' changes (a
      // released Ctrl) in their place among the text.
      input_.push(std::move(event));
      break;
    }
    case SDL_TEXTINPUT: {
      InputEvent event = event_of(InputKind::Text);
      // Typed characters arrive apart from the key events, already composed by the layout or input
      // method, as UTF-8.
      event.text = e.text.text;
      input_.push(std::move(event));
      break;
    }
    case SDL_MOUSEMOTION: {
      InputEvent event = event_of(InputKind::PointerMove);
      event.x = float(e.motion.x);
      event.y = float(e.motion.y);
      input_.push(std::move(event));
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      InputEvent event = event_of(InputKind::PointerButton);
      event.button = button_of(e.button.button);
      event.pressed = e.type == SDL_MOUSEBUTTONDOWN;
      // SDL's button events carry no modifiers, so the current keyboard state is asked for.
      event.modifiers = modifiers_of(Uint16(SDL_GetModState()));
      if (event.button >= 0) input_.push(std::move(event));
      break;
    }
    case SDL_MOUSEWHEEL: {
      InputEvent event = event_of(InputKind::Wheel);
      // The precise values keep the fractions that touchpads and fine wheels report.
      event.x = e.wheel.preciseX;
      event.y = e.wheel.preciseY;
      input_.push(std::move(event));
      break;
    }
    default:
      return;
  }
  repaint_now_ = true;
}

// Draws and presents one frame. Returns true to go on, false when a close request was not
// cancelled, and an error that ends run. The frame function runs even when the window has no
// drawable area; only the GPU part is skipped then.
std::expected<bool, std::string> Shell::draw_frame(const std::function<void(Toolkit&)>& frame) {
  SDL_Window* window = static_cast<SDL_Window*>(window_);
  ImGuiIO& io = ImGui::GetIO();
  theme_.make_current();
  if (atlas_zoom_ != theme_.zoom() || theme_.coverage_pending() || theme_.take_atlas_changed()) {
    // Another zoom, or text of the last frame with characters the atlas lacked.
    if (atlas_zoom_ != theme_.zoom() || theme_.coverage_pending())
      theme_.install_loaders_and_fonts(theme_.dark());
    // The result is dropped: the upload below covers every change up to this point.
    theme_.take_atlas_changed();
    atlas_zoom_ = theme_.zoom();
    if (auto uploaded = renderer_->upload_font_atlas(*io.Fonts); !uploaded) {
      return std::unexpected(uploaded.error());
    }
  }
  int w = 0, h = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_Vulkan_GetDrawableSize(window, &dw, &dh);
  io.DisplaySize = ImVec2(float(w), float(h));
  // Window units and pixels differ on high-density displays: 2560 pixels for a window width of
  // 1280 give a scale of 2. A zero size would divide by zero, so the last scale is kept.
  if (w > 0 && h > 0)
    io.DisplayFramebufferScale = ImVec2(float(dw) / float(w), float(dh) / float(h));
  const auto now = std::chrono::steady_clock::now();
  // The first frame has no predecessor and assumes 1/60 s. Later ones have a floor of 0.1 ms,
  // because ImGui requires a step above zero.
  io.DeltaTime = frames_ == 0
                     ? 1.0f / 60.0f
                     : std::max(std::chrono::duration<float>(now - last_frame_).count(), 1e-4f);
  last_frame_ = now;

  // The requests are reset before the frame function runs, so that repaints and deadlines asked
  // for during the frame survive for the next round. Moving this below the call would lose them.
  repaint_now_ = input_.begin_frame(io);
  deadline_.reset();
  // The request moves from pending to this frame, so one that arrives later is kept for the next
  // frame and the cancel flag refers to this one alone.
  close_this_frame_ = close_pending_;
  close_pending_ = false;
  close_cancelled_ = false;

  clear_frame_parts();
  const double cpu_at_start = thread_cpu_ms();
  ImGui::NewFrame();
  frame(*this);
  ImGui::Render();
  // Characters this frame drew as '?' are in the atlas of the next one, drawn at once.
  if (theme_.coverage_pending()) repaint_now_ = true;
  if (theme_.take_atlas_changed()) {
    // A theme switch rebuilt the fonts during the frame: the new atlas serves the next one.
    if (auto uploaded = renderer_->upload_font_atlas(*io.Fonts); !uploaded) {
      return std::unexpected(uploaded.error());
    }
    atlas_zoom_ = theme_.zoom();
    repaint_now_ = true;
  }

  if (dw > 0 && dh > 0) {
    const auto t_acquire = std::chrono::steady_clock::now();
    std::optional<gpu::TextureView> view;
    gpu::Texture target;
    if (x11_) {
      auto made = x11_target(uint32_t(dw), uint32_t(dh));
      if (!made) return std::unexpected(made.error());
      view = *made;
      target = x11_texture_;
    } else {
      // The size is compared as well as the flag, since the drawable may have changed without a
      // resize event having been handled.
      if (resized_ || !surface_.configuration() ||
          surface_.configuration()->width != uint32_t(dw) ||
          surface_.configuration()->height != uint32_t(dh)) {
        if (auto configured = configure_surface(); !configured)
          return std::unexpected(configured.error());
      }
      auto texture = surface_.get_current_texture();
      if (!texture) return std::unexpected(texture.error().message);
      // There is no texture to draw into, so view stays empty and this frame is dropped. The
      // surface is configured again and another frame follows at once.
      if (texture->status == gpu::SurfaceStatus::Outdated ||
          texture->status == gpu::SurfaceStatus::Timeout) {
        resized_ = true;
        repaint_now_ = true;
      } else if (texture->status == gpu::SurfaceStatus::Lost) {
        return std::unexpected(std::string("the window surface was lost"));
      } else {
        auto made = texture->texture.create_view();
        if (!made) return std::unexpected(made.error().message);
        view = *made;
        target = texture->texture;
      }
    }
    if (view) {
      const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_MenuBarBg];
      const auto t_render = std::chrono::steady_clock::now();
      renderer_->render(*ImGui::GetDrawData(), *view, {clear.x, clear.y, clear.z, 1.0});
      const auto t_rendered = std::chrono::steady_clock::now();
      // What the driver runs before this frame: other threads' work on the window's device
      // (an upload, a preparation's draws) and this frame's own passes.
      const std::string ahead =
          queue_ahead_text(render_.device.unfinished_submissions(), ImGuiRenderer::kFrameLabel);
      // Counts only frames that had a target and were recorded. Dropped and minimised ones do not
      // advance the screenshot or benchmark counters.
      ++frames_;
      if (screenshot_path_ && frames_ == screenshot_frame_) {
        // Must come before the presentation, after which the swapchain's texture no longer belongs
        // to us.
        auto pixels = read_back(render_.device, target);
        const bool written =
            pixels && write_png(*screenshot_path_, *pixels, target.width(), target.height());
        if (written) {
          core::log_info(kUiTarget, "Wrote screenshot of frame {} to {}", frames_,
                         *screenshot_path_);
        } else {
          core::log_error(kUiTarget, "Failed to write screenshot {}", *screenshot_path_);
        }
        core::log_flush();
      }
      // The presentation waits for the frame's commands anyway; waiting first tells the
      // driver's drawing apart from the window system's copy in the timings.
      auto status = gpu::SurfaceStatus::Good;
      if (x11_) {
        if (auto read = x11_read_back(); !read) return std::unexpected(read.error());
      } else {
        render_.device.poll(gpu::PollType::Wait);
      }
      const auto t_drawn = std::chrono::steady_clock::now();
      if (x11_) {
        if (auto shown = x11_show(); !shown) return std::unexpected(shown.error());
      } else {
        status = surface_.present();
      }
      const auto t_presented = std::chrono::steady_clock::now();
      using ms = std::chrono::duration<double, std::milli>;
      // These sums are averaged by the benchmark in run. Frame start covers the time from now to
      // the acquisition, and so includes the application's frame function.
      timing_.acquire += ms(t_render - t_acquire).count();
      timing_.record += ms(t_rendered - t_render).count();
      timing_.draw += ms(t_drawn - t_rendered).count();
      timing_.present += ms(t_presented - t_drawn).count();
      timing_.frame_start += ms(t_acquire - now).count();
      timing_.longest = std::max(timing_.longest, ms(t_presented - now).count());
      if (const double took = ms(t_presented - now).count(); took > slow_frame_ms_) {
        const std::string parts = frame_parts_text();
        core::log_debug(kUiTarget,
                        "Slow frame {}: {:.0f} ms (window thread's processor time {:.0f}; "
                        "building {:.0f}, acquire {:.0f}, recording {:.0f}, drawing {:.0f}, "
                        "present {:.0f}){}{}{}{}",
                        frames_, took, thread_cpu_ms() - cpu_at_start, ms(t_acquire - now).count(),
                        ms(t_render - t_acquire).count(), ms(t_rendered - t_render).count(),
                        ms(t_drawn - t_rendered).count(), ms(t_presented - t_drawn).count(),
                        parts.empty() ? "" : "; parts: ", parts,
                        ahead.empty() ? "" : "; ahead on the queue: ", ahead);
      }
      // A suboptimal frame did reach the window, so no repaint is forced; the surface is
      // configured anew with the next frame.
      if (status == gpu::SurfaceStatus::Outdated || status == gpu::SurfaceStatus::Suboptimal)
        resized_ = true;
      if (frames_ == 1) {
        core::log_info(kUiTarget, "First frame drawn after {:.0f} ms", time() * 1000.0);
        core::log_flush();
      }
    }
  }
  // Decided last, after the frame function had its chance to cancel, so the closing frame is still
  // drawn.
  if (close_this_frame_ && !close_cancelled_) return false;
  return true;
}

namespace {
// Ties a texture view to the renderer that can draw it. The renderer is held by plain pointer and
// belongs to the shell, so texture_id must not be called once the shell is gone.
class ShellTexture final : public ThumbnailTexture {
 public:
  ShellTexture(ImGuiRenderer& renderer, gpu::TextureView view)
      : renderer_(&renderer), view_(std::move(view)) {}
  void* texture_id() override { return renderer_->texture_id(view_); }

 private:
  ImGuiRenderer* renderer_;
  gpu::TextureView view_;
};
}  // namespace

// Returns null when there is no renderer or the upload fails, so callers need to handle a missing
// picture; a failed upload is logged and does not stop the interface.
std::shared_ptr<ThumbnailTexture> Shell::load_texture(const std::string& name,
                                                      const RgbaImage& image) {
  if (!renderer_) return nullptr;
  auto view = renderer_->upload_rgba(name, image.width, image.height, image.pixels);
  if (!view) {
    core::log_warn(kUiTarget, "Failed to upload texture {}: {}", name, view.error());
    return nullptr;
  }
  auto texture = std::make_shared<ShellTexture>(*renderer_, std::move(*view));
  texture->name = name;
  texture->width = image.width;
  texture->height = image.height;
  return texture;
}

void* Shell::gpu_texture_id(const gpu::TextureView& view) {
  return renderer_ ? renderer_->texture_id(view) : nullptr;
}

// Waits, gathers events and draws until the window closes or a frame fails. With nothing to do it
// sleeps inside SDL and uses no processor time.
std::expected<void, std::string> Shell::run(const std::function<void(Toolkit&)>& frame) {
  // ZELVIK_GUI_BENCH_FRAMES: draw that many frames back to back, report their time, close.
  std::uint64_t bench_frames = 0;
  if (const char* n = std::getenv("ZELVIK_GUI_BENCH_FRAMES"); n != nullptr)
    bench_frames = std::strtoull(n, nullptr, 10);
  std::chrono::steady_clock::time_point bench_start;

  for (;;) {
    SDL_Event event;
    // Waiting is skipped when a frame is already due, but the queue is still emptied below so that
    // the frame sees the latest input.
    if (!repaint_now_) {
      if (deadline_) {
        // Rounded up, so 0.4 ms left waits 1 ms. Rounding down would give 0 and the loop would
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        // The cap of 2^30 ms, about 12 days, keeps the value within an int. If the wait ends early
        // the deadline has not passed, and the loop simply waits again.
        if (left.count() > 0 &&
            SDL_WaitEventTimeout(&event, int(std::min<int64_t>(left.count(), 1 << 30))) != 0) {
          gather_event(&event);
        }
        if (std::chrono::steady_clock::now() >= *deadline_) repaint_now_ = true;
      } else if (SDL_WaitEvent(&event) != 0) {
        gather_event(&event);
      }
    }
    while (SDL_PollEvent(&event) != 0) gather_event(&event);
    // Events that ask for nothing, such as unknown types, send the loop back to waiting without a
    // frame.
    if (!repaint_now_ && !close_pending_) continue;

    auto keep_open = draw_frame(frame);
    if (!keep_open) return std::unexpected(keep_open.error());
    if (!*keep_open) {
      core::log_info(kUiTarget, "Window closed after {} frames", frames_);
      return {};
    }
    // The toolkit settles hover and layout one frame after input, and a window that fits its
    // content shows one frame after it appears.
    if (!input_.events().empty() || windows_need_next_frame()) repaint_now_ = true;
    // The screenshot hook draws until its frame comes.
    if (screenshot_path_ && frames_ < screenshot_frame_) repaint_now_ = true;

    if (bench_frames > 0) {
      // The clock and the sums start after the first frame, which leaves start-up costs out of the
      // average.
      if (frames_ == 1) {
        bench_start = std::chrono::steady_clock::now();
        timing_ = {};
      }
      // For 100 benchmark frames this holds when frames_ reaches 101: frame 1 is not measured,
      // frames 2 to 101 are.
      if (frames_ == 1 + bench_frames) {
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - bench_start)
                              .count();
        const double n = double(bench_frames);
        core::log_info(
            kUiTarget,
            "Redraw took {:.2f} ms per frame over {} frames (frame building {:.2f}, "
            "acquire {:.2f}, recording and submit {:.2f}, drawing {:.2f}, present {:.2f}; "
            "longest {:.2f})",
            ms / n, bench_frames, timing_.frame_start / n, timing_.acquire / n, timing_.record / n,
            timing_.draw / n, timing_.present / n, timing_.longest);
        core::log_flush();
        // Closes by the ordinary route, so one more frame is drawn and the application sees the
        // request.
        send_close();
      } else {
        repaint_now_ = true;
      }
    }
  }
}

}  // namespace zelvik::gui::ui
