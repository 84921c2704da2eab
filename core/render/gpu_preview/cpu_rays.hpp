#pragma once
// The Standard renderer's rays traced on the CPU. After a batch's scout the host knows which
// tiles of each ghost's sample grid the trace walks; the CPU tracer's vector kernels then trace
// every grid vertex that a cell of those tiles needs, at every wavelength, on the data-parallel
// pool, and the trace shader reads the rays instead of tracing them. A software driver runs the
// trace shader's ray loop several times slower per core than the CPU kernels trace.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/tracer/gpu_trace_scene.hpp"

namespace zelvik::core {

// A ray as the trace reads it: sensor x, y (mm), intensity, the iris crossings counted with bit 31
// set when the ray reached the sensor; its first two iris crossings (x, y relative to the iris);
// for batches that meet barrels, its first barrel hit (texture u, v and distance to the nearer
// end; a negative distance for none) and a zero.
inline constexpr std::uint32_t kCpuRayFloats = 8;
inline constexpr std::uint32_t kCpuBarrelRayFloats = 12;
inline constexpr std::uint32_t kNoRaySlot = 0xFFFFFFFFu;
// The most a batch's rays may take: the host holds them, the driver a copy to upload and one to
// read. A batch beyond it (a fine trace of many wavelengths) is traced by the GPU. The built-in
// preset's batches take 40-70 MiB.
inline constexpr std::uint64_t kCpuRayBudgetBytes = 256ull << 20;

// The side of a unit of tiles, the work of one trace workgroup (the trace shader's UNIT).
inline constexpr std::uint32_t kTraceUnitTiles = 8;

// The grid vertices of a batch whose rays are traced: the (g s + 1)² vertices of a ghost's
// grid fall in (g + 1)² vertex tiles of s x s (vertex (x, y) in tile (x / s, y / s); the last
// row and column of tiles hold only the grid's far edge). Each tile with a needed vertex takes
// a slot, numbered across the batch ghost by ghost; its rays lie at slot x s² + (y % s) s + x % s,
// each at every wavelength (fastest).
struct CpuRayTiles {
  std::uint32_t grid = 1;      // g
  std::uint32_t sub_grid = 1;  // s
  std::uint32_t ghosts = 0;
  std::uint32_t slot_count = 0;
  std::uint32_t ray_floats = kCpuRayFloats;  // kCpuBarrelRayFloats for a batch that meets barrels
  std::vector<std::uint32_t> slots;          // per ghost (g + 1)² entries: a slot or kNoRaySlot
};

// The scene as the draws place points on it: the sensor window's offset and half extents (mm) and
// the scene's size in pixels; and the least intensity a lit ray has.
struct CpuRayWindow {
  float offset_mm[2] = {0, 0};
  float half_extent_mm[2] = {1, 1};
  float target_px[2] = {1, 1};
  float threshold = 0.0f;
};

// An allocator whose elements start unset where a vector grows without values: the rays' memory
// is first written where each ray is traced, on the pool's threads, not zeroed beforehand by the
// one thread that sizes it (on a virtual machine every fresh page costs its kernel a clear).
template <class T>
struct UnsetAllocator : std::allocator<T> {
  using value_type = T;
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// The rays of a batch, kCpuRayFloats or kCpuBarrelRayFloats floats each.
using CpuRays = std::vector<float, UnsetAllocator<float>>;

// A batch's rays as the CPU traced them, kept on the host until they go up; the next batch's
// job reuses its memory.
struct CpuRayJob {
  std::vector<std::uint32_t> flags;  // each ghost's tile flags, as the scout left them
  CpuRayTiles tiles;
  CpuRays rays;
  // With the edges placed by the rays' margins, each ray's (radius / aperture radius)² at the lens
  // face nearest to cutting it (RayBatch::margin), one float a ray in the rays' order; kept on
  // the host only.
  CpuRays margins;
  std::uint64_t traced_bytes = 0;  // the rays' size before the cull
  std::uint64_t traced = 0;
  // Of the rays, those the trace reads (cpu_ray_walked_rays and the edge rays), when counted.
  std::uint64_t read = 0;
  // The tiles whose flags the rays cleared (cull_off_scene_tiles) and, when there are any, the
  // batch's longest walk by the flags left.
  std::uint64_t culled = 0;
  std::uint32_t walk_tiles = 0;
  double seconds = 0.0;  // the read-back of the flags and the trace
  bool ready = false;    // traced, and within the limit
};

// The words of a ghost's tile flags: a bit per tile of the g x g grid, in raster order.
std::uint32_t cpu_ray_flag_words(std::uint32_t g);

// Whether grid vertex (x, y) is a corner of a cell in a flagged tile of one ghost's `flags`.
bool cpu_ray_vertex_needed(std::span<const std::uint32_t> flags, std::uint32_t g, std::uint32_t s,
                           std::uint32_t x, std::uint32_t y);

// The slots of a batch of `ghosts` whose flags follow one another (cpu_ray_flag_words each).
CpuRayTiles cpu_ray_tiles(std::span<const std::uint32_t> flags, std::uint32_t ghosts,
                          std::uint32_t g, std::uint32_t s, bool barrels);

// The floats the rays of `tiles` take at `wavelengths` wavelengths.
std::uint64_t cpu_ray_floats(const CpuRayTiles& tiles, std::uint32_t wavelengths);

// The events of the source path that a ghost of the scene traces (its range's first event and
// count, as collect_gpu_preview_ghosts gives them), or none when the source has no such path.
const std::vector<PathEvent>* cpu_ray_path(const GpuTraceScene& scene, std::uint32_t first_event,
                                           std::uint32_t event_count);

// Traces the rays of every needed vertex of `tiles` into `rays` (resized to cpu_ray_floats; the
// rays of vertices that no cell needs read as lost), ghost i along `paths[i]`, with the scene's
// source surfaces, light and wavelengths. Returns the rays traced. With `margins`, each ray's
// margin (RayBatch::margin) goes there, one float a ray (NaN for the rays not traced).
std::uint64_t trace_cpu_rays(const GpuTraceScene& scene,
                             std::span<const std::vector<PathEvent>* const> paths,
                             std::span<const std::uint32_t> flags, const CpuRayTiles& tiles,
                             CpuRays& rays, CpuRays* margins = nullptr);

// Clears the flag of every tile whose cells can draw nothing on the scene: none of its grid
// vertices is lit at any wavelength within two pixels of the window (a cell triangle is drawn
// only where all its corners are lit, and lies within the box of its corners). The rays are those
// trace_cpu_rays traced for `tiles` from these flags. Returns the tiles cleared.
std::uint64_t cull_off_scene_tiles(const CpuRayTiles& tiles, std::span<const float> rays,
                                   std::uint32_t wavelengths, const CpuRayWindow& window,
                                   std::span<std::uint32_t> flags);

// Moves the rays of `tiles` that the slots of `kept` (made from a subset of the flags `tiles` was
// made from, with its ray size) still need into their places for `kept`, and shortens `rays` to
// them; the rays' `margins` alike, when given.
void compact_cpu_rays(const CpuRayTiles& tiles, const CpuRayTiles& kept, std::uint32_t wavelengths,
                      CpuRays& rays, CpuRays* margins = nullptr);

// Where a ghost's light ends inside its cells. The trace
// draws a cell triangle whose corners are all lit; one with a lit and an unlit corner holds the
// edge of the ghost's light, where a lens face's rim or the sensor's reach cuts the beam. For every
// edge of a walked cell (its two sides and the diagonal from its first corner to its third, as the
// trace splits it) whose one end is lit at a wavelength and the other not, the CPU finds where the
// light ends on the edge at that wavelength, and appends the last lit ray found to the batch's
// rays. The trace draws the triangle's lit part, bounded by those rays.
//
// It brackets the end until what is left of the edge's image beyond the last lit ray is within
// kEdgeTolerancePx, in at most as many rays as a bisection to that tolerance takes (at most
// kMaxEdgeSteps). CpuEdgeSearch::Bisect halves the bracket each time. CpuEdgeSearch::Margins,
// where the unlit end was stopped outside a lens face's aperture and both ends' margins are
// known, places the end where the margin 1 - radius / aperture radius, positive at the lit end
// and negative at the unlit one, reaches zero: a ray a little inside that place, then the place
// again from the bracket left (regula falsi), mostly one ray an edge; the edges whose margins are
// not known (a ray lost by total internal reflection, below the threshold, off the sensor, or
// traced by the scalar evaluation) are bisected.
//
// The ray of a grid vertex that is not lit at a wavelength then carries, with kEdgeDataBit set in
// its iris word: in its first float the index (in rays) of its first edge ray, in its second a
// bit per direction to a lit neighbour whose edge has one (+x, -x, +y, -y, +x+y, -x-y; the edge
// rays follow in that order), in its fifth to seventh for each direction the share of the edge
// from the lit end that is lit, in 16-bit fractions two to a float (the middle of the last
// bisected bracket, so that the light drawn is the edge's whole on average; by the margins, their
// zero's place in the last bracket). Its sensor position and iris
// crossings are never read: only lit rays are drawn.
inline constexpr std::uint32_t kEdgeDataBit = 0x40000000u;
inline constexpr std::uint32_t kEdgeDirections = 6;
inline constexpr float kEdgeTolerancePx = 0.5f;
inline constexpr std::uint32_t kMaxEdgeSteps = 10;

// How the edges are found: by bisection, or by the rays' margins.
enum class CpuEdgeSearch : std::uint32_t { Bisect = 0, Margins = 1 };

// What the edges found become. CpuEdgeForm::Rays appends them as above. CpuEdgeForm::Snapped
// appends nothing: the ray of each unlit vertex at a wavelength becomes the last lit ray found on
// the nearest (in the grid) of its edges, and its iris word takes kSnappedBit, the edge's direction
// (kSnapDirectionShift, 3 bits) and how far along it, in cells, the ray lies from the vertex
// (kSnapPlaceShift, 11 bits, in steps of 1 / kSnapPlaceSteps), above its iris crossings' count
// (16 bits). The trace draws a cell triangle whose corners are all lit or snapped, one of them at
// least lit at each end of its interval, with the light of the sample area its corners' places
// span: the cell's lit part, bounded by the snapped rays, from the grid's own triangles.
enum class CpuEdgeForm : std::uint32_t { Rays = 0, Snapped = 1 };
inline constexpr std::uint32_t kSnappedBit = 0x40000000u;
inline constexpr std::uint32_t kSnapDirectionShift = 27;
inline constexpr std::uint32_t kSnapPlaceShift = 16;
inline constexpr std::uint32_t kSnapPlaceSteps = 2047;

struct CpuEdgeRays {
  std::uint64_t edges = 0;  // edge rays appended, or vertices snapped
  std::uint64_t rays = 0;   // rays traced for them
};

// Finds, traces and appends the edge rays of `tiles` (traced by trace_cpu_rays, with `flags` as
// the walk leaves them) and marks the unlit rays beside them. Nothing is changed when the rays
// would grow past `limit_floats`. `margins` are the rays' margins (trace_cpu_rays) for
// CpuEdgeSearch::Margins; without them every edge is bisected as there. `form` says what they
// become.
CpuEdgeRays trace_cpu_edge_rays(const GpuTraceScene& scene,
                                std::span<const std::vector<PathEvent>* const> paths,
                                std::span<const std::uint32_t> flags, const CpuRayTiles& tiles,
                                const CpuRayWindow& window, std::uint64_t limit_floats,
                                CpuRays& rays, CpuEdgeSearch search = CpuEdgeSearch::Bisect,
                                std::span<const float> margins = {},
                                CpuEdgeForm form = CpuEdgeForm::Rays);

// The longest walk of a batch's ghosts by their flags, as the trace's tile list walks them: a
// ghost's flagged tiles while the list of its units with flagged tiles fits its tile words,
// else its whole grid.
std::uint32_t cpu_ray_walk_tiles(std::span<const std::uint32_t> flags, std::uint32_t ghosts,
                                 std::uint32_t g);

// The rays a batch's trace reads from its ghosts' flags: the corners of the flagged tiles' cells
// (cpu_ray_vertex_needed), each vertex once, at each of `wavelengths` wavelengths. The CPU traces
// these and, before its cull, those of the tiles the cull then clears.
std::uint64_t cpu_ray_walked_rays(std::span<const std::uint32_t> flags, std::uint32_t ghosts,
                                  std::uint32_t g, std::uint32_t s, std::uint32_t wavelengths);

}  // namespace zelvik::core
