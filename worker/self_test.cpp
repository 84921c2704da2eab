/*
 * Renders one frame of the built-in preset and saves it as a PNG, moving data through plain
 * stages: preset, render session, frame, 8-bit values, file. run_self_test drives the stages in
 * that order and marks the end of each in a StageTimes, which can be written to a file and read
 * back. Both file writers fill a temporary file beside the target, named with the process id, and
 * rename it into place only after it has been written and closed without an error. Failures travel
 * as std::expected values, and the PNG library's long jumps are turned into one before they leave
 * this code.
 */
#include "worker/self_test.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"

namespace zelvik::worker {

// The tile and the region of definition are the same rectangle, so the later crop cuts nothing
// away and only turns the rows over.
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
    const float scaled = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f;
    // Half away from zero without a library call: the fraction of a float in [0, 255] is exact.
    const auto whole = static_cast<std::uint8_t>(scaled);
    // Adding one cannot pass 255: a whole part of 255 comes only from exactly 255.0, whose
    // fraction is 0. For example 0.5 scales to 127.5, whole is 127, the fraction 0.5 rounds up,
    // and the byte is 128.
    out[i] =
        static_cast<std::uint8_t>(whole + (scaled - static_cast<float>(whole) >= 0.5f ? 1 : 0));
  }
  return out;
}

namespace {

// Holds the error text across the long jump. A fixed array needs no destructor, and longer
// messages are cut to 191 characters. It lives in save_rgba8_png, outside the function that is
// jumped into, so the text survives the jump.
struct PngFailure {
  char message[192] = {};
};

// The library requires that an error handler does not return. The text is copied first, because
// control then goes straight to the setjmp in write_png_stream.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s",
                message != nullptr ? message : "could not write the image");
  png_longjmp(png, 1);
}

// An empty handler keeps the library from printing its warnings to stderr, which it does when none
// is given.
void on_png_warning(png_structp, png_const_charp) {}

// The PNG library reports failures by a long jump back into this function, so nothing in it
// has a destructor to skip. Run-length matching over rows that each hold their difference from
// the row above: on the mostly dark, smooth frames of a flare this is several times faster than
// the library's default search and gives a file no larger.
bool write_png_stream(std::FILE* file, std::uint32_t width, std::uint32_t height,
                      const std::uint8_t* rgba, PngFailure& failure) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    return false;
  }
  // Gives 0 when set up and 1 when on_png_error jumps back. `png` and `info` get their values
  // before this point and are not changed until they are destroyed, so both are still valid to
  // free here.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The colour space the image library's simple writer declares for 8-bit images.
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_strategy(png, Z_RLE);
  png_set_compression_buffer_size(png, 1 << 16);
  png_write_info(png, info);
  // Widened before the multiplication, so that neither the stride nor a row's offset wraps at 32
  // bits.
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + y * stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<void, std::string> save_rgba8_png(const std::filesystem::path& path,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba) {
  // Refused before any file is created, so the caller gets the size in the error and nothing needs
  // removing.
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX) {
    return std::unexpected(
        fmt::format("image size {}x{} cannot be written as a PNG", width, height));
  }
  // write_png_stream gets a bare pointer and reads height rows of width x 4 bytes, so the length
  // must match exactly: 1280x720 needs 3686400 bytes.
  if (rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(fmt::format("image has {} bytes, expected {}", rgba.size(),
                                       std::size_t{width} * height * 4));
  }
  // Written beside the target and renamed over it, so a crash never leaves half a file.
  auto temporary = path;
  temporary += fmt::format(".{}.tmp", ::getpid());
  // A leftover of the same name is emptied, and a symbolic link in its place is refused rather
  // than followed. The umask narrows the 0666 mode.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::FILE* file = ::fdopen(fd, "wb");
  // A failed fdopen leaves the descriptor with the caller. errno is kept first because close and
  // remove may change it.
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(std::string(std::strerror(error)));
  }
  // Must come before the first write to the stream.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  // The bytes go into the file as they are: straight alpha, rows in the order given.
  PngFailure failure;
  std::string error;
  if (!write_png_stream(file, width, height, rgba.data(), failure)) {
    error = failure.message[0] != '\0' ? failure.message : "could not write the image";
  }
  // Cleared so that a stale value is not reported as the reason. fclose writes out what is still
  // buffered, so a full disk may show up only here. It runs after a failed write too, and then the
  // first error is kept.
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

// The time is taken at the call, so mark right after the stage ends. A name must be non-empty and
// free of blanks and line breaks, or read() will not accept the line.
void StageTimes::mark(std::string name) {
  marks_.emplace_back(std::move(name), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch()));
}

std::expected<void, std::string> StageTimes::write(const std::filesystem::path& path) const {
  std::string text;
  for (const auto& [name, at] : marks_) text += fmt::format("{} {}\n", name, at.count());
  auto temporary = path;
  temporary += fmt::format(".{}.tmp", ::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  int error = 0;
  // A write may take only part of the text, so the loop goes on from `done`. An interrupted call
  // is repeated, and a result of 0 becomes EIO, so the loop cannot spin without progress.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed on both outcomes, but an earlier write error wins over one from close.
  if (::close(fd) != 0 && error == 0) error = errno;
  std::error_code failed;
  if (error == 0) std::filesystem::rename(temporary, path, failed);
  if (error != 0 || failed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(error != 0 ? std::string(std::strerror(error)) : failed.message());
  }
  return {};
}

std::expected<std::vector<std::pair<std::string, std::chrono::nanoseconds>>, std::string>
StageTimes::read(const std::filesystem::path& path) {
  // Far more than the self-test's few stages; a larger file is not one of these.
  constexpr std::size_t kMaxBytes = 1 << 16;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  // One byte more than the limit is asked for, so a file that is too large shows itself by filling
  // 65537 bytes, without a separate size query.
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxBytes)
    return std::unexpected(fmt::format("{} is too large", path.string()));
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> marks;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // write() ends each line with a line break, so a missing one means the file was cut short.
    if (end == std::string::npos) {
      return std::unexpected(
          fmt::format("line {} of {} does not end", marks.size() + 1, path.string()));
    }
    const std::string_view line(text.data() + at, end - at);
    const std::size_t space = line.find(' ');
    std::int64_t ns = -1;
    const char* digits = space == std::string_view::npos ? nullptr : line.data() + space + 1;
    const auto parsed = digits != nullptr
                            ? std::from_chars(digits, line.data() + line.size(), ns)
                            : std::from_chars_result{nullptr, std::errc::invalid_argument};
    const bool named = space != std::string_view::npos && space > 0 &&
                       line.substr(0, space).find_first_of(" \t\r") == std::string_view::npos;
    // The number must reach the end of the line: "frame 12" gives frame and 12 ns, while "frame
    // 12x", "frame  12" and "frame -1" are errors. One bad line rejects the whole file.
    if (!named || parsed.ec != std::errc{} || parsed.ptr != line.data() + line.size() || ns < 0) {
      return std::unexpected(
          fmt::format("line {} of {} is not a stage and a time", marks.size() + 1, path.string()));
    }
    marks.emplace_back(std::string(line.substr(0, space)), std::chrono::nanoseconds(ns));
    at = end + 1;
  }
  return marks;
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

// Stops at the first failure, and the stage times are written only after a run in which the other
// stages succeeded.
std::expected<void, WorkerError> run_self_test(const SessionFactory& create_worker_gpu,
                                               const SelfTestVariant& variant,
                                               const core::EnvLookup& env) {
  const auto times_path = env(self_test_times_variable);
  StageTimes times;
  times.mark("start");
  auto render_preset = load_builtin_preset();
  if (!render_preset) return std::unexpected(render_preset.error());
  // Done before the helper thread starts and before the request is built, so both see the same
  // adjusted preset.
  if (variant.adjust_preset) variant.adjust_preset(*render_preset);
  times.mark("preset");
  std::jthread meanwhile;
  if (variant.while_session_is_made) {
    // Both captures are references. They stay valid because the thread is joined below before this
    // function can return normally, and the preset is not changed meanwhile. An exception leaving
    // the thread would end the program, hence the catch.
    meanwhile = std::jthread([&run = variant.while_session_is_made, &preset = *render_preset] {
      // Whatever it leaves undone, the frame does itself.
      try {
        run(preset);
      } catch (...) {
      }
    });
  }
  auto session = create_worker_gpu();
  // Joined before the session is checked, so the failure path waits too, and the "device" stage
  // includes whatever the helper still had to do.
  if (meanwhile.joinable()) meanwhile.join();
  if (!session) return std::unexpected(session.error());
  times.mark("device");
  auto result = (*session)->render_generation(
      self_test_request(*render_preset, variant.width, variant.height));
  if (!result.image) {
    return std::unexpected(WorkerError::other(result.error.value_or("render produced no image")));
  }
  times.mark("frame");
  // The image is the session's no longer: the device is torn down on a thread of its own while
  // the 8-bit values and the file are written (the driver tears down on one thread).
  const protocol::RenderedImage image = std::move(*result.image);
  // The thread owns the session from here on. If saving fails, the jthread's destructor still
  // waits for the teardown before the function returns.
  std::jthread teardown([finished = std::move(*session)]() mutable { finished.reset(); });
  const auto rgba = to_rgba8(image.pixels);
  times.mark("image");
  // The rows stay in the tile's order: the file's first row is the render's bottom row.
  auto saved = save_rgba8_png("test-output.png", image.width, image.height, rgba);
  if (!saved) {
    return std::unexpected(
        WorkerError::other(fmt::format("failed to save PNG: {}", saved.error())));
  }
  times.mark("png");
  std::printf("Saved test-output.png (%ux%u)\n", image.width, image.height);
  std::fflush(stdout);
  // Waiting here makes "end" cover the teardown as well as the file.
  teardown.join();
  times.mark("end");
  if (times_path) {
    if (auto written = times.write(*times_path); !written) {
      return std::unexpected(WorkerError::other(
          fmt::format("failed to write the stage times to {}: {}", *times_path, written.error())));
    }
  }
  return {};
}

}  // namespace zelvik::worker
