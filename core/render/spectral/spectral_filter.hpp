#pragma once
// The diffraction filter: a fractional Fourier transform of the padded scene by chirp
// multiplication, chirp convolution through FFTs and a second chirp multiplication.

#include <expected>
#include <string>

#include "core/render/image_passes.hpp"
#include "core/render/pass_records.hpp"
#include "core/render/render_target.hpp"

namespace zelvik::core {

// Fields A, B and K and the work target the filter owns.
struct SpectralTargets {
  RenderTargetPair& a;
  RenderTargetPair& b;
  RenderTargetPair& k;
  RenderTarget& work;
};

void record_spectral_real_adjust(const ImagePass& pass, gpu::Device& device,
                                 gpu::CommandEncoder& encoder, const gpu::TextureView& source,
                                 const gpu::TextureView& destination, RealAdjustParams params);
void record_spectral_chirp_mul(const ImagePass& pass, gpu::Device& device,
                               gpu::CommandEncoder& encoder, const gpu::TextureView& source,
                               const gpu::TextureView& destination, ChirpParams params);

std::expected<void, std::string> record_spectral_filter(
    const ImagePasses& passes, SpectralTargets targets, gpu::Device& device,
    gpu::CommandEncoder& encoder, RenderTarget& scene, bool enabled, float strength);

}  // namespace zelvik::core
