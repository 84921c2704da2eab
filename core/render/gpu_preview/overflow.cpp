// The read-back of the GPU preview's overflow counters, for callers that show a frame without
// reading its pixels back (the editor's preview).
#include <cstring>

#include "core/render/gpu_preview/gpu_preview.hpp"

namespace zelvik::core {

std::expected<std::optional<std::array<bool, 2>>, std::string> read_back_gpu_preview(
    GpuPreviewResources& res, gpu::Device& device) {
  const auto outcome = gpu::map_and_wait(res.overflow_readback, device, 0, 8);
  if (!outcome) return std::unexpected(std::string("GPU preview overflow readback channel closed"));
  if (!*outcome) {
    return std::unexpected("GPU preview overflow readback failed: " + outcome->error().message);
  }
  std::uint32_t counts[2] = {0, 0};
  const auto bytes = res.overflow_readback.get_mapped_range(0, 8);
  if (bytes.size() < sizeof counts) {
    res.overflow_readback.unmap();
    return std::unexpected(std::string("GPU preview overflow readback failed: mapping is too small"));
  }
  std::memcpy(counts, bytes.data(), sizeof counts);
  res.overflow_readback.unmap();
  // The buffer holds the record counts of the frame's last round. A round that overflows a page
  // is traced again in smaller parts, so only counts beyond the pages after that are an overflow.
  const bool triangles = counts[0] > res.triangle_capacity;
  const bool splats = counts[1] > res.splat_capacity;
  if (!triangles && !splats) return std::nullopt;
  return std::array<bool, 2>{triangles, splats};
}

}  // namespace zelvik::core
