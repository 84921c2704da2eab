/*
 * Records the passes that turn the scene into a complex field, multiply it by a chirp, convolve it
 * with a second chirp, multiply it once more and write the real result back into the scene. The
 * field moves between the pairs A and B, since a pass cannot draw into a texture it samples. Two
 * pointers, data and free_field, track which pair holds the newest result and which may be
 * overwritten, while K holds the convolution kernel. Everything goes onto the caller's encoder, so
 * the GPU work happens only when that encoder is submitted.
 */
#include "core/render/spectral/spectral_filter.hpp"

#include <algorithm>

#include "core/render/fft/fft_passes.hpp"
#include "core/render/pass_util.hpp"

namespace zelvik::core {

void record_spectral_real_adjust(const ImagePass& pass, gpu::Device& device,
                                 gpu::CommandEncoder& encoder, const gpu::TextureView& source,
                                 const gpu::TextureView& destination, RealAdjustParams params) {
  // A buffer per call lets the first and last adjustments, recorded on one encoder, keep different
  // values.
  const gpu::Buffer buffer = create_params_buffer(device, pass, record_bytes(params));
  const gpu::BindGroup group =
      create_pass_bind_group(device, pass, {{0, source}, {1, gpu::BufferBinding{buffer}}});
  record_fullscreen_pass(encoder, "zelvik_spectral_real_adjust", pass, group, {destination});
}

void record_spectral_chirp_mul(const ImagePass& pass, gpu::Device& device,
                               gpu::CommandEncoder& encoder, const gpu::TextureView& source,
                               const gpu::TextureView& destination, ChirpParams params) {
  const gpu::Buffer buffer = create_params_buffer(device, pass, record_bytes(params));
  const gpu::BindGroup group =
      create_pass_bind_group(device, pass, {{0, source}, {1, gpu::BufferBinding{buffer}}});
  record_fullscreen_pass(encoder, "zelvik_spectral_chirp_mul", pass, group, {destination});
}

namespace {

// Both targets of the pair get the same parameters, as together they hold one field. `from` and
// `to` must be different pairs.
void chirp_mul_field(const ImagePass& pass, gpu::Device& device, gpu::CommandEncoder& encoder,
                     const RenderTargetPair& from, const RenderTargetPair& to,
                     const ChirpParams& params) {
  record_spectral_chirp_mul(pass, device, encoder, from.a.view, to.a.view, params);
  record_spectral_chirp_mul(pass, device, encoder, from.b.view, to.b.view, params);
}

// Compares addresses, not contents, so x must refer to a or b themselves; a copy of a would yield
// a.
RenderTargetPair& other_of(RenderTargetPair& x, RenderTargetPair& a, RenderTargetPair& b) {
  return &x == &a ? b : a;
}

}  // namespace

std::expected<void, std::string> record_spectral_filter(const ImagePasses& passes,
                                                        SpectralTargets t, gpu::Device& device,
                                                        gpu::CommandEncoder& encoder,
                                                        RenderTarget& scene, bool enabled,
                                                        float strength) {
  if (!enabled) return {};
  auto sizes = spectral_sizes(scene.width, scene.height, device.limits().max_texture_dimension_2d);
  if (!sizes) return std::unexpected(sizes.error());
  const std::uint32_t nx = sizes->nx, ny = sizes->ny;
  // One target's size stands for all six, because the three pairs are recreated together. A
  // creation failure here is fatal, unlike one of the work target below, which is returned.
  if (t.a.a.width != nx || t.a.a.height != ny) {
    for (RenderTargetPair* pair : {&t.a, &t.b, &t.k}) {
      RenderTargetPair fresh = create_render_target_pair(device, nx, ny);
      drop_render_target_pair(*pair);
      *pair = std::move(fresh);
    }
  }
  // The work target has the scene's size, not the nx by ny of the fields. All sizing ends here,
  // before the first pass is recorded, so an error leaves the encoder without any of the filter's
  // passes.
  if (auto ok = ensure_render_target_size(t.work, device, std::max(scene.width, 1u),
                                          std::max(scene.height, 1u));
      !ok) {
    return ok;
  }
  const SpectralPlan plan = spectral_plan(strength);
  const FftPassSet& fft = passes.spectral_fft;

  // The scene is both the input and the final output, so the work target stands between it and the
  // field at both ends.
  record_spectral_real_adjust(passes.spectral_real_adjust_first, device, encoder, scene.view,
                              t.work.view, {1e8f, 0.2f, 1.0f, 0});
  record_fft_pack_real(fft, device, encoder, t.work.view, t.a.a.view, t.a.b.view);

  // The packed field starts in A. Each branch below must leave data at the pair that holds its
  // result: the transform reports where it ended, the reflection writes B, and None stays in A.
  RenderTargetPair* data = &t.a;
  switch (plan.state) {
    case SpectralPreTransform::Forward:
    case SpectralPreTransform::Inverse:
      data = record_fft_2d(
          fft, device, encoder,
          build_fft_stage_list(nx, ny, plan.state == SpectralPreTransform::Inverse), t.a, t.b);
      break;
    case SpectralPreTransform::Reflect:
      record_field_remap(fft, device, encoder, t.a, t.b, 2.0f);
      data = &t.b;
      break;
    case SpectralPreTransform::None:
      break;
  }
  // Worked out from data because the branches above may end in either pair. From here on, each
  // pass from data to free_field is followed by a swap.
  RenderTargetPair* free_field = &other_of(*data, t.a, t.b);
  record_field_remap(fft, device, encoder, *data, *free_field, 1.0f);
  std::swap(data, free_field);

  const ChirpParams outer{plan.p, float(nx), float(ny), 0, 1.0f, 0.0f, {0, 0}};
  chirp_mul_field(passes.spectral_chirp_mul, device, encoder, *data, *free_field, outer);
  std::swap(data, free_field);

  const ChirpParams kernel{plan.s, float(nx), float(ny), 0, 1.0f, 0.0f, {0, 0}};
  const gpu::Buffer kernel_buffer =
      create_params_buffer(device, passes.spectral_chirp_generate, record_bytes(kernel));
  const gpu::BindGroup kernel_group = create_pass_bind_group(
      device, passes.spectral_chirp_generate, {{0, gpu::BufferBinding{kernel_buffer}}});
  // One pass fills both targets of K, so the views must stay in the order a, b.
  record_fullscreen_pass(encoder, "zelvik_spectral_chirp_generate", passes.spectral_chirp_generate,
                         kernel_group, {t.k.a.view, t.k.b.view});

  const std::vector<FftStage> forward = build_fft_stage_list(nx, ny, false);
  data = record_fft_2d(fft, device, encoder, forward, *data, *free_field);
  // The transform may have ended in either pair, so the free one is found again before it serves
  // as scratch space for the kernel; a stale pointer could overwrite the data's spectrum.
  free_field = &other_of(*data, t.a, t.b);
  RenderTargetPair* kernel_spectrum =
      record_fft_2d(fft, device, encoder, forward, t.k, *free_field);
  // The kernel's spectrum may have ended in free_field, which the multiplication below writes, so
  // it is first brought back into K.
  if (kernel_spectrum != &t.k)
    record_field_remap(fft, device, encoder, *kernel_spectrum, t.k, 0.0f);

  // Multiplying two spectra point by point and transforming back amounts to a circular convolution
  // of the fields, which is why data and kernel share the same forward stage list.
  record_fft_complex_mul(passes.fft_complex_mul, device, encoder, data->a.view, t.k.a.view,
                         free_field->a.view);
  record_fft_complex_mul(passes.fft_complex_mul, device, encoder, data->b.view, t.k.b.view,
                         free_field->b.view);
  std::swap(data, free_field);

  data =
      record_fft_2d(fft, device, encoder, build_fft_stage_list(nx, ny, true), *data, *free_field);
  free_field = &other_of(*data, t.a, t.b);
  // Uses the same p as the first multiplication, but passes q_re and q_im where the earlier chirps
  // pass 1 and 0.
  const ChirpParams last{plan.p, float(nx), float(ny), 0, plan.q_re, plan.q_im, {0, 0}};
  chirp_mul_field(passes.spectral_chirp_mul, device, encoder, *data, *free_field, last);
  std::swap(data, free_field);

  record_fft_unpack_real(fft, device, encoder, data->a.view, data->b.view, t.work.view);
  record_spectral_real_adjust(passes.spectral_real_adjust_last, device, encoder, t.work.view,
                              scene.view, {0.0f, 5.0f, 0.0f, 0});
  return {};
}

}  // namespace zelvik::core
