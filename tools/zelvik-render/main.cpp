// zelvik-render: renders a preset file, or the built-in preset, on the first GPU adapter (the
// software driver when nothing else is there) and writes an OpenEXR image with a PNG preview.
//
//   zelvik-render [--engine legacy|standard] [--size WxH] [--ghosts N] [--density N]
//   [preset.zelvik] out.exr

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <fmt/format.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/util/heap.hpp"

namespace {

using namespace zelvik;
namespace fs = std::filesystem;

struct Options {
  std::string engine = "legacy";
  std::uint32_t width = 480;
  std::uint32_t height = 270;
  // Left unset, the preset's own value stands. A given ghost count can lower the preset's count
  // but not raise it, while a given density replaces the stored one.
  std::optional<std::uint64_t> ghosts;
  std::optional<std::uint64_t> density;
  std::string preset;  // empty: the built-in preset
  std::string output;
};

int usage() {
  std::fputs(
      "usage: zelvik-render [--engine legacy|standard] [--size WxH] [--ghosts N] [--density N] "
      "[preset.zelvik] out.exr\n",
      stderr);
  return 2;
}

// Accepts digits only, so signs, spaces and an empty string are refused. The limit of nine digits
// keeps the result at or below 999999999, which std::stoull can hold without throwing.
bool parse_u64(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return false;
  out = std::stoull(text);
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see it again. It does not
    // look at what it takes: in "--ghosts --size", the text "--size" becomes the value and then
    // fails as a number.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::uint64_t n = 0;
    if (a == "--engine") {
      auto v = value();
      if (!v || (*v != "legacy" && *v != "standard")) return std::nullopt;
      o.engine = *v;
    } else if (a == "--size") {
      auto v = value();
      // A missing value yields npos as well, so the test below stops before it dereferences v.
      // "480x270" splits at index 3, and "480x270x2" fails because its second half is not all
      // digits.
      const auto x = v ? v->find('x') : std::string::npos;
      std::uint64_t w = 0, h = 0;
      if (x == std::string::npos || !parse_u64(v->substr(0, x), w) ||
          !parse_u64(v->substr(x + 1), h) || w == 0 || h == 0 || w > 16384 || h > 16384) {
        return std::nullopt;
      }
      o.width = std::uint32_t(w);
      o.height = std::uint32_t(h);
    } else if (a == "--ghosts") {
      auto v = value();
      // Zero is accepted here, unlike for the density, and asks for no lens ghosts.
      if (!v || !parse_u64(*v, n)) return std::nullopt;
      o.ghosts = n;
    } else if (a == "--density") {
      auto v = value();
      if (!v || !parse_u64(*v, n) || n == 0 || n > 4096) return std::nullopt;
      o.density = n;
    } else if (a.starts_with("--")) {
      // Arguments with two leading dashes that match no option end the parse, so a misspelt option
      // is not taken for a file name.
      return std::nullopt;
    } else {
      positional.push_back(a);
    }
  }
  // A single name is the output and leaves the preset empty, which makes run() use the built-in
  // one; with two names the preset comes first.
  if (positional.size() == 1) {
    o.output = positional[0];
  } else if (positional.size() == 2) {
    o.preset = positional[0];
    o.output = positional[1];
  } else {
    return std::nullopt;
  }
  return o;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path));
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // The bound is 256 * 2^20 = 268435456 bytes and is checked before a buffer of the file's size is
  // allocated.
  if (size < 0 || size > (std::streamoff(256) << 20))
    return std::unexpected(fmt::format("{} is too large", path));
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  return bytes;
}

// Writes through a temporary file in the same folder, renamed into place when complete.
bool write_image(const fs::path& path, std::uint32_t w, std::uint32_t h, OIIO::TypeDesc type,
                 const void* pixels) {
  // The temporary name keeps the extension, so "out.exr" is written as ".out.tmp.exr". Staying in
  // the same folder keeps the rename within one file system.
  const fs::path temp = path.parent_path() /
                        fmt::format(".{}.tmp{}", path.stem().string(), path.extension().string());
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) {
    std::fprintf(stderr, "zelvik-render: no writer for %s\n", path.c_str());
    return false;
  }
  OIIO::ImageSpec spec(int(w), int(h), 3, type);
  // close() belongs to the chain because an image writer can still fail while finishing the file;
  // the rename must not happen before it has succeeded.
  if (!out->open(temp.string(), spec) || !out->write_image(type, pixels) || !out->close()) {
    std::fprintf(stderr, "zelvik-render: writing %s failed: %s\n", path.c_str(),
                 out->geterror().c_str());
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    std::fprintf(stderr, "zelvik-render: renaming into %s failed: %s\n", path.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

// The rows in the order the plug-in hands its Output to the host and the worker writes its
// self-test image: the render's bottom row first. Viewed as an image, the light then sits where
// the preset put it (its y counts from the bottom of the frame).
template <typename T>
std::vector<T> bottom_row_first(std::span<const T> pixels, std::uint32_t w, std::uint32_t h) {
  // Three values per pixel without padding; both the row copies here and the image writer rely on
  // that layout.
  const std::size_t row = std::size_t(w) * 3;
  std::vector<T> out(pixels.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    // For a height of 270, output row 0 comes from input row 269 and output row 269 from input row
    // 0.
    std::copy_n(pixels.begin() + std::ptrdiff_t(std::size_t(h - 1 - y) * row), row,
                out.begin() + std::ptrdiff_t(std::size_t(y) * row));
  }
  return out;
}

// Widens a 16-bit half to a float by moving its sign, exponent and mantissa into place. 0x3C00 has
// exponent 15 and mantissa 0, which becomes exponent 127 and thus 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FFu;
  // Exponent 0 marks zero and the subnormals, which have no implicit leading one; their value is
  // the mantissa times 2^-24, so 0x0001 gives 2^-24.
  if (exp == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(float(mant), -24);
  // Exponent 31 marks infinity and NaN, so the float exponent must be all ones instead of being
  // rebiased.
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

// Loads the preset, sets the scene, expands the ghosts, renders one frame and writes the two
// images. The scene has to be set before the ghosts are resolved and the frame is drawn. A failed
// step prints its message and returns 1, so the preview is not attempted when the EXR could not be
// written.
int run(const Options& o) {
  std::vector<std::uint8_t> bytes;
  if (o.preset.empty()) {
    const auto builtin = assets::builtin_preset_container();
    bytes.assign(builtin.begin(), builtin.end());
  } else {
    auto read = read_file(o.preset);
    if (!read) {
      std::fprintf(stderr, "zelvik-render: %s\n", read.error().c_str());
      return 1;
    }
    bytes = std::move(*read);
  }
  auto preset = core::read_preset_container(std::move(bytes));
  if (!preset) {
    std::fprintf(stderr, "zelvik-render: %s\n", core::preset_error_display(preset.error()).c_str());
    return 1;
  }
  core::RenderSettings settings = preset->render_settings;
  // The override reaches the legacy engine's quality settings alone, and must be in place before
  // set_scene receives the settings.
  if (o.density) settings.rendering.legacy.quality.sampling_density = *o.density;

  auto opened = core::open_render_device("zelvik_render_device");
  if (!opened) {
    std::fprintf(stderr, "zelvik-render: %s\n", opened.error().c_str());
    return 1;
  }
  core::FrameRenderer renderer(std::move(opened->device), std::move(opened->queue));
  if (auto ok = renderer.set_scene(preset->lens_system.elements, settings,
                                   core::ScreenLightOrigin::Top, false);
      !ok) {
    std::fprintf(stderr, "zelvik-render: %s\n", core::debug_string_pretty(ok.error()).c_str());
    return 1;
  }
  // Works on a copy of the preset's setups. If they cannot be resolved, the stored ones are used
  // as they are, whereas a failed expansion ends the run.
  core::GhostSetups stored = preset->ghost_setups;
  if (auto resolved = renderer.resolve_ghost_setups(stored)) stored = *resolved;
  auto expanded =
      renderer.expand_ghost_setups(stored, std::nullopt, core::GhostVisibilityFilter::None);
  if (!expanded) {
    std::fprintf(stderr, "zelvik-render: %s\n", expanded.error().c_str());
    return 1;
  }
  core::GhostSetups setups = std::move(*expanded);
  // With a preset count of 92, "--ghosts 10" draws at most 10, and "--ghosts 500" leaves 92.
  if (o.ghosts)
    setups.lens_ghost_render_count = std::min(setups.lens_ghost_render_count, *o.ghosts);
  if (auto ok = renderer.set_textures(std::nullopt, std::nullopt, std::nullopt); !ok) {
    std::fprintf(stderr, "zelvik-render: %s\n", ok.error().c_str());
    return 1;
  }
  core::FrameRequest request;
  request.engine = o.engine == "legacy" ? core::RenderEngine::Legacy : core::RenderEngine::Standard;
  // The request holds plain pointers, so setups and preset must stay alive and in place until
  // ghosts_drawn() has been called.
  request.ghosts = &setups;
  request.lens_system = &preset->lens_system;
  request.width = o.width;
  request.height = o.height;
  auto image = renderer.render_frame(request);
  if (!image) {
    std::fprintf(stderr, "zelvik-render: %s\n", image.error().message.c_str());
    return 1;
  }
  const std::size_t drawn = renderer.ghosts_drawn(request);

  const fs::path exr = o.output;
  // Must come before the rows are reordered: bottom_row_first() trusts width and height and would
  // read past the end of a shorter buffer.
  if (image->pixels.size() != std::size_t(image->width) * image->height * 3) {
    std::fputs("zelvik-render: the frame has the wrong size\n", stderr);
    return 1;
  }
  const std::vector<std::uint16_t> rows =
      bottom_row_first(std::span<const std::uint16_t>(image->pixels), image->width, image->height);
  if (!write_image(exr, image->width, image->height, OIIO::TypeDesc::HALF, rows.data())) return 1;
  // Preview: exposed so the brightest half percent of values reaches the shoulder, a soft
  // shoulder, then the sRGB curve.
  std::vector<float> values(image->pixels.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = half_to_float(rows[i]);
    // NaN has to go before the selection below, because it breaks the ordering std::nth_element
    // needs. Infinities and negative values become 0 too.
    values[i] = std::isfinite(v) ? std::fmax(v, 0.0f) : 0.0f;
  }
  std::vector<float> sorted(values);
  // At 480 by 270 there are 388800 values, so the rank is 388800 - 1 - 1944 = 386855 and 1944
  // values lie at or above the chosen one. The selection reorders its range, hence the copy;
  // values keeps its pixel order.
  const std::size_t rank = sorted.size() - 1 - sorted.size() / 200;
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(rank), sorted.end());
  // A frame whose chosen value is 0 keeps a gain of 1, which avoids dividing by zero.
  const float gain = sorted[rank] > 0.0f ? 1.0f / sorted[rank] : 1.0f;
  std::vector<std::uint8_t> preview(values.size());
  for (std::size_t i = 0; i < preview.size(); ++i) {
    float v = values[i] * gain;
    // The chosen value is 1 after the gain, becomes 0.5 here, about 0.735 after the sRGB curve,
    // and is stored as 188. Brighter values approach 255 without a hard cut.
    v = v / (1.0f + v);
    v = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    preview[i] =
        static_cast<std::uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f));
  }
  fs::path png = exr;
  png.replace_extension(".png");
  if (!write_image(png, image->width, image->height, OIIO::TypeDesc::UINT8, preview.data()))
    return 1;
  std::printf("%s: %ux%u, %zu ghosts drawn\n", exr.c_str(), image->width, image->height, drawn);
  return 0;
}

}  // namespace

// Returns 0 on success, 1 when loading, rendering or writing fails, and 2 for arguments that do
// not parse.
int main(int argc, char** argv) {
  core::keep_freed_memory_for_reuse();
  const auto options = parse(argc, argv);
  if (!options) return usage();
  try {
    return run(*options);
  } catch (const core::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
