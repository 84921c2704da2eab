#pragma once
// Two-dimensional FFTs as full-screen passes over complex fields: each field is a pair of
// rgba32float targets, each texel as (re, im, re, im). A real RGBA image takes both targets,
// the first holding red and green, the second blue and alpha; a real RGB image packed by
// `record_fft_pack_rgb` takes only the first.

#include <cstdint>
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
                      const gpu::TextureView& source, const gpu::TextureView& destination,
                      float mode);
// Writes the magnitude of each channel's complex value.
void record_fft_unpack_real(const FftPassSet& set, gpu::Device& device,
                            gpu::CommandEncoder& encoder, const gpu::TextureView& field_a,
                            const gpu::TextureView& field_b, const gpu::TextureView& destination);
// A real RGB image as one complex field target: (R + iG, B). Transformed, red and green part
// again by the symmetry of a real image's transform; alpha is not transformed.
void record_fft_pack_rgb(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                         const gpu::TextureView& source, const gpu::TextureView& field);
// From the transform of a packed field as the FFT leaves it: the magnitude of each colour
// channel's transform, centred (zero frequency at size / 2) on the way, and as alpha that of a
// constant alpha of 1 over the field (the square root of its texel count at the centre, 0
// elsewhere), so the image matches what `record_fft_unpack_real` gives for the transform of the
// whole RGBA image.
void record_fft_unpack_rgb(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                           const gpu::TextureView& field, const gpu::TextureView& destination);
void record_fft_complex_mul(const ImagePass& pass, gpu::Device& device,
                            gpu::CommandEncoder& encoder, const gpu::TextureView& first,
                            const gpu::TextureView& second, const gpu::TextureView& destination);

// Which targets of a field the passes below run over.
enum class FieldTargets { Both, FirstOnly };

// A field's targets through the re-indexing pass.
void record_field_remap(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                        const RenderTargetPair& from, const RenderTargetPair& to, float mode,
                        FieldTargets targets = FieldTargets::Both);

// Runs the stages ping-ponging between `start` and `other`, beginning at `start`. Returns the
// field that holds the result: `start` when the number of stages is even, else `other`.
// A stage list of `build_fft_stage_list` for the fields' size runs as compute passes of
// several stages each (below) when the device can bind a field target as a storage buffer;
// any other list, or a smaller device, runs one full-screen pass a stage and target.
RenderTargetPair* record_fft_2d(const FftPassSet& set, gpu::Device& device,
                                gpu::CommandEncoder& encoder, const std::vector<FftStage>& stages,
                                RenderTargetPair& start, RenderTargetPair& other,
                                FieldTargets targets = FieldTargets::Both);
RenderTargetPair* record_fft_2d_by_stage(const FftPassSet& set, gpu::Device& device,
                                         gpu::CommandEncoder& encoder,
                                         const std::vector<FftStage>& stages,
                                         RenderTargetPair& start, RenderTargetPair& other,
                                         FieldTargets targets = FieldTargets::Both);
// Whether `record_fft_2d` of these stages over an nx x ny field reads or writes `other`: not
// when it runs grouped passes of an even number of stages, whose result lands in `start`.
bool fft_2d_uses_other(const FftPassSet& set, const gpu::Device& device,
                       const std::vector<FftStage>& stages, std::uint32_t nx, std::uint32_t ny);

// One compute pass of the grouped transform: `log2_radix` stages along one axis.
struct FftRadixPass {
  bool horizontal = true;
  std::uint32_t log2_radix = 1;
  std::uint32_t done = 1;  // product of the radices before it along its axis
  float scale = 1.0f;
  bool operator==(const FftRadixPass&) const = default;
};

// The grouping of a canonical stage list for an nx x ny field: at most six stages a pass, as
// few passes as that allows, with one more where needed so that the number of passes has the
// parity of the number of stages (the result then lands in the same field). Empty for a list
// that is not `build_fft_stage_list`(nx, ny, inverse) of its own direction.
std::vector<FftRadixPass> fft_radix_plan(const std::vector<FftStage>& stages, std::uint32_t nx,
                                         std::uint32_t ny);

}  // namespace zelvik::core
