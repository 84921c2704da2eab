#include "core/render/fft/fft_passes.hpp"

#include "core/render/pass_util.hpp"

namespace zelvik::core {

void record_fft_pack_real(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                          const gpu::TextureView& source, const gpu::TextureView& field_a,
                          const gpu::TextureView& field_b) {
  const gpu::BindGroup group = create_pass_bind_group(device, set.pack_real, {{0, source}});
  record_fullscreen_pass(encoder, "zelvik_fft_pack_real", set.pack_real, group, {field_a, field_b});
}

void record_fft_pass(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                     const gpu::TextureView& source, const gpu::TextureView& destination,
                     const FftStage& stage) {
  const FftStageParams params = fft_stage_params(stage);
  const gpu::Buffer buffer = create_params_buffer(device, set.fft, record_bytes(params));
  const gpu::BindGroup group =
      create_pass_bind_group(device, set.fft, {{0, source}, {1, gpu::BufferBinding{buffer}}});
  record_fullscreen_pass(encoder, "zelvik_fft_fft", set.fft, group, {destination});
}

void record_fft_remap(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                      const gpu::TextureView& source, const gpu::TextureView& destination, float mode) {
  RemapParams params;
  params.mode = mode;
  const gpu::Buffer buffer = create_params_buffer(device, set.remap, record_bytes(params));
  const gpu::BindGroup group =
      create_pass_bind_group(device, set.remap, {{0, source}, {1, gpu::BufferBinding{buffer}}});
  record_fullscreen_pass(encoder, "zelvik_fft_remap", set.remap, group, {destination});
}

void record_fft_unpack_real(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                            const gpu::TextureView& field_a, const gpu::TextureView& field_b,
                            const gpu::TextureView& destination) {
  const gpu::BindGroup group =
      create_pass_bind_group(device, set.unpack_real, {{0, field_a}, {1, field_b}});
  record_fullscreen_pass(encoder, "zelvik_fft_unpack_real", set.unpack_real, group, {destination});
}

void record_fft_complex_mul(const ImagePass& pass, gpu::Device& device, gpu::CommandEncoder& encoder,
                            const gpu::TextureView& first, const gpu::TextureView& second,
                            const gpu::TextureView& destination) {
  const gpu::BindGroup group = create_pass_bind_group(device, pass, {{0, first}, {1, second}});
  record_fullscreen_pass(encoder, "zelvik_fft_complex_mul", pass, group, {destination});
}

void record_field_remap(const FftPassSet& set, gpu::Device& device, gpu::CommandEncoder& encoder,
                        const RenderTargetPair& from, const RenderTargetPair& to, float mode) {
  record_fft_remap(set, device, encoder, from.a.view, to.a.view, mode);
  record_fft_remap(set, device, encoder, from.b.view, to.b.view, mode);
}

RenderTargetPair* record_fft_2d(const FftPassSet& set, gpu::Device& device,
                                gpu::CommandEncoder& encoder, const std::vector<FftStage>& stages,
                                RenderTargetPair& start, RenderTargetPair& other) {
  RenderTargetPair* current = &start;
  RenderTargetPair* next = &other;
  for (const FftStage& stage : stages) {
    record_fft_pass(set, device, encoder, current->a.view, next->a.view, stage);
    record_fft_pass(set, device, encoder, current->b.view, next->b.view, stage);
    std::swap(current, next);
  }
  return current;
}

}  // namespace zelvik::core
