#pragma once
// The Legacy ghost draw: traced ghost meshes packed into reusable geometry chunks, the per-frame
// uniforms, and the instanced additive draw of every selected ghost into the padded scene.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/uniforms.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"

namespace zelvik::core {

// Selection kind that selects no ghost.
inline constexpr std::uint8_t kNoSelection = 2;

// Idle chunks are kept while all chunks together stay within this many bytes.
inline constexpr std::uint64_t kGeometryCacheBytes = 3221225472ull;

// Vertices and indices one chunk may hold on a device whose largest buffer is `max_buffer_size`
// and whose largest storage binding is `max_binding_size`.
struct GeometryLimits {
  std::uint64_t vertices = 0;
  std::uint64_t indices = 0;
};
GeometryLimits geometry_limits(std::uint64_t max_buffer_size,
                               std::uint64_t max_binding_size = UINT64_MAX);

// How many cached chunks stay after an upload that used the first `used`: those, then idle ones
// in list order while the bytes of all kept chunks stay within kGeometryCacheBytes.
std::size_t geometry_chunks_to_keep(std::span<const std::uint64_t> chunk_bytes, std::size_t used);

void geometry_buffer_upload(RenderPipelines& r, gpu::Device& device, gpu::Queue& queue,
                            const GhostMeshBatch& batch);

DrawSettings draw_settings_record(const RenderSettings& settings, float scene_padding);
IrisSettings iris_settings_record(std::span<const Element> elements);
void update_ghost_draw_uniforms(RenderPipelines& r, gpu::Queue& queue,
                                const RenderSettings& settings, std::span<const Element> elements);

// The feature switches a ghost's draw needs, from its record, whether the lens has an iris and
// the texture flags of the frame.
GhostDrawFeatures ghost_draw_features(const GhostDrawRecord& record, bool iris_present,
                                      std::uint32_t texture_flags);

// The tweak records of the last upload's ghosts, `stride` bytes apart.
std::vector<std::byte> ghost_tweak_records(const std::vector<GhostDrawRecord>& records,
                                           std::uint64_t stride, const GhostSetups& setups,
                                           std::uint64_t selected_path_id,
                                           std::uint8_t selection_kind,
                                           std::array<float, 3> light_color,
                                           WorkingColorSpace space);

// A ghost whose brightest light is at most this share of the brightest drawn ghost's is faint.
inline constexpr double kFaintGhostShare = 0x1p-23;
// The factor of the faint ghosts' target: a reduced ghost's light at most kFaintGhostShare of
// the brightest drawn ghost's is far below what any pixel can show beside it, and spread over
// much of the frame (a reduced ghost covers at least an eighth of it): a pixel of that target
// four reduced pixels wide keeps its light and its smooth fall, and each of its bands takes
// one instance where its triangles move less than such a pixel (the built-in preset's nineteen
// faint frame-filling ghosts).
inline constexpr std::uint32_t kFaintGhostFactorTimes = 4;
// A ghost whose brightest light is at most this share of the brightest drawn ghost's is dim.
inline constexpr double kDimGhostShare = 0x1p-16;
// The factor of the dim ghosts' target: a reduced ghost whose light is at most kDimGhostShare of
// the brightest drawn ghost's, whose triangles are large for a pixel of that target too and whose
// sharp part is not large is drawn at twice the reduced factor (120 rows at 1280x720, 135 at
// 1920x1080 and 3840x2160). Such a ghost's light is smooth and below a few thousandths a channel
// beside the brightest one; the coarser pixel moves it by at most a few percent, where its mesh
// bends or ends, far below a step of the 8-bit display (the built-in preset's forty-one dim
// ghosts).
inline constexpr std::uint32_t kDimGhostFactorTimes = 2;

// The factor by which the scene's sides are divided for the large smooth ghosts of this frame
// (1: every ghost at the scene's resolution), and whether the ghost of draw record `k` is one of
// them; both as the next ghost draw pass decides, for the targets and uniforms set now.
std::uint32_t reduced_ghost_factor(const RenderPipelines& r);
bool ghost_draws_reduced(RenderPipelines& r, std::size_t k);
// The factor by which the target the ghost of draw record `k` is drawn into divides the scene's
// sides: 1, the reduced factor, half of it for a reduced ghost with a large sharp part (or, above
// a factor of 4, with triangles too small for it), kDimGhostFactorTimes it for a dim one or
// kFaintGhostFactorTimes it for a faint one (as the last ghost draw pass found it).
std::uint32_t ghost_draw_factor(RenderPipelines& r, std::size_t k);

// Lists, in each chunk's drawn indices and each record's drawn ranges, the triangles that can
// reach the scene window set now, and their statistics; nothing when they were listed for this
// window and upload already. The ghost draw pass does this before it draws.
void cull_ghost_triangles(RenderPipelines& r);

// A rectangle of a target's pixels: x, y, width, height.
using PixelWindow = std::array<std::uint32_t, 4>;

// How a ghost draw pass is used by the passes after it. The lights of a frame whose ghosts add
// into one scene can share the reduced targets: the first light's pass clears each target before
// it draws into it, the passes of the lights between add into what the targets hold, and the last
// light's pass adds them onto the scene once (bilinear upsampling is linear, so the scene gets the
// same light up to the rounding of the sums). A light drawn alone is first and last. With
// `read_window`, the passes after the draw read only those pixels of the scene: nothing is drawn
// or added outside them (nor outside the reduced targets' texels that the upsampling of those
// pixels reads), and every pixel inside holds what it would without the window.
struct GhostDrawUse {
  bool reduced_first = true;  // the reduced targets start empty
  bool reduced_last = true;   // the reduced targets are added onto the scene after this pass
  std::optional<PixelWindow> read_window;
};

// The texels of a reduced target of `reduced_size` that the upsampling reads for the scene
// pixels `window` of a scene of `scene_size`, with a texel to spare on each side, within the
// target.
PixelWindow reduced_read_window(const PixelWindow& window, std::array<std::uint32_t, 2> scene_size,
                                std::array<std::uint32_t, 2> reduced_size);

// Draws the uploaded ghosts into the scene, cleared first unless `clear_scene` is false (the
// ghosts then add onto what the scene holds, as a further light's do).
void record_ghost_draw_pass(RenderPipelines& r, gpu::Queue& queue, gpu::CommandEncoder& encoder,
                            const GhostSetups& setups, std::uint64_t selected_path_id,
                            std::uint8_t selection_kind, std::array<float, 3> light_color,
                            WorkingColorSpace space, bool clear_scene = true,
                            const GhostDrawUse& use = {});

void bind_geometry_chunk(const GeometryChunk& chunk, gpu::RenderPass& pass);
// Each run with its own instance count, under the ghost's bound tweak record.
void draw_instanced_ranges(const std::vector<GeometryChunk>& chunks, gpu::RenderPass& pass,
                           std::span<const InstancedRange> ranges);

}  // namespace zelvik::core
