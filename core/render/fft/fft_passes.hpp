#pragma once
// Two-dimensional FFTs as full-screen passes over complex fields: each field is a pair of
// rgba32float targets; the first holds the red and green channels, the second blue and alpha,
// each texel as (re, im, re, im).

#include <vector>

#include "core/render/image_passes.hpp"
#include "core/render/pass_records.hpp"
#include "core/render/render_target.hpp"

namespace zelvik::core {

void record_fft_pack_real(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                          const gpu::TextureView& source, const gpu::TextureView& field_a,
                          const gpu::TextureView& field_b);
void record_fft_pass(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                     const gpu::TextureView& source, const gpu::TextureView& destination,
                     const FftStage& stage);
void record_fft_remap(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                      const gpu::TextureView& source, const gpu::TextureView& destination, float mode);
// Writes the magnitude of each channel's complex value.
void record_fft_unpack_real(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                            const gpu::TextureView& field_a, const gpu::TextureView& field_b,
                            const gpu::TextureView& destination);
void record_fft_complex_mul(const ImagePass& pass, gpu::Device& device, gpu::CommandEncoder& encoder,
                            const gpu::TextureView& first, const gpu::TextureView& second,
                            const gpu::TextureView& destination);

// Both targets of a field through the re-indexing pass.
void record_field_remap(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                        const RenderTargetPair& from, const RenderTargetPair& to, float mode);

// Runs the stages ping-ponging between `start` and `other`, beginning at `start`. Returns the
// field that holds the result.
RenderTargetPair* record_fft_2d(const FftPassSet& set, gpu::Device& device,
                                gpu::CommandEncoder& encoder, const std::vector<FftStage>& stages,
                                RenderTargetPair& start, RenderTargetPair& other);

}  // namespace zelvik::core
