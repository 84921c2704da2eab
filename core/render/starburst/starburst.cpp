/*
 * Draws a starburst, a glow and a light blur onto the output target. The starburst comes from an
 * aperture image that is Fourier transformed, blurred, reduced to a chain of halved levels and
 * then composited. The aperture and pattern steps are skipped while their keys match the cache, so
 * an unchanged setting costs only the composite. Keys stay pending until commit_starburst_cache is
 * called with the encoder that was submitted; a different encoder arriving first discards the
 * whole cache. Targets, levels and cache all live in RenderPipelines.
 */
#include "core/render/starburst/starburst.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/render/fft/fft_passes.hpp"
#include "core/render/pass_records.hpp"
#include "core/render/pass_util.hpp"
#include "core/render/render_pipelines.hpp"

namespace zelvik::core {
namespace {

enum { kApertureTarget = 0, kSpectrumTarget = 1, kBlurredTarget = 2 };

// The keys that describe the targets as they will be once `encoder` runs.
void settle_pending(StarburstCache& cache, const gpu::CommandEncoder& encoder) {
  // Passes already on this same encoder run before any recorded next, so their pending keys still
  // hold and a second call on it can reuse the results.
  if (!cache.pending_encoder || cache.pending_encoder == encoder) return;
  // An earlier encoder generated into the targets and was never reported submitted: whether
  // it ran is unknown, so nothing about the targets' contents can be trusted.
  cache = StarburstCache{};
}

// Levels below the full n x n pattern, halving down to 1 x 1.
std::size_t pattern_level_count(std::uint32_t n) {
  // For n = 512 the count reaches 9, as 512 >> 9 is 1 and 512 >> 10 is 0. For n = 1 it stays 0 and
  // only the full pattern exists.
  std::size_t count = 0;
  while ((n >> (count + 1)) > 0) ++count;
  return count;
}

// The side of the second field's first target for an n x n transform: the transform's, when
// it ping-pongs through that field, else 1 (the grouped passes keep the result in the first).
std::uint32_t second_field_side(const RenderPipelines& r, const gpu::Device& device,
                                std::uint32_t n) {
  // The stage list and size must be the ones record_starburst_and_glow later transforms with, or
  // the second field could be left at 1x1 while the transform writes through it.
  return fft_2d_uses_other(r.image_passes.starburst_fft, device, build_fft_stage_list(n, n, false),
                           n, n)
             ? n
             : 1;
}

// Whether every starburst target has the sizes of an n x n transform.
bool sized_for(const RenderPipelines& r, const gpu::Device& device, std::uint32_t n) {
  for (const RenderTarget& t : r.starburst_targets) {
    if (t.width != n || t.height != n) return false;
  }
  const RenderTarget& first = r.starburst_pairs[0].a;
  if (first.width != n || first.height != n) return false;
  const RenderTarget& second = r.starburst_pairs[1].a;
  const std::uint32_t side = second_field_side(r, device, n);
  if (second.width != side || second.height != side) return false;
  const std::size_t levels = pattern_level_count(n);
  if (r.starburst_pattern_levels.size() != levels) return false;
  for (std::size_t i = 0; i < levels; ++i) {
    // Width is enough, since the levels are created square. For n = 512, entry 0 must be 256 wide
    // and entry 8 must be 1.
    if (r.starburst_pattern_levels[i].width != n >> (i + 1)) return false;
  }
  return true;
}

// Each target is replaced in turn; one that fails leaves the sizes mixed, which the next frame
// sees and replaces again.
std::expected<void, std::string> resize_starburst_targets(RenderPipelines& r, gpu::Device& device,
                                                          std::uint32_t n) {
  for (RenderTarget& t : r.starburst_targets) {
    if (auto ok = ensure_render_target_size(t, device, n, n); !ok) return ok;
  }
  // Only the first target of a field is transformed; the second keeps its 1x1 placeholder.
  if (auto ok = ensure_render_target_size(r.starburst_pairs[0].a, device, n, n); !ok) return ok;
  const std::uint32_t side = second_field_side(r, device, n);
  if (auto ok = ensure_render_target_size(r.starburst_pairs[1].a, device, side, side); !ok)
    return ok;
  std::vector<RenderTarget>& levels = r.starburst_pattern_levels;
  const std::size_t count = pattern_level_count(n);
  // Surplus levels go first, then the loop resizes those that remain and appends the missing ones.
  // Going from 256 to 512 resizes the 8 existing levels and appends a ninth of 512 >> 9 = 1.
  if (levels.size() > count) levels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t side = n >> (i + 1);
    // Each append raises the size by one, so i meets it again on the next round until all levels
    // exist.
    if (i == levels.size()) {
      auto fresh = create_render_target(device, side, side, gpu::TextureFormat::Rgba16Float);
      if (!fresh) return std::unexpected(fresh.error());
      levels.push_back(std::move(*fresh));
    } else if (auto ok = ensure_render_target_size(levels[i], device, side, side); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

// Each level is drawn from the one before it, so the passes must run from fine to coarse, and the
// blurred target must have been written earlier on the encoder or by a submitted one.
void record_starburst_pattern_levels(RenderPipelines& r, gpu::Device& device,
                                     gpu::CommandEncoder& encoder) {
  const ImagePass& pass = r.image_passes.starburst_pattern_level;
  const RenderTarget* finer = &r.starburst_targets[kBlurredTarget];
  for (const RenderTarget& level : r.starburst_pattern_levels) {
    const gpu::BindGroup group = create_pass_bind_group(device, pass, {{0, finer->view}});
    record_fullscreen_pass(encoder, "zelvik_starburst_pattern_level", pass, group, {level.view});
    finer = &level;
  }
}

void record_starburst_composite(RenderPipelines& r, gpu::Device& device,
                                gpu::CommandEncoder& encoder, StarburstCompositeParams params) {
  ImagePasses& p = r.image_passes;
  const std::vector<RenderTarget>& levels = r.starburst_pattern_levels;
  // Level 0 is the full-size blurred pattern, which lives outside the vector, so level i is entry
  // i - 1.
  auto level_view = [&](std::size_t i) -> const gpu::TextureView& {
    return i == 0 ? r.starburst_targets[kBlurredTarget].view : levels[i - 1].view;
  };
  const float coarsest = float(levels.size());
  // fmax returns its other argument for a NaN, so a NaN level becomes 0 here; converting it to an
  // integer below would be undefined.
  const float level = std::fmin(std::fmax(params.level, 0.0f), coarsest);
  const std::size_t finer = std::size_t(level);
  const std::size_t coarser = std::min(finer + 1, levels.size());
  // With 9 levels, a level of 2.25 binds levels 2 and 3 with weight 0.25. At 9 both bindings are
  // level 9, so the weight is 0.
  params.level_weight = coarser == finer ? 0.0f : level - float(finer);
  const gpu::Buffer buffer =
      create_params_buffer(device, p.starburst_composite, record_bytes(params));
  const gpu::BindGroup group = create_pass_bind_group(device, p.starburst_composite,
                                                      {{0, level_view(finer)},
                                                       {1, gpu::BufferBinding{buffer}},
                                                       {2, p.starburst_composite_sampler},
                                                       {3, level_view(coarser)}});
  record_fullscreen_pass(encoder, "zelvik_starburst_composite", p.starburst_composite, group,
                         {r.output_target.view});
}

void commit_starburst_cache(RenderPipelines& r, const gpu::CommandEncoder& submitted) {
  StarburstCache& cache = r.image_passes.starburst_cache;
  // A submission of some other encoder says nothing about the pending passes, so their keys are
  // left waiting.
  if (!cache.pending_encoder || cache.pending_encoder != submitted) return;
  // Only keys that were regenerated are taken over. A frame that redid just the blur has no
  // pending aperture key, and the settled one stays.
  if (cache.pending_aperture_key) cache.aperture_key = cache.pending_aperture_key;
  if (cache.pending_spectrum_key) cache.spectrum_key = cache.pending_spectrum_key;
  cache.pending_aperture_key.reset();
  cache.pending_spectrum_key.reset();
  // Without this, the next frame's encoder would differ from the stored one and settle_pending
  // would throw away the keys just committed.
  cache.pending_encoder = {};
}

// Blurs along one direction only, so a full blur takes two calls. Source and destination must be
// different textures.
void record_light_blur_pass(const ImagePass& pass, gpu::Device& device,
                            gpu::CommandEncoder& encoder, const gpu::TextureView& source,
                            const gpu::TextureView& destination, std::array<float, 2> direction,
                            float radius, float sigma, std::uint32_t width, std::uint32_t height) {
  const LightBlurParams params = light_blur_params(direction, radius, sigma, width, height);
  const gpu::Buffer buffer = create_params_buffer(device, pass, record_bytes(params));
  const gpu::BindGroup group =
      create_pass_bind_group(device, pass, {{0, source}, {1, gpu::BufferBinding{buffer}}});
  record_fullscreen_pass(encoder, "zelvik_light_blur", pass, group, {destination});
}

// The three effects are switched separately but their order matters: the light blur reads the
// output after starburst and glow have been drawn, so it softens them too. An error can come after
// some passes are already on the encoder, for instance when the light blur target cannot be
// resized.
std::expected<void, std::string> record_starburst_and_glow(RenderPipelines& r, gpu::Device& device,
                                                           gpu::CommandEncoder& encoder,
                                                           const StarburstGlowInputs& in) {
  ImagePasses& p = r.image_passes;
  const RenderTarget& out = r.output_target;
  if (in.starburst.enabled) {
    const StarburstSettings& s = in.starburst;
    StarburstCache& cache = p.starburst_cache;
    // Has to come before the keys are read, since it may clear them.
    settle_pending(cache, encoder);
    const std::uint32_t aw = std::max(out.width, 1u), ah = std::max(out.height, 1u);
    const StarburstApertureKey aperture_key = starburst_aperture_key(s);
    const StarburstSpectrumKey spectrum_key = starburst_spectrum_key(s);
    // What the targets hold once this encoder's passes so far have run.
    const auto current_aperture =
        cache.pending_aperture_key ? cache.pending_aperture_key : cache.aperture_key;
    const auto current_spectrum =
        cache.pending_spectrum_key ? cache.pending_spectrum_key : cache.spectrum_key;
    const bool aperture_valid = current_aperture && *current_aperture == aperture_key;
    // The blurred pattern derives from the aperture's spectrum, so a changed aperture makes it
    // stale even when the blur settings are the same.
    const bool spectrum_valid =
        aperture_valid && current_spectrum && *current_spectrum == spectrum_key;
    // With a valid aperture, the first field still has the side it was transformed at, so the
    // composite gets the right n without computing it again.
    std::uint32_t n = r.starburst_pairs[0].a.width;
    if (!aperture_valid) {
      auto side = starburst_fft_side(s.fft_size, device.limits().max_texture_dimension_2d);
      if (!side) return std::unexpected(side.error());
      n = *side;
      if (!sized_for(r, device, n)) {
        // Replaced targets lose their contents, so the keys go before the first replacement. If
        // resizing then fails halfway, no key remains to vouch for the old images.
        cache = StarburstCache{};
        if (auto ok = resize_starburst_targets(r, device, n); !ok) return ok;
      }
      RenderTarget& aperture = r.starburst_targets[kApertureTarget];
      const ApertureParams ap = aperture_params(s, aperture.width, aperture.height);
      const gpu::Buffer ap_buffer =
          create_params_buffer(device, p.starburst_aperture_generate, record_bytes(ap));
      const gpu::BindGroup ap_group = create_pass_bind_group(device, p.starburst_aperture_generate,
                                                             {{0, gpu::BufferBinding{ap_buffer}}});
      record_fullscreen_pass(encoder, "zelvik_starburst_aperture_generate",
                             p.starburst_aperture_generate, ap_group, {aperture.view});
      // The aperture's colour in the first target of a field; its alpha is 1 everywhere, whose
      // transform the unpacking writes directly.
      const FftPassSet& fft = p.starburst_fft;
      RenderTargetPair& first = r.starburst_pairs[0];
      RenderTargetPair& second = r.starburst_pairs[1];
      record_fft_pack_rgb(fft, device, encoder, aperture.view, first.a.view);
      // The result may end in either field, hence the returned pointer. Only its first target
      // carries data; the second ones are placeholders.
      RenderTargetPair* spectrum =
          record_fft_2d(fft, device, encoder, build_fft_stage_list(n, n, false), first, second,
                        FieldTargets::FirstOnly);
      // The unpacking centres the pattern as it reads, so no shifted copy of the field is made.
      record_fft_unpack_rgb(fft, device, encoder, spectrum->a.view,
                            r.starburst_targets[kSpectrumTarget].view);
      // Kept apart from the settled keys because this encoder might never be submitted.
      cache.pending_encoder = encoder;
      cache.pending_aperture_key = aperture_key;
    }
    // Also taken after a new aperture, whose passes above have just written the spectrum target.
    // When only the blur settings changed, the transform is skipped and the stored spectrum is
    // blurred again.
    if (!spectrum_valid) {
      const StarburstBlurParams bp = starburst_blur_params(s);
      const gpu::Buffer buffer = create_params_buffer(device, p.starburst_blur, record_bytes(bp));
      const gpu::BindGroup group =
          create_pass_bind_group(device, p.starburst_blur,
                                 {{0, r.starburst_targets[kSpectrumTarget].view},
                                  {1, gpu::BufferBinding{buffer}},
                                  {2, p.starburst_blur_sampler}});
      record_fullscreen_pass(encoder, "zelvik_starburst_blur", p.starburst_blur, group,
                             {r.starburst_targets[kBlurredTarget].view});
      // The levels are reductions of the blurred target, so they are redrawn with it and share its
      // key.
      record_starburst_pattern_levels(r, device, encoder);
      cache.pending_encoder = encoder;
      cache.pending_spectrum_key = spectrum_key;
    }
    // Recorded on each enabled call, outside the cache: light colour, position and output size go
    // in here, so a moving light does not regenerate the pattern.
    record_starburst_composite(
        r, device, encoder,
        starburst_composite_params(s, r.frame.output_width, r.frame.output_height, aw, ah, n,
                                   in.light_color, in.light_x, in.light_y));
  }
  if (in.glow.enabled) {
    const GlowParams gp =
        glow_params(in.glow, r.frame.output_width, r.frame.output_height, out.width, out.height,
                    in.light_color, in.light_x, in.light_y);
    const gpu::Buffer buffer = create_params_buffer(device, p.glow, record_bytes(gp));
    const gpu::BindGroup group =
        create_pass_bind_group(device, p.glow, {{0, gpu::BufferBinding{buffer}}});
    record_fullscreen_pass(encoder, "zelvik_glow", p.glow, group, {out.view});
  }
  if (in.light_blur) {
    // Follows the output's size, so the two passes below map pixel to pixel.
    if (auto ok = ensure_render_target_size(r.light_blur_target, device, out.width, out.height);
        !ok) {
      return ok;
    }
    const auto steps = light_blur_steps(*in.light_blur);
    record_light_blur_pass(p.light_blur, device, encoder, out.view, r.light_blur_target.view,
                           steps[0].direction, steps[0].radius, steps[0].sigma, out.width,
                           out.height);
    // The second pass returns the image to the output target, reading what the first left in the
    // intermediate one. Swapping or dropping either pass would leave the output only partly
    // blurred or unread.
    record_light_blur_pass(p.light_blur, device, encoder, r.light_blur_target.view, out.view,
                           steps[1].direction, steps[1].radius, steps[1].sigma, out.width,
                           out.height);
  }
  return {};
}

}  // namespace zelvik::core
