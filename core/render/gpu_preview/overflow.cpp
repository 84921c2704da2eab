// The read-backs of the GPU preview's counters: its overflow, for callers that show a frame
// without reading its pixels back (the editor's preview), and the words the trace reads itself.
#include <cstring>

#include "core/render/gpu_preview/gpu_preview.hpp"

namespace zelvik::core {

std::expected<std::vector<std::uint32_t>, std::string> read_back_words(const gpu::Buffer& buffer,
                                                                       gpu::Device& device,
                                                                       std::uint64_t words) {
  const std::uint64_t bytes = words * 4;
  const auto outcome = gpu::map_and_wait(buffer, device, 0, bytes);
  if (!outcome) return std::unexpected(std::string("channel closed"));
  if (!*outcome) return std::unexpected(outcome->error().message);
  const auto mapped = buffer.get_mapped_range(0, bytes);
  std::vector<std::uint32_t> out(words);
  const bool whole = mapped.size() >= bytes;
  if (whole) std::memcpy(out.data(), mapped.data(), bytes);
  buffer.unmap();
  if (!whole) return std::unexpected(std::string("mapping is too small"));
  return out;
}

std::expected<std::optional<std::array<bool, 2>>, std::string> read_back_gpu_preview(
    GpuPreviewResources& res, gpu::Device& device) {
  const auto counts = read_back_words(res.overflow_readback, device, 2);
  if (!counts) return std::unexpected("GPU preview overflow readback failed: " + counts.error());
  // The buffer holds the record counts of the frame's last round. A round that overflows a page
  // is traced again in smaller parts, so only counts beyond the pages after that are an overflow.
  const bool triangles = (*counts)[0] > res.triangle_capacity;
  const bool splats = (*counts)[1] > res.splat_capacity;
  if (!triangles && !splats) return std::nullopt;
  return std::array<bool, 2>{triangles, splats};
}

}  // namespace zelvik::core
