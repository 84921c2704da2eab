// zelvik-ghost-reference: renders the ghosts of a preset (or of the built-in one) by brute-force
// Monte Carlo with the CPU tracer, and with --compare measures both engines against it, ghost by
// ghost (each drawn alone) and over the frame.
//
//   zelvik-ghost-reference [--size WxH] [--ghost ID]... [--ghosts N] [--rays-per-pixel R]
//                          [--max-rays M] [--wavelengths N] [--instances N] [--fraction F]
//                          [--compare] [--edge-refinement] [--engine legacy|standard|both]
//                          [--light X,Y] [--frame-format] [--out DIR]
//                          [preset.zelvik]
//
// Without --ghost every ghost the preset renders is traced (the first N with --ghosts).
// --wavelengths replaces the preset's count of wavelength samples (2 to 64) in the reference and
// the renderers, --instances the renderers' count of copies drawn across each band (1 to 64).
// --edge-refinement turns on Standard's additional refinement round the ghosts' edges.
// --light puts the preset's light on the screen at X,Y (0 to 1 each, from the frame's left and
// bottom edges, as the plug-in's light position), at the preset's screen light's distance.
// --frame-format gives the preset the frame's size for its format, as the plug-in does: the
// Legacy mesh's smallest detail is a count of the format's pixels, so a frame smaller than the
// preset's format is otherwise traced with finer cells than the plug-in traces it.
// --max-rays sets the cap on a ghost's rays to M mebirays (1 to 65536; by default 128), so that
// a compact ghost at a large frame can get the rays its own noise needs. The images go to DIR
// (default "."): reference.exr, and with --compare legacy.exr, standard.exr and side_by_side.png
// (reference, Legacy, Standard from left to right, as a display shows them at the preset's
// exposure), and each engine's difference from the reference, legacy_difference.png and
// standard_difference.png (red where it is brighter, blue where darker, full at a tenth of the
// reference's brightest pixel). Figures per ghost: rays, the reference's own noise and negative
// pixels, and for each engine the energy ratio, outline overlap and worst outline distance (px) of
// the region above a fraction of the peak (--fraction F, by default 0.1), rim height and width
// (px), flat-region noise, SSIM, the light within 7 x 7 pixels round the reference's brightest one
// (its focus) and negative pixels.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <fmt/format.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/util/heap.hpp"
#include "core/util/thread_pool.hpp"
#include "tools/ghost-reference/engine_frames.hpp"
#include "tools/ghost-reference/ghost_reference.hpp"
#include "tools/ghost-reference/image_measures.hpp"

namespace {

using namespace zelvik;
namespace fs = std::filesystem;

struct Options {
  std::uint32_t width = 480;
  std::uint32_t height = 270;
  std::vector<std::uint64_t> ghost_ids;
  std::optional<std::uint64_t> ghosts;
  double rays_per_pixel = 400.0;
  std::optional<std::uint64_t> wavelengths;
  std::optional<std::uint64_t> instances;
  std::optional<std::uint64_t> max_rays;
  double fraction = 0.1;
  std::optional<std::array<float, 2>> light;
  bool frame_format = false;
  bool compare = false;
  bool edge_refinement = false;
  bool legacy = true;
  bool standard = true;
  std::string out = ".";
  std::string preset;
};

int usage() {
  std::fputs(
      "usage: zelvik-ghost-reference [--size WxH] [--ghost ID]... [--ghosts N] [--rays-per-pixel "
      "R] [--max-rays M] [--wavelengths N] [--instances N] [--fraction F] "
      "[--compare] [--edge-refinement] [--engine legacy|standard|both] [--light X,Y] "
      "[--frame-format] [--out DIR] [preset.zelvik]\n",
      stderr);
  return 2;
}

bool parse_u64(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return false;
  out = std::stoull(text);
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    std::uint64_t n = 0;
    if (a == "--size" && has_value) {
      const std::string v = argv[++i];
      const auto x = v.find('x');
      std::uint64_t w = 0, h = 0;
      if (x == std::string::npos || !parse_u64(v.substr(0, x), w) ||
          !parse_u64(v.substr(x + 1), h) || w == 0 || h == 0 || w > 8192 || h > 8192) {
        return std::nullopt;
      }
      o.width = std::uint32_t(w);
      o.height = std::uint32_t(h);
    } else if (a == "--ghost" && has_value && parse_u64(argv[i + 1], n)) {
      o.ghost_ids.push_back(n);
      ++i;
    } else if (a == "--ghosts" && has_value && parse_u64(argv[i + 1], n)) {
      o.ghosts = n;
      ++i;
    } else if (a == "--rays-per-pixel" && has_value) {
      try {
        o.rays_per_pixel = std::stod(argv[++i]);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (!(o.rays_per_pixel > 0.0 && o.rays_per_pixel <= 1e5)) return std::nullopt;
    } else if (a == "--wavelengths" && has_value && parse_u64(argv[i + 1], n)) {
      if (n < 2 || n > 64) return std::nullopt;
      o.wavelengths = n;
      ++i;
    } else if (a == "--instances" && has_value && parse_u64(argv[i + 1], n)) {
      if (n < 1 || n > 64) return std::nullopt;
      o.instances = n;
      ++i;
    } else if (a == "--max-rays" && has_value && parse_u64(argv[i + 1], n)) {
      if (n < 1 || n > 65536) return std::nullopt;
      o.max_rays = n << 20;
      ++i;
    } else if (a == "--fraction" && has_value) {
      try {
        o.fraction = std::stod(argv[++i]);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (!(o.fraction > 0.0 && o.fraction < 1.0)) return std::nullopt;
    } else if (a == "--light" && has_value) {
      const std::string v = argv[++i];
      const auto comma = v.find(',');
      if (comma == std::string::npos) return std::nullopt;
      std::array<float, 2> xy{};
      for (int c = 0; c < 2; ++c) {
        const std::string part = c == 0 ? v.substr(0, comma) : v.substr(comma + 1);
        std::size_t used = 0;
        try {
          xy[c] = std::stof(part, &used);
        } catch (const std::exception&) {
          return std::nullopt;
        }
        if (used != part.size() || !(xy[c] >= 0.0f && xy[c] <= 1.0f)) return std::nullopt;
      }
      o.light = xy;
    } else if (a == "--frame-format") {
      o.frame_format = true;
    } else if (a == "--compare") {
      o.compare = true;
    } else if (a == "--edge-refinement") {
      o.edge_refinement = true;
    } else if (a == "--engine" && has_value) {
      const std::string v = argv[++i];
      if (v != "legacy" && v != "standard" && v != "both") return std::nullopt;
      o.legacy = v != "standard";
      o.standard = v != "legacy";
    } else if (a == "--out" && has_value) {
      o.out = argv[++i];
    } else if (!a.starts_with("--") && o.preset.empty()) {
      o.preset = a;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

bool write_image(const fs::path& path, std::uint32_t w, std::uint32_t h, int channels,
                 OIIO::TypeDesc type, const void* data) {
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) {
    std::fprintf(stderr, "zelvik-ghost-reference: cannot write %s\n", path.c_str());
    return false;
  }
  const OIIO::ImageSpec spec(int(w), int(h), channels, type);
  const bool ok = out->open(path.string(), spec) && out->write_image(type, data) && out->close();
  if (!ok)
    std::fprintf(stderr, "zelvik-ghost-reference: cannot write %s: %s\n", path.c_str(),
                 out->geterror().c_str());
  return ok;
}

bool write_exr(const fs::path& path, const tools::ReferenceImage& image) {
  return write_image(path, image.width, image.height, 3, OIIO::TypeDesc::FLOAT, image.rgb.data());
}

std::uint8_t display_byte(float v) {
  v = std::isfinite(v) ? std::fmin(std::fmax(v, 0.0f), 1.0f) : 0.0f;
  v = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// The images next to each other, as a display shows them.
bool write_side_by_side(const fs::path& path,
                        const std::vector<const tools::ReferenceImage*>& images) {
  const std::uint32_t w = images.front()->width, h = images.front()->height, gap = 4;
  const std::uint32_t total =
      std::uint32_t(images.size()) * w + gap * std::uint32_t(images.size() - 1);
  std::vector<std::uint8_t> bytes(std::size_t(total) * h * 3, 40);
  for (std::size_t k = 0; k < images.size(); ++k) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          bytes[(std::size_t(y) * total + k * (w + gap) + x) * 3 + c] =
              display_byte(images[k]->at(x, y, c));
        }
      }
    }
  }
  return write_image(path, total, h, 3, OIIO::TypeDesc::UINT8, bytes.data());
}

// The difference of `image` from the reference, summed over the channels: red where the image
// is brighter, blue where it is darker, full at a tenth of the reference's brightest pixel.
bool write_difference(const fs::path& path, const tools::ReferenceImage& reference,
                      const tools::ReferenceImage& image) {
  const std::uint32_t w = reference.width, h = reference.height;
  double peak = 0.0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      peak = std::max(
          peak, double(reference.at(x, y, 0)) + reference.at(x, y, 1) + reference.at(x, y, 2));
    }
  }
  const double scale = peak > 0.0 ? 255.0 / (0.1 * peak) : 0.0;
  std::vector<std::uint8_t> bytes(std::size_t(w) * h * 3, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      double d = 0.0;
      for (int c = 0; c < 3; ++c) d += double(image.at(x, y, c)) - reference.at(x, y, c);
      const double v = std::isfinite(d) ? std::min(std::abs(d) * scale, 255.0) : 255.0;
      bytes[(std::size_t(y) * w + x) * 3 + (d > 0.0 ? 0 : 2)] = std::uint8_t(std::lround(v));
    }
  }
  return write_image(path, w, h, 3, OIIO::TypeDesc::UINT8, bytes.data());
}

void add_into(tools::ReferenceImage& sum, const tools::ReferenceImage& image) {
  if (sum.rgb.empty()) {
    sum = image;
    return;
  }
  for (std::size_t i = 0; i < sum.rgb.size(); ++i) sum.rgb[i] += image.rgb[i];
}

void print_measures(const char* name, const tools::GhostMeasures& m) {
  fmt::print(
      "    {:8} energy {:6.3f} (rgb {:5.3f} {:5.3f} {:5.3f})  outline overlap {:5.3f} worst "
      "{:5.1f}px mean {:4.2f}px  rim "
      "{:5.2f}x {:4.1f}px "
      "(ref {:5.2f}x {:4.1f}px)  noise {:6.4f} (ref {:6.4f})  ssim {:5.3f}  focus {:5.3f}  "
      "negative {} "
      "({:.2g})\n",
      name, m.energy_ratio, m.channel_ratio[0], m.channel_ratio[1], m.channel_ratio[2],
      m.outline.overlap, m.outline.worst_distance, m.outline.mean_distance, m.rim.height,
      m.rim.width, m.reference_rim.height, m.reference_rim.width, m.noise, m.reference_noise,
      m.ssim, m.focus, m.negative.pixels, m.negative.lowest);
}

int run(const Options& o) {
  std::optional<core::Preset> preset;
  if (o.preset.empty()) {
    const auto container = assets::builtin_preset_container();
    auto read =
        core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
    if (!read) {
      std::fprintf(stderr, "zelvik-ghost-reference: the built-in preset does not read\n");
      return 1;
    }
    preset = std::move(*read);
  } else {
    std::ifstream in(o.preset, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "zelvik-ghost-reference: cannot read %s\n", o.preset.c_str());
      return 1;
    }
    auto read = core::read_preset_container(bytes);
    if (!read) {
      std::fprintf(stderr, "zelvik-ghost-reference: %s does not read as a preset\n",
                   o.preset.c_str());
      return 1;
    }
    preset = std::move(*read);
  }
  if (o.wavelengths) preset->render_settings.simulation.wavelength_count = *o.wavelengths;
  if (o.instances) preset->render_settings.simulation.instance_count = *o.instances;
  if (o.edge_refinement) preset->render_settings.rendering.standard.additional_refinement = true;
  if (o.frame_format) {
    core::SensorWindow& window = preset->render_settings.sensor_window;
    window.format_width_px = o.width;
    window.format_height_px = o.height;
    // The sensor's elements follow the window's new height, as the plug-in derives them.
    const float height_mm =
        window.width_mm * window.height_scale * float(o.height) / float(o.width);
    for (core::Element& element : preset->lens_system.elements) {
      if (auto* sensor = std::get_if<core::SensorElement>(&element.kind)) {
        sensor->effective_width_mm = window.width_mm;
        sensor->effective_height_mm = height_mm;
        element.offset_x_mm = window.offset_x_mm;
        element.offset_y_mm = window.offset_y_mm;
      }
    }
  }
  if (o.light) {
    // The renderers count the screen light's height from the top, the plug-in from the bottom.
    core::RenderSettings& s = preset->render_settings;
    s.light_type = core::LightType::ScreenSpaceLight;
    s.screen_light.x = (*o.light)[0];
    s.screen_light.y = 1.0f - (*o.light)[1];
  }
  const core::RenderSettings settings = tools::ghost_term_settings(preset->render_settings);
  core::GhostTracer tracer;
  if (auto ok = core::set_trace_inputs(tracer, preset->lens_system.elements, settings); !ok) {
    std::fprintf(stderr, "zelvik-ghost-reference: invalid trace inputs: %s\n",
                 core::debug_string_pretty(ok.error()).c_str());
    return 1;
  }
  core::GhostSetups stored = preset->ghost_setups;
  if (auto resolved = core::resolve_ghost_setups(tracer, stored)) stored = *resolved;
  auto expanded =
      core::render_ghost_setups(tracer, stored, std::nullopt, core::GhostVisibilityFilter::None);
  if (!expanded) {
    std::fprintf(stderr, "zelvik-ghost-reference: %s\n",
                 core::error_message(expanded.error()).c_str());
    return 1;
  }
  std::vector<core::GhostSetup> ghosts;
  const auto pick = [&](const std::vector<core::GhostSetup>& list, std::uint64_t count) {
    for (std::size_t i = 0; i < std::min<std::uint64_t>(count, list.size()); ++i) {
      if (list[i].tweaks && !list[i].tweaks->render) continue;
      if (!o.ghost_ids.empty() &&
          std::find(o.ghost_ids.begin(), o.ghost_ids.end(), list[i].path_id) == o.ghost_ids.end()) {
        continue;
      }
      ghosts.push_back(list[i]);
    }
  };
  pick(expanded->lens_ghosts, expanded->lens_ghost_render_count);
  pick(expanded->lens_body_ghosts, expanded->body_ghost_render_count);
  if (o.ghosts && ghosts.size() > *o.ghosts) ghosts.resize(*o.ghosts);
  if (ghosts.empty()) {
    std::fputs("zelvik-ghost-reference: no ghost selected\n", stderr);
    return 1;
  }

  std::optional<core::FrameRenderer> renderer;
  if (o.compare) {
    auto opened = core::open_render_device("zelvik_ghost_reference_device");
    if (!opened) {
      std::fprintf(stderr, "zelvik-ghost-reference: %s\n", opened.error().c_str());
      return 1;
    }
    auto made = tools::engine_renderer(std::move(opened->device), std::move(opened->queue),
                                       preset->lens_system.elements, settings);
    if (!made) {
      std::fprintf(stderr, "zelvik-ghost-reference: %s\n", made.error().c_str());
      return 1;
    }
    renderer.emplace(std::move(*made));
  }

  core::ThreadPool& pool = core::data_parallel_pool();
  tools::ReferenceOptions options;
  options.rays_per_pixel = o.rays_per_pixel;
  if (o.max_rays) options.max_rays = std::max(*o.max_rays, options.min_rays);
  tools::ReferenceImage reference_sum, legacy_sum, standard_sum;
  std::uint64_t all_rays = 0;
  fmt::print("{} ghosts at {}x{}, {} rays per lit pixel\n", ghosts.size(), o.width, o.height,
             o.rays_per_pixel);
  for (const core::GhostSetup& ghost : ghosts) {
    const core::GhostSetups alone = tools::only_ghost(ghost);
    auto reference = tools::render_ghost_reference(tracer, preset->lens_system.elements, alone,
                                                   o.width, o.height, options, pool);
    if (!reference) {
      std::fprintf(stderr, "zelvik-ghost-reference: %s\n", reference.error().c_str());
      return 1;
    }
    const tools::ReferenceGhostStats& s = reference->ghosts.front();
    all_rays += s.rays;
    const tools::Footprint f = tools::footprint(reference->image, o.fraction);
    const tools::Negatives own_negative = tools::negatives(reference->image);
    fmt::print(
        "ghost {:3} ({}): {} rays, energy {:.4g} +- {:.2g} %, {:.0f} lit px at {:.0f} rays each, "
        "footprint {} px, own flat noise {:.4f}, own negative {} ({:.2g})\n",
        ghost.path_id, ghost.kind == core::GhostKind::Lens ? "lens" : "body", s.rays, s.energy,
        s.energy > 0.0 ? 100.0 * s.energy_error / s.energy : 0.0, s.lit_pixels,
        s.mean_rays_per_lit_pixel, f.area, tools::flat_noise(reference->image, f),
        own_negative.pixels, own_negative.lowest);
    add_into(reference_sum, reference->image);
    if (!o.compare) continue;
    for (tools::Engine engine : {tools::Engine::Legacy, tools::Engine::Standard}) {
      if ((engine == tools::Engine::Legacy && !o.legacy) ||
          (engine == tools::Engine::Standard && !o.standard))
        continue;
      auto frame = tools::render_engine_frame(engine, *renderer, preset->lens_system, alone,
                                              o.width, o.height);
      if (!frame) {
        std::fprintf(stderr, "zelvik-ghost-reference: %s\n", frame.error().c_str());
        return 1;
      }
      if (f.area == 0 && tools::channel_energy(*frame)[1] == 0.0) continue;
      print_measures(tools::engine_name(engine),
                     tools::measure_against(reference->image, *frame, o.fraction));
      add_into(engine == tools::Engine::Legacy ? legacy_sum : standard_sum, *frame);
    }
  }
  fmt::print("reference: {} rays in all\n", all_rays);
  const fs::path dir = o.out;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!write_exr(dir / "reference.exr", reference_sum)) return 1;
  std::vector<const tools::ReferenceImage*> shown{&reference_sum};
  if (o.compare) {
    fmt::print("frame (the ghosts above added up):\n");
    if (!legacy_sum.rgb.empty()) {
      print_measures("legacy", tools::measure_against(reference_sum, legacy_sum, o.fraction));
      if (!write_exr(dir / "legacy.exr", legacy_sum)) return 1;
      if (!write_difference(dir / "legacy_difference.png", reference_sum, legacy_sum)) return 1;
      shown.push_back(&legacy_sum);
    }
    if (!standard_sum.rgb.empty()) {
      print_measures("standard", tools::measure_against(reference_sum, standard_sum, o.fraction));
      if (!write_exr(dir / "standard.exr", standard_sum)) return 1;
      if (!write_difference(dir / "standard_difference.png", reference_sum, standard_sum)) {
        return 1;
      }
      shown.push_back(&standard_sum);
    }
  }
  if (!write_side_by_side(dir / "side_by_side.png", shown)) return 1;
  return 0;
}

}  // namespace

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
