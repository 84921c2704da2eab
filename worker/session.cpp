/*
 * Creates the worker's GPU session and turns render requests into cropped tiles of RGBA floats.
 * Creation runs from instance to adapter to device and queue, which move into a
 * core::FrameRenderer owned by a WorkerSession. render_generation then sends each request down one
 * of two paths, a single preset or a list of lights. Both check the region of definition first,
 * and a GPU render covers that whole region before the requested tile is cut from the readback.
 * Creation fails with a WorkerError, while a failed render comes back as text inside the result.
 * Timings are gathered only when the caller supplies a place for them, which the session does not
 * own.
 */
#include "worker/session.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "worker/pixels.hpp"

namespace zelvik::worker {
namespace {

using Clock = std::chrono::steady_clock;
using core::LogLevel;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lets callers skip clock reads and formatting for lines that would not be logged.
bool info_enabled(std::string_view target) {
  return core::log_enabled(target, LogLevel::Info);
}

// Everything except Legacy is called Standard, so a further engine would need its own case here.
const char* engine_name(core::RenderEngine engine) {
  return engine == core::RenderEngine::Legacy ? "Legacy" : "Standard";
}

// The halves are viewed as bytes without a copy, so `halves` must live until the crop returns; the
// tile owns its floats. Each half is two bytes: a 1920x1080 frame has 6220800 halves, or 12441600
// bytes.
std::expected<protocol::RenderedImage, std::string> crop_payload(
    const std::vector<std::uint16_t>& halves, std::uint32_t width, std::uint32_t height,
    const protocol::RenderRequest& request) {
  const ReadbackPayload payload{
      std::span(reinterpret_cast<const std::uint8_t*>(halves.data()), halves.size() * 2), width,
      height};
  auto tile = crop_rgb_f16_payload(payload, request);
  if (!tile) return std::unexpected(tile.error());
  return protocol::RenderedImage{tile->width, tile->height, protocol::PixelFormat::RgbaF32,
                                 std::move(tile->pixels)};
}

}  // namespace

// Only the presence of readable text counts, not what it says: a value of "0" requests the CPU as
// well.
bool force_cpu_requested(const core::EnvLookup& env) {
  const auto value = env(force_cpu_variable);
  if (!value) return false;
  // A value that is not text counts as unset.
  auto valid_utf8 = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The leading bits give the length of the sequence: 0xC3 starts with 110, so n is 2. A stray
      // continuation byte such as 0x80, or one from 0xF8 up, matches no pattern and gives 0.
      std::size_t n = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
      if (n == 0 || i + n > s.size()) return false;
      // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
      std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Indexed by length, the least code point that needs that many bytes. It refuses overlong
      // forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values above 0x10FFFF are
      // refused too.
      static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n;
    }
    return true;
  };
  return valid_utf8(*value);
}

// Returns an index into `adapters`. A forced CPU has no fallback: without a CPU adapter the result
// is empty, even if a GPU is present. Otherwise a discrete GPU wins over an integrated one,
// whatever their order in the list.
std::optional<std::size_t> choose_worker_adapter(std::span<const gpu::AdapterInfo> adapters,
                                                 bool force_cpu) {
  auto find = [&](gpu::DeviceType type) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (adapters[i].device_type == type) return i;
    }
    return std::nullopt;
  };
  if (force_cpu) return find(gpu::DeviceType::Cpu);
  for (gpu::DeviceType type : {gpu::DeviceType::DiscreteGpu, gpu::DeviceType::IntegratedGpu}) {
    if (auto found = find(type)) {
      core::log_info(worker_gpu_log_target, "Found adapter for {}", gpu::device_type_name(type));
      return found;
    }
    core::log_info(worker_gpu_log_target, "Did not find an adapter for {}",
                   gpu::device_type_name(type));
  }
  if (adapters.empty()) return std::nullopt;
  // Neither kind of GPU was found, so the first adapter is taken whatever its type, which may be a
  // CPU one.
  return 0;
}

// A missing instance, adapter or device gives the same error to the caller; the reason for a
// failed instance or device is only in the log. `timings` may be null.
std::expected<std::unique_ptr<WorkerSession>, WorkerError> create_worker_session(
    const core::EnvLookup& env, RenderTimings* timings) {
  const auto start = Clock::now();
  gpu::Device render_device;
  gpu::Queue render_queue;
  {
    auto instance = gpu::Instance::create();
    if (!instance) {
      core::log_warn(worker_gpu_log_target, "Creating the GPU instance returned: {}",
                     instance.error().message);
      return std::unexpected(WorkerError::no_suitable_device());
    }
    const std::vector<gpu::Adapter> adapters = instance->enumerate_adapters();
    std::vector<gpu::AdapterInfo> infos;
    // Kept in the order of `adapters`, so that the chosen index fits both lists.
    for (const gpu::Adapter& a : adapters) infos.push_back(a.info());
    const auto chosen = choose_worker_adapter(infos, force_cpu_requested(env));
    if (!chosen) return std::unexpected(WorkerError::no_suitable_device());
    const gpu::Adapter& adapter = adapters[*chosen];
    const gpu::AdapterInfo& info = adapter.info();
    const gpu::Limits& offered = adapter.limits();
    const gpu::Limits wanted = core::render_device_limits(offered);
    // Shifting by 20 turns bytes into whole MiB, dropping any remainder: 134217728 is shown as
    // 128.
    core::log_info(worker_gpu_log_target,
                   "Using adapter '{}' backend={} device_type={}, adapter max_buffer_size={} MiB "
                   "max_storage_buffer_binding_size={} MiB, requested max_buffer_size={} MiB "
                   "max_storage_buffer_binding_size={} MiB max_texture_dimension_2d={}",
                   info.name, gpu::backend_name(info.backend),
                   gpu::device_type_name(info.device_type), offered.max_buffer_size >> 20,
                   offered.max_storage_buffer_binding_size >> 20, wanted.max_buffer_size >> 20,
                   wanted.max_storage_buffer_binding_size >> 20, wanted.max_texture_dimension_2d);
    core::log_info(worker_gpu_log_target, "Adapter details: {}", adapter.describe());
    auto device = adapter.request_device({"zelvik_worker_device", wanted});
    if (!device) {
      core::log_warn(worker_gpu_log_target, "Requesting device returned: {}",
                     device.error().message);
      return std::unexpected(WorkerError::no_suitable_device());
    }
    const gpu::Limits& granted = device->limits();
    core::log_info(worker_gpu_log_target,
                   "Created device max_buffer_size={} MiB max_storage_buffer_binding_size={} MiB "
                   "max_texture_dimension_2d={}",
                   granted.max_buffer_size >> 20, granted.max_storage_buffer_binding_size >> 20,
                   granted.max_texture_dimension_2d);
    render_device = std::move(*device);
    // Asked of the device in its final place, since `*device` has just been moved from.
    render_queue = render_device.queue();
  }  // The adapters and the instance are released here; the device lives on.
  const auto pipelines_start = Clock::now();
  core::FrameRenderer renderer(std::move(render_device), std::move(render_queue));
  if (info_enabled(worker_session_log_target)) {
    core::log_info(worker_session_log_target, "Created Zelvik render pipeline in {:.3f}s",
                   seconds_since(pipelines_start));
  }
  auto session = std::make_unique<WorkerSession>(std::move(renderer));
  // The set-up time covers everything from the instance to the finished renderer and is added to
  // what is already there. The session keeps the pointer, so `timings` must outlive its use.
  if (timings) {
    timings->set_up += seconds_since(start);
    session->measure_stages(timings);
  }
  return session;
}

std::expected<std::unique_ptr<RenderSession>, WorkerError> create_worker_gpu() {
  auto session = create_worker_session();
  if (!session) return std::unexpected(session.error());
  return std::unique_ptr<RenderSession>(std::move(*session));
}

// The frame size to warm up with: 1920x1080 when the variable is unset, none when it is "0", and
// the default again, with a warning, when it cannot be read.
std::optional<std::array<std::uint32_t, 2>> prepare_size(const core::EnvLookup& env) {
  constexpr std::array<std::uint32_t, 2> kDeliveryFormat{1920, 1080};
  const auto value = env(prepare_variable);
  if (!value) return kDeliveryFormat;
  if (*value == "0") return std::nullopt;
  unsigned width = 0, height = 0;
  char end = 0;
  // A whole "WxH" of plain digits and nothing after it.
  const bool digits_only = value->find_first_not_of("0123456789x") == std::string::npos;
  // The trailing %c catches leftovers, so a count of exactly 2 means the whole value matched:
  // "640x360" gives 2, "640x360x" gives 3 and "640" gives 1. Five digits at most keep the numbers
  // from overflowing, and the digit check above refuses the signs and blanks that %u would accept.
  if (digits_only && std::sscanf(value->c_str(), "%5ux%5u%c", &width, &height, &end) == 2 &&
      width >= 1 && height >= 1 && width <= 16384 && height <= 16384) {
    return std::array<std::uint32_t, 2>{width, height};
  }
  core::log_warn(worker_session_log_target, "{}=\"{}\" is not WxH or 0; preparing at {}x{}",
                 prepare_variable, *value, kDeliveryFormat[0], kDeliveryFormat[1]);
  return kDeliveryFormat;
}

std::expected<std::unique_ptr<RenderSession>, WorkerError> create_prepared_worker_gpu(
    const core::RenderPreset& preset, const core::EnvLookup& env) {
  auto session = create_worker_session(env);
  if (!session) return std::unexpected(session.error());
  // A failed warm-up does not fail the creation: prepare() only logs it, and the session is
  // returned all the same.
  if (const auto size = prepare_size(env)) (*session)->prepare(preset, (*size)[0], (*size)[1]);
  return std::unique_ptr<RenderSession>(std::move(*session));
}

WorkerSession::WorkerSession(core::FrameRenderer renderer) : renderer_(std::move(renderer)) {}

// Renders the preset once with each engine, as a single light, and throws the images away. It goes
// through render_lights, so the warm-up takes the same path as a request with lights.
void WorkerSession::prepare(const core::RenderPreset& preset, std::uint32_t width,
                            std::uint32_t height) {
  const auto start = Clock::now();
  protocol::RenderRequest request;
  request.region_of_definition = {0, 0, static_cast<std::int32_t>(width),
                                  static_cast<std::int32_t>(height)};
  request.render_window = request.region_of_definition;
  request.tile_width = width;
  request.tile_height = height;
  request.preset = preset;
  for (const auto engine : {core::RenderEngine::Legacy, core::RenderEngine::Standard}) {
    // The engine is changed on a copy, so the caller's preset stays as it is and each round starts
    // from it.
    core::RenderPreset light = preset;
    light.render_settings.rendering.engine = engine;
    request.lights = std::vector<core::RenderPreset>{light};
    const auto result = render_lights(request);
    // Logged and passed over, so that trouble with one engine does not keep the other from being
    // prepared.
    if (!result) {
      core::log_warn(worker_session_log_target, "Preparing the {} renderer failed: {}",
                     engine_name(engine), result.error());
    }
  }
  core::log_info(worker_session_log_target, "Prepared both renderers at {}x{} in {:.3f}s", width,
                 height, seconds_since(start));
}

WorkerSession::~WorkerSession() = default;

// The session and its renderer add to the same object, which stays the caller's. Null switches off
// the session's own measuring.
void WorkerSession::measure_stages(RenderTimings* timings) {
  timings_ = timings;
  renderer_.measure_stages(timings);
}

void WorkerSession::set_up_done(Clock::time_point since) {
  if (timings_) timings_->set_up += seconds_since(since);
}

// Exactly one of image and error is set, and the generation is handed back so the result can be
// matched to its request. A light list that is present but empty still goes to render_lights.
protocol::RenderResult WorkerSession::render_generation(protocol::RenderRequest request) {
  protocol::RenderResult result;
  result.generation = request.generation;
  auto image = request.lights ? render_lights(request) : render_preset(request);
  if (image) {
    result.image = std::move(*image);
  } else {
    result.error = std::move(image.error());
  }
  return result;
}

std::expected<void, std::string> WorkerSession::upload_input_textures(
    const protocol::RenderRequest& request) {
  return renderer_.set_textures(request.iris_texture, request.dirtmap_texture,
                                request.barrel_texture);
}

std::expected<protocol::RenderedImage, std::string> WorkerSession::render_preset(
    const protocol::RenderRequest& request) {
  auto size = check_region_of_definition("region of definition", request.region_of_definition);
  if (!size) return std::unexpected(size.error());
  // The check above has shown both sides to be positive, so the conversion to unsigned keeps their
  // values.
  const auto w = static_cast<std::uint32_t>(size->width);
  const auto h = static_cast<std::uint32_t>(size->height);
  core::log_info(worker_session_log_target,
                 "Rendering generation {} as full frame {}x{} and cropping {}x{} at ({}, {})",
                 request.generation, w, h, request.tile_width, request.tile_height, request.tile_x,
                 request.tile_y);
  const core::RenderPreset& preset = request.preset;
  // Measures the preset and the textures together. An early return below adds nothing to the
  // set-up time.
  const auto since = Clock::now();
  auto ghosts = renderer_.set_preset(preset, request.iris_texture.has_value());
  if (!ghosts) return std::unexpected(ghosts.error());
  if (auto ok = upload_input_textures(request); !ok) return std::unexpected(ok.error());
  set_up_done(since);

  core::FrameRequest frame_request;
  frame_request.engine = preset.render_settings.rendering.engine;
  // The frame request only borrows: `ghosts` and the preset must stay alive and in place until
  // render_frame returns.
  frame_request.ghosts = &*ghosts;
  frame_request.lens_system = &preset.lens_system;
  frame_request.width = w;
  frame_request.height = h;
  auto frame = renderer_.render_frame(frame_request);
  if (!frame) {
    // Scene errors reach the caller in their own words, while the other kinds get a prefix that
    // marks them as render failures.
    if (frame.error().kind == core::FrameError::Kind::Scene) {
      return std::unexpected(std::move(frame.error().message));
    }
    return std::unexpected("worker render failed: " + frame.error().message);
  }
  return crop_payload(frame->pixels, frame->width, frame->height, request);
}

std::expected<protocol::RenderedImage, std::string> WorkerSession::render_lights(
    const protocol::RenderRequest& request) {
  auto size = check_region_of_definition("region of definition", request.region_of_definition);
  if (!size) return std::unexpected(size.error());
  const auto w = static_cast<std::uint32_t>(size->width);
  const auto h = static_cast<std::uint32_t>(size->height);
  // The list must be present, since it is read without a check: render_generation tests for it and
  // prepare() sets it.
  const auto& lights = *request.lights;
  // No lights means a frame of zeros, alpha included, made without touching the renderer or the
  // input textures. It is still cropped like a rendered frame, so a bad tile gives an error here
  // too.
  if (lights.empty()) {
    // Widened before multiplying; with both sides below 2^31 the product fits in 64 bits. The
    // limit is inclusive: 32768x32768 gives exactly 2^32 floats and passes.
    const std::uint64_t floats = std::uint64_t{w} * h * 4;
    // Far beyond any frame a host renders; refused rather than allocated.
    if (floats > (std::uint64_t{1} << 32)) {
      return std::unexpected(fmt::format("region of definition {}x{} is too large", w, h));
    }
    const std::vector<float> zeros(floats, 0.0f);
    auto tile = crop_full_frame_pixels(zeros, w, h, request);
    if (!tile) return std::unexpected(tile.error());
    return protocol::RenderedImage{tile->width, tile->height, protocol::PixelFormat::RgbaF32,
                                   std::move(tile->pixels)};
  }
  const std::uint64_t generation = request.generation;
  core::log_info(worker_session_log_target, "Rendering generation {}: {}, {} light(s), {}x{}",
                 generation, engine_name(request.preset.render_settings.rendering.engine),
                 lights.size(), w, h);
  const auto start = Clock::now();
  if (auto ok = upload_input_textures(request); !ok) return std::unexpected(ok.error());
  if (info_enabled(worker_session_log_target)) {
    core::log_info(worker_session_log_target,
                   "Generation {} input texture sync completed in {:.3f}s", generation,
                   seconds_since(start));
  }
  // Covers the texture upload only; the time spent in the renderer's own call is not added here.
  set_up_done(start);
  // Reports each light's steps to the log. The index counts from 0, so the first of three lights
  // is shown as 1/3.
  const auto progress = [generation](const core::LightProgress& p) {
    const std::size_t number = p.index + 1;
    switch (p.step) {
      case core::LightStep::Started:
        core::log_info(worker_session_log_target, "Generation {} light {}/{}: encoding started",
                       generation, number, p.count);
        return;
      case core::LightStep::Traced:
        // Three indices make a triangle, so 300 indices are logged as 100. `traced` is read in
        // this step alone.
        core::log_info(worker_session_log_target,
                       "Legacy trace produced {} vertices, {} triangles, and {} ghost ranges",
                       p.traced->vertices.size(), p.traced->indices.size() / 3,
                       p.traced->draw_ranges.size());
        return;
      case core::LightStep::SceneEncoded:
      case core::LightStep::PostEncoded:
      case core::LightStep::Submitted:
        // These three steps share the line below, which adds the seconds that the step reports.
        break;
    }
    if (!info_enabled(worker_session_log_target)) return;
    const char* what = p.step == core::LightStep::SceneEncoded ? "trace and scene draw encoded"
                       : p.step == core::LightStep::PostEncoded
                           ? "post-processing and effects encoded"
                           : "queue submission returned";
    core::log_info(worker_session_log_target, "Generation {} light {}/{}: {} in {:.3f}s",
                   generation, number, p.count, what, p.seconds);
  };
  auto frame = renderer_.render_lights(lights, request.iris_texture.has_value(), w, h, progress);
  if (!frame) return std::unexpected("worker batch render failed: " + frame.error());
  return crop_payload(frame->pixels, w, h, request);
}

}  // namespace zelvik::worker
