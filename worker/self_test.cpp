#include "worker/self_test.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"

namespace zelvik::worker {

protocol::RenderRequest self_test_request(const core::RenderPreset& preset, std::uint32_t width,
                                          std::uint32_t height) {
  protocol::RenderRequest r;
  r.generation = 0;
  r.render_window = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  r.tile_x = 0;
  r.tile_y = 0;
  r.tile_width = width;
  r.tile_height = height;
  r.region_of_definition = r.render_window;
  r.preset = preset;
  return r;
}

std::vector<std::uint8_t> to_rgba8(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // fmin/fmax would pass NaN through as the other operand; say what NaN becomes instead.
    const float clamped = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
    out[i] = static_cast<std::uint8_t>(std::round(clamped * 255.0f));
  }
  return out;
}

std::expected<void, std::string> save_rgba8_png(const std::filesystem::path& path,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba) {
  if (rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(fmt::format("image has {} bytes, expected {}", rgba.size(),
                                       std::size_t{width} * height * 4));
  }
  // Written beside the target and renamed over it, so a crash never leaves half a file.
  auto temporary = path;
  temporary += fmt::format(".{}.tmp", ::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  // The bytes go into the file as they are: straight alpha, rows in the order given.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::string error;
  if (png_image_write_to_stdio(&image, file, 0, rgba.data(), 0, nullptr) == 0) {
    error = image.message[0] != '\0' ? image.message : "could not write the image";
  }
  png_image_free(&image);
  errno = 0;
  if (std::fclose(file) != 0 && error.empty()) {
    error = errno != 0 ? std::strerror(errno) : "could not write the image";
  }
  if (!error.empty()) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(error);
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, path, renamed);
  if (renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(renamed.message());
  }
  return {};
}

std::expected<core::RenderPreset, WorkerError> load_builtin_preset() {
  const auto container = assets::builtin_preset_container();
  auto preset =
      core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!preset) {
    return std::unexpected(WorkerError::other(
        fmt::format("failed to load blue.zelvik: {}", core::preset_error_display(preset.error()))));
  }
  return core::RenderPreset{preset->lens_system, preset->render_settings, preset->ghost_setups};
}

std::expected<void, WorkerError> run_self_test(const SessionFactory& create_worker_gpu,
                                               const SelfTestVariant& variant) {
  auto render_preset = load_builtin_preset();
  if (!render_preset) return std::unexpected(render_preset.error());
  if (variant.adjust_preset) variant.adjust_preset(*render_preset);
  auto session = create_worker_gpu();
  if (!session) return std::unexpected(session.error());
  auto result = (*session)->render_generation(
      self_test_request(*render_preset, variant.width, variant.height));
  if (!result.image) {
    return std::unexpected(
        WorkerError::other(result.error.value_or("render produced no image")));
  }
  const auto& image = *result.image;
  // The rows stay in the tile's order: the file's first row is the render's bottom row.
  auto saved = save_rgba8_png("test-output.png", image.width, image.height, to_rgba8(image.pixels));
  if (!saved) {
    return std::unexpected(WorkerError::other(fmt::format("failed to save PNG: {}", saved.error())));
  }
  std::printf("Saved test-output.png (%ux%u)\n", image.width, image.height);
  std::fflush(stdout);
  return {};
}

}  // namespace zelvik::worker
