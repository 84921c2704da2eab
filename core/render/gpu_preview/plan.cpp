/*
 * Plans the work of a GPU ghost preview and packs the lens data its tracer reads. A quality figure
 * becomes a ray budget, the budget a sampling grid, and the grid with the device's buffer limits
 * becomes output pages, ghost batches and chunks of samples. Scene paths are turned into event,
 * shape and refractive-index tables, and ghost setups into parameter records. The band functions
 * ask shared caches, ghost by ghost on a thread pool, how finely the wavelengths must be spaced.
 * Failures come back as an empty optional, an error text or, for the band functions, neutral
 * values.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/render/color_space.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/sim/mesh/band_split.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMiB = 1u << 20;

// The double square root can be off by one once n no longer fits a double's 53 bits, so the two
// loops step the estimate to the exact floor.
std::uint32_t floor_sqrt(std::uint64_t n) {
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return static_cast<std::uint32_t>(r);
}

// Rounds up unless n is a perfect square: 9 gives 3 and 10 gives 4. Zero gives 1, so a grid side
// taken from here is never empty.
std::uint32_t ceil_sqrt(std::uint64_t n) {
  const std::uint32_t r = floor_sqrt(n);
  const std::uint64_t c = static_cast<std::uint64_t>(r) * r == n ? r : r + 1ull;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(c, 1));
}

// Needs b above zero and a + b - 1 within 64 bits. 7 over 3 is (7 + 2) / 3 = 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

// A storage buffer has to satisfy both limits, as it is created whole and then bound.
std::uint64_t usable_binding_limit(std::uint64_t max_buffer, std::uint64_t max_binding) {
  return std::min(max_binding, max_buffer);
}

// Measures the two pages of g records as they would be allocated, each rounded up to a power of
// two and at least 16 bytes. The sum never falls as g grows, which the binary search in
// gpu_preview_page_capacity relies on.
bool pages_fit(std::uint64_t g, std::uint64_t budget) {
  const auto t = next_power_of_two(std::max<std::uint64_t>(g * kTriangleRecordBytes, 16));
  const auto s = next_power_of_two(std::max<std::uint64_t>(g * kSplatRecordBytes, 16));
  return t && s && *t + *s <= budget;
}

}  // namespace

// The division test comes before the product, so a * b cannot wrap in 64 bits. With a = 3 the
// largest b let through is 1431655765; one more returns the 32-bit maximum.
std::uint32_t saturating_mul_u32(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxU32 / a) return static_cast<std::uint32_t>(kMaxU32);
  return static_cast<std::uint32_t>(std::min(a * b, kMaxU32));
}

// Zero and one both give 1. Above 2^63 there is no 64-bit answer, and std::bit_ceil would be
// undefined there, so the empty result has to be returned first.
std::optional<std::uint64_t> next_power_of_two(std::uint64_t n) {
  if (n <= 1) return 1;
  if (n > (1ull << 63)) return std::nullopt;
  return std::bit_ceil(n);
}

std::uint64_t largest_power_of_two_at_most(std::uint64_t n) {
  return n == 0 ? 0 : std::bit_floor(n);
}

// The side of a square of rays grows with the square of the quality, so the budget grows with its
// fourth power. Quality 50 gives 2500 / 5000 * 1414 = 707 and a budget of 499849; quality 100
// gives 2828 and 7997584. Anything above 100 counts as 100.
std::uint32_t gpu_preview_trace_budget(std::uint32_t quality) {
  const double q = std::min<std::uint32_t>(quality, 100);
  const double side = std::round(q * q / 50.0 / 100.0 * 1414.0);  // half away from zero
  const auto s = static_cast<std::uint64_t>(side);
  return static_cast<std::uint32_t>(s * s);
}

// Only these four fields come from the standard settings; the others, such as the scout limits,
// keep the defaults of GpuPreviewSettings.
GpuPreviewSettings gpu_preview_settings(const StandardRenderSettings& standard) {
  GpuPreviewSettings s;
  s.trace_budget = gpu_preview_trace_budget(standard.quality);
  s.ghost_batch_size = standard.ghost_batch_size;
  s.spectral_interpolation_steps = standard.spectral_interpolation_steps;
  s.additional_refinement = standard.additional_refinement;
  return s;
}

// Splits the budget over g by g cells. The final sample count is 2 * g * g * s * s, so it lands
// near the budget rather than on it, and gpu_preview_walk_samples depends on that same product.
TraceGrid gpu_preview_trace_grid(const GpuPreviewSettings& settings, std::uint32_t wavelengths) {
  TraceGrid grid;
  const std::uint32_t r = floor_sqrt(settings.trace_budget);
  grid.scout = settings.scout_grid_limit != 0 && settings.scout_samples_per_cell != 0 && r != 0;
  if (grid.scout) {
    grid.g = std::min({settings.scout_grid_limit, r, 512u});
  } else {
    // Without a scout the grid aims at two samples a cell: a budget of 499849 gives
    // ceil_sqrt(249924) = 500 cells a side, and so 500000 samples.
    grid.g = std::min(ceil_sqrt(std::max<std::uint32_t>(settings.trace_budget / 2, 1)), 512u);
  }
  const std::uint64_t g2 = std::max<std::uint64_t>(static_cast<std::uint64_t>(grid.g) * grid.g, 1);
  const std::uint64_t k = ceil_div(settings.trace_budget, g2);
  // A cell gets at least two samples, because the total is built from pairs.
  const std::uint64_t k2 = k >= 3 ? k : 2;
  // At a budget of 7997584 without a scout, g stops at 512, k is 31, half of it rounds up to 16
  // and s is 4, which makes 2 * 262144 * 16 = 8388608 samples.
  grid.s = std::min(ceil_sqrt(ceil_div(k2, 2)), 64u);
  // Intervals lie between neighbouring wavelengths; zero or one wavelength still gives one
  // interval, as in gpu_preview_band_count.
  grid.intervals = std::max<std::uint32_t>(wavelengths, 2) - 1;
  grid.samples =
      saturating_mul_u32(saturating_mul_u32(2, g2), static_cast<std::uint64_t>(grid.s) * grid.s);
  return grid;
}

// Finds the greatest number of records for which both output pages fit. The binding limit gives
// the upper bound c, and a binary search then lowers it to what the shared budget allows.
std::expected<std::uint32_t, std::string> gpu_preview_page_capacity(
    std::uint64_t max_buffer_size, std::uint64_t max_binding_size) {
  // Each page is bound on its own, so each one's power of two stays within a binding; both
  // together within the budget. The rounds of a trace fill the pages, so pages half as large would
  // cut a frame into about twice as many rounds.
  const std::uint64_t limit = usable_binding_limit(max_buffer_size, max_binding_size);
  if (limit == 0) return std::unexpected("GPU preview storage-buffer limit is zero");
  if (limit < 512) {
    return std::unexpected(fmt::format("GPU preview storage binding cannot hold one {}-byte item",
                                       kTriangleRecordBytes));
  }
  // Pages are allocated in powers of two, so only the power of two inside the limit is usable: a
  // limit of 1000 bytes counts as 512.
  const std::uint64_t q = largest_power_of_two_at_most(limit);
  const std::uint64_t c = std::min(q / kTriangleRecordBytes, q / kSplatRecordBytes);
  if (c > kMaxU32) return std::unexpected("GPU preview output-page capacity overflowed");
  static_assert(kPageBudgetBytes >= 1024, "the budget holds one record of each page");
  std::uint64_t lo = 1, hi = c;
  while (lo < hi) {
    // The midpoint is rounded up so that probe is above lo. Rounded down, lo = 3 and hi = 4 would
    // probe 3 again and the loop would not end.
    const std::uint64_t probe = lo + (hi - lo + 1) / 2;
    if (pages_fit(probe, kPageBudgetBytes)) {
      lo = probe;
    } else {
      hi = probe - 1;
    }
  }
  return static_cast<std::uint32_t>(lo);
}

// Gives how many ghosts share one batch: as many as the per-ghost data and, with a scout, the
// per-cell data let into one binding, but no more than the group has. An empty group still gets 1.
std::expected<std::uint32_t, std::string> gpu_preview_batch_size(std::uint64_t max_buffer_size,
                                                                 std::uint64_t max_binding_size,
                                                                 const TraceGrid& grid,
                                                                 std::uint32_t group_ghosts,
                                                                 std::uint64_t ghost_bytes) {
  const std::uint64_t limit = usable_binding_limit(max_buffer_size, max_binding_size);
  if (limit == 0) return std::unexpected("GPU preview storage-buffer limit is zero");
  if (limit < 128) {
    return std::unexpected(
        fmt::format("GPU preview storage binding cannot hold one {}-byte item", kGhostParamsBytes));
  }
  const std::uint64_t q = largest_power_of_two_at_most(limit);
  std::uint64_t n = q / std::max(ghost_bytes, kGhostParamsBytes);
  if (grid.scout) {
    const std::uint64_t g2 =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(grid.g) * grid.g, 1);
    // The scout's share is counted as four bytes for each cell of each ghost, so n * g2 * 4 stays
    // within q. Dividing q first keeps the arithmetic from overflowing.
    n = std::min(n, (q / 4) / g2);
  }
  if (n == 0)
    return std::unexpected("GPU preview storage binding cannot hold one ghost's transient state");
  n = std::min<std::uint64_t>(n, std::max<std::uint32_t>(group_ghosts, 1));
  return static_cast<std::uint32_t>(n);
}

// Cuts a batch into rectangles of samples by intervals whose worst-case record count fits a page.
// Intervals are widened first, then samples fill what is left. With 8 records per sample and
// interval, 30 intervals and a page of 1000000, a chunk spans all 30 intervals and 1000000 / 240 =
// 4166 samples, so 10000 samples make chunks of 4166, 4166 and 1668.
std::vector<TraceChunk> gpu_preview_chunks(std::uint32_t batch,
                                           std::uint32_t records_per_invocation,
                                           std::uint32_t page_records, const TraceGrid& grid) {
  std::vector<TraceChunk> chunks;
  const std::uint32_t intervals = grid.intervals;
  const std::uint32_t e =
      std::max<std::uint32_t>(saturating_mul_u32(batch, records_per_invocation), 1);
  // At least one interval is taken even if the page is smaller than e, otherwise i0 would not
  // advance; smax below has the same floor for s0.
  const std::uint32_t imax = std::min(std::max(page_records / e, 1u), intervals);
  for (std::uint32_t i0 = 0; i0 < intervals;) {
    const std::uint32_t ic = std::min(intervals - i0, imax);
    // Uses the width this chunk really has, so a narrower last strip of intervals gets more
    // samples per chunk.
    const std::uint32_t e2 = std::max<std::uint32_t>(saturating_mul_u32(e, ic), 1);
    const std::uint32_t smax = std::max(page_records / e2, 1u);
    for (std::uint32_t s0 = 0; s0 < grid.samples;) {
      const std::uint32_t sc = std::min(grid.samples - s0, smax);
      chunks.push_back({s0, sc, i0, ic});
      s0 += sc;
    }
    i0 += ic;
  }
  return chunks;
}

// Converts a number of grid cells to walk into samples, at 2 * s * s a cell, capped at the whole
// grid. Comparing against a quotient means the product is formed only when it is known to stay
// below grid.samples, so a huge walk_tiles cannot overflow it.
std::uint64_t gpu_preview_walk_samples(std::uint64_t walk_tiles, const TraceGrid& grid) {
  const std::uint64_t per_tile = std::uint64_t{2} * grid.s * grid.s;
  return walk_tiles >= grid.samples / std::max<std::uint64_t>(per_tile, 1)
             ? std::uint64_t{grid.samples}
             : walk_tiles * per_tile;
}

// Rounds up, so a partly filled last round is still run: 5000 samples in chunks of 4166 need 2
// rounds, even if 3 were planned. No samples means no rounds.
std::size_t gpu_preview_walk_rounds(std::size_t planned, std::uint32_t chunk_samples,
                                    std::uint64_t walk_samples) {
  const std::uint64_t chunk = std::max(chunk_samples, 1u);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(planned, (walk_samples + chunk - 1) / chunk));
}

// A request of 0 picks the size from the height, 1 gives the default target, and larger values
// divide both sides by that factor, up to kMaxReducedFactor. Sides round up, so 1921 columns at a
// factor of 3 become 641 and the edge pixels stay covered.
GpuPreviewReducedTarget gpu_preview_reduced_target(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t requested) {
  const std::uint64_t w = std::max(width, 1u), h = std::max(height, 1u);
  const auto whole = [&](std::uint32_t factor) {
    return GpuPreviewReducedTarget{static_cast<std::uint32_t>(ceil_div(w, factor)),
                                   static_cast<std::uint32_t>(ceil_div(h, factor)),
                                   static_cast<float>(factor)};
  };
  if (requested != 0) {
    return requested > 1 ? whole(std::min(requested, kMaxReducedFactor))
                         : GpuPreviewReducedTarget{};
  }
  // Below twice kReducedRows the default target is returned. Above the largest factor the height
  // is divided by that factor instead, which leaves more than kReducedRows rows. In between the
  // factor may be fractional.
  if (h < 2 * std::uint64_t{kReducedRows}) return {};
  if (h > kMaxReducedFactor * std::uint64_t{kReducedRows}) return whole(kMaxReducedFactor);
  // kReducedRows rows, and the columns that keep its pixels about square.
  return {static_cast<std::uint32_t>(ceil_div(w * kReducedRows, h)), kReducedRows,
          static_cast<float>(static_cast<double>(h) / kReducedRows)};
}

// Kind 0 is a constant index held in b[0]. Otherwise this is the Sellmeier equation, whose c terms
// are in square micrometres, hence the change from nanometres. A wavelength whose square equals a
// c term would divide by zero.
float gpu_refractive_index(const GpuMedium& m, float wavelength_nm) {
  if (m.kind == 0) return m.b[0];
  const float um = wavelength_nm * 0.001f;
  const float l = um * um;
  const float sum =
      1.0f + m.b[0] * l / (l - m.c[0]) + m.b[1] * l / (l - m.c[1]) + m.b[2] * l / (l - m.c[2]);
  return std::sqrt(sum);
}

namespace {

// An event's two table entries (its bit fields but the medium slot, and its surface's place).
std::pair<std::array<std::uint32_t, 4>, std::array<float, 4>> trace_event_entries(
    const GpuTraceScene& scene, const GpuPathEvent& e) {
  // The first word holds the event kind in its low four bits, and the surface index and kind are
  // merged in below. The coating values travel as raw float bits, so a reader must cast them back
  // rather than convert them.
  std::array<std::uint32_t, 4> event = {std::min(e.kind, 15u), 0,
                                        std::bit_cast<std::uint32_t>(e.coating_thickness_nm),
                                        std::bit_cast<std::uint32_t>(e.coating_refractive_index)};
  std::array<float, 4> shape = {0, 0, 0, 0};
  std::uint32_t kind = kTraceEventNoSurface;
  // An index outside the scene or the table leaves the surface kind at kTraceEventNoSurface and
  // the shape at zero, so no surface data is read for it.
  if (e.surface_index < scene.surfaces.size() && e.surface_index < kMaxTraceSurfaces) {
    const GpuSurface& s = scene.surfaces[e.surface_index];
    kind = std::min(s.kind, kTraceEventNoSurface);
    event[0] |= e.surface_index << kTraceEventSurfaceShift;
    switch (static_cast<GpuSurfaceKind>(s.kind)) {
      case GpuSurfaceKind::Spherical:
      case GpuSurfaceKind::Cylindrical:
        shape = {s.p0[0], s.p0[1], s.p0[2], s.p0[3]};
        // The value is squared here once, sparing the tracer a multiplication on each ray; flat
        // surfaces do the same with p0[3].
        event[1] = std::bit_cast<std::uint32_t>(s.p1[0] * s.p1[0]);
        break;
      case GpuSurfaceKind::Flat:
        shape = {s.p0[0], s.p0[1], s.p0[2], s.p0[3]};
        event[1] = std::bit_cast<std::uint32_t>(s.p0[3] * s.p0[3]);
        break;
      case GpuSurfaceKind::Iris:
        shape = {s.p0[1], s.p0[2], s.p0[0], 0};
        break;
      case GpuSurfaceKind::Sensor:
        shape = {0, 0, s.p0[0], 0};
        break;
      default:
        break;
    }
  }
  event[0] |= kind << kTraceEventSurfaceKindShift;
  return {event, shape};
}

}  // namespace

// Appends one path and returns the index of its first event, or nothing if it does not fit. A
// refused path leaves the tables as they were, so a caller can close the batch and retry the path
// in an empty one. events, shapes and surfaces grow in step, one entry an event.
std::optional<std::uint32_t> add_trace_path(GpuTraceTables& t, const GpuTraceScene& scene,
                                            GpuPathRange path) {
  if (static_cast<std::uint64_t>(path.first_event) + path.event_count > scene.path_events.size())
    return std::nullopt;
  if (t.events.size() + path.event_count > kTraceEventSlots) return std::nullopt;
  const std::size_t events = t.events.size(), media = t.media.size(), indices = t.indices.size();
  const auto first = static_cast<std::uint32_t>(events);
  const std::size_t w = scene.wavelengths.size();
  for (std::uint32_t k = 0; k < path.event_count; ++k) {
    const GpuPathEvent& e = scene.path_events[path.first_event + k];
    // Media are matched byte for byte, so only identical ones share a slot. Two that differ in
    // representation but give equal indices merely take two slots.
    const auto same = [&](const GpuMedium& m) {
      return std::memcmp(&m, &e.medium_out, sizeof(GpuMedium)) == 0;
    };
    auto slot = static_cast<std::size_t>(std::find_if(t.media.begin(), t.media.end(), same) -
                                         t.media.begin());
    if (slot == t.media.size()) {
      // The slot must fit both the index table and the bits above kTraceEventSlotShift. Events and
      // media of this path may already be stored, so all five arrays are cut back to their sizes
      // at entry.
      if ((slot + 1) * w > kTraceIndexSlots || slot >= (1u << (32 - kTraceEventSlotShift))) {
        t.events.resize(events);
        t.shapes.resize(events);
        t.surfaces.resize(events);
        t.media.resize(media);
        t.indices.resize(indices);
        return std::nullopt;
      }
      // Indices are stored medium by medium, one for each wavelength, so a medium's run starts at
      // slot * w: with 31 wavelengths, slot 2 covers entries 62 to 92.
      t.media.push_back(e.medium_out);
      for (const GpuWavelength& wl : scene.wavelengths)
        t.indices.push_back(gpu_refractive_index(e.medium_out, wl.wavelength_nm));
    }
    auto [event, shape] = trace_event_entries(scene, e);
    event[0] |= static_cast<std::uint32_t>(slot) << kTraceEventSlotShift;
    t.events.push_back(event);
    t.shapes.push_back(shape);
    t.surfaces.push_back(e.surface_index);
  }
  return first;
}

// Run this before batching. It tries each path that has events against fresh tables, so a later
// refusal by add_trace_path can only mean that the batch is full.
std::expected<void, std::string> gpu_preview_check_scene(const GpuTraceScene& scene) {
  if (scene.surfaces.size() > kMaxTraceSurfaces) {
    return std::unexpected(fmt::format("the lens has {} surfaces; the GPU tracer takes at most {}",
                                       scene.surfaces.size(), kMaxTraceSurfaces));
  }
  if (scene.wavelengths.size() > kMaxTraceWavelengths) {
    return std::unexpected(fmt::format("{} wavelengths; the GPU tracer takes at most {}",
                                       scene.wavelengths.size(), kMaxTraceWavelengths));
  }
  // A batch of ghosts ends where the next path no longer fits its tables, so each path must fit
  // on its own.
  const auto check = [&](const std::vector<GpuPathRange>& ranges,
                         const char* kind) -> std::expected<void, std::string> {
    for (std::size_t id = 0; id < ranges.size(); ++id) {
      GpuTraceTables tables;
      if (ranges[id].event_count > 0 && !add_trace_path(tables, scene, ranges[id])) {
        return std::unexpected(
            fmt::format("{} ghost path {} of {} events does not fit the GPU tracer's tables (at "
                        "most {} events, and {} "
                        "refractive indices for its media at {} wavelengths); render this lens "
                        "with the Legacy engine",
                        kind, id, ranges[id].event_count, kTraceEventSlots, kTraceIndexSlots,
                        scene.wavelengths.size()));
      }
    }
    return {};
  };
  if (auto ok = check(scene.lens_path_ranges, "lens"); !ok) return ok;
  return check(scene.body_path_ranges, "lens-body");
}

// Collects flags for the surface shapes the tables refer to. Surface 0 is counted even when no
// event names it; repeated surfaces change nothing, since the flags are ORed.
std::uint32_t gpu_preview_trace_kinds(const GpuTraceScene& scene, const GpuTraceTables& tables) {
  const auto kind_bit = [&](std::uint32_t surface) -> std::uint32_t {
    if (surface >= scene.surfaces.size()) return 0;
    switch (static_cast<GpuSurfaceKind>(scene.surfaces[surface].kind)) {
      case GpuSurfaceKind::Cylindrical:
        return kTraceKindCylinders;
      case GpuSurfaceKind::Flat:
        return kTraceKindFlats;
      case GpuSurfaceKind::Barrel:
        return kTraceKindBarrels;
      default:
        return 0;
    }
  };
  std::uint32_t kinds = kind_bit(0);
  for (const std::uint32_t surface : tables.surfaces) kinds |= kind_bit(surface);
  return kinds;
}

// A dispatch is limited to 65535 groups along a dimension, so larger counts spill into rows.
// 100000 groups become 65535 by 2, which starts more groups than asked for. Zero invocations still
// give one group.
std::array<std::uint32_t, 2> gpu_preview_dispatch_groups(std::uint64_t invocations) {
  const std::uint64_t groups = std::max<std::uint64_t>(ceil_div(invocations, kWorkgroupSize), 1);
  const std::uint64_t x = std::min<std::uint64_t>(groups, 65535);
  const std::uint64_t y = std::min<std::uint64_t>(ceil_div(groups, x), 65535);
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

// The byte count itself is tested, not its power of two, so 127 MiB passes a 128 MiB limit, in
// line with the cap in gpu_preview_ensure_buffer_capacity. The power of two serves the overflow
// test and the message.
std::expected<void, std::string> gpu_preview_check_binding_size(const gpu::Device& device,
                                                                const std::string& label,
                                                                std::uint64_t bytes) {
  const auto p = next_power_of_two(bytes);
  if (!p) return std::unexpected(fmt::format("GPU preview {} allocation size overflowed", label));
  const gpu::Limits& limits = device.limits();
  const std::uint64_t l =
      usable_binding_limit(limits.max_buffer_size, limits.max_storage_buffer_binding_size);
  if (l < bytes) {
    return std::unexpected(fmt::format(
        "GPU preview {} requires a {} MiB storage binding, but this adapter allows at most {} MiB. "
        "This resource cannot be paged further.",
        label, *p / kMiB, l / kMiB));
  }
  return {};
}

// Grows a buffer and never shrinks it: 5000 bytes allocate 8192. The old contents are not carried
// over, and bind groups made from the old handle still refer to the old buffer.
std::expected<void, std::string> gpu_preview_ensure_buffer_capacity(GrowableBuffer& buffer,
                                                                    gpu::Device& device,
                                                                    std::uint64_t bytes) {
  const std::uint64_t required = std::max<std::uint64_t>(bytes, 16);
  if (buffer.size >= required) return {};
  const auto size = next_power_of_two(required);
  if (!size)
    return std::unexpected(fmt::format("GPU preview {} allocation size overflowed", buffer.label));
  if (auto ok = gpu_preview_check_binding_size(device, buffer.label, required); !ok) return ok;
  // Past the largest power of two a binding takes, the whole binding: a frame whose buffer fits
  // the binding gets it (a 3840x2160 accumulation takes 127 of the 128 MiB).
  const gpu::Limits& limits = device.limits();
  const std::uint64_t grown = std::min(
      *size, usable_binding_limit(limits.max_buffer_size, limits.max_storage_buffer_binding_size));
  auto created =
      device.create_buffer({buffer.label, grown, buffer.usage, false, buffer.zero_filled});
  if (!created)
    return std::unexpected(
        fmt::format("GPU preview {}: {}", buffer.label, created.error().message));
  // Replaced only once creation has succeeded, so after an error the old buffer and its size still
  // belong together.
  buffer.buffer = std::move(*created);
  buffer.size = grown;
  return {};
}

std::uint32_t gpu_preview_band_count(const GpuTraceScene& scene) {
  return static_cast<std::uint32_t>(std::max<std::size_t>(scene.wavelengths.size(), 2) - 1);
}

std::array<float, 4> gpu_preview_view_mm(const GpuPreviewFrame& frame) {
  const std::array<float, 4>& d = frame.draw_params_source;
  // d holds the centre and the full size of the view. Half the size would be a factor of 0.5, so
  // 0.625 widens the view by a quarter: 36 mm around zero reaches from -22.5 to 22.5. The absolute
  // value copes with mirrored views.
  const float hw = 0.625f * std::fabs(d[2]), hh = 0.625f * std::fabs(d[3]);
  const std::array<float, 4> view = {d[0] - hw, d[1] - hh, d[0] + hw, d[1] + hh};
  if (!std::all_of(view.begin(), view.end(), [](float v) { return std::isfinite(v); }))
    return kWholeSensorView;
  return view;
}

// Returns one row of bands for each ghost, in ghost order. Rows keep default factors when there
// are fewer than two wavelengths, no source lens, or no CPU path for the ghost.
std::vector<BandEndFactors> gpu_preview_band_factors(const GpuTraceScene& scene,
                                                     std::span<const GpuGhostParams> ghosts,
                                                     const GpuPreviewFrame& frame) {
  const std::size_t bands = gpu_preview_band_count(scene);
  std::vector<BandEndFactors> out(ghosts.size() * bands);
  if (scene.wavelengths.size() < 2 || !scene.source) return out;
  std::vector<float> wavelengths;
  wavelengths.reserve(scene.wavelengths.size());
  for (const GpuWavelength& w : scene.wavelengths) wavelengths.push_back(w.wavelength_nm);
  const Vec3 light{scene.light_position[0], scene.light_position[1], scene.light_position[2]};
  const std::array<float, 4> view = gpu_preview_view_mm(frame);
  // Each ghost writes only its own bands, so the factors do not depend on the threads. A steady
  // frame (the same lens and light) finds them all in the cache from the frame before.
  data_parallel_pool().for_each_index(ghosts.size(), [&](std::size_t g) {
    const std::vector<PathEvent>* path =
        cpu_ray_path(scene, ghosts[g].first_event, ghosts[g].event_count);
    if (path == nullptr) return;
    const std::vector<BandEndFactors> factors =
        shared_band_factor_cache().factors(scene.source->surfaces, *path, light, wavelengths, view);
    std::copy(factors.begin(), factors.end(), out.begin() + std::ptrdiff_t(g * bands));
  });
  return out;
}

// Returns one row for each ghost with an entry per wavelength: entry k, from 1 up, is the number
// of parts for the band that ends at wavelength k. A value of 1 leaves the band whole, and that is
// what stays when nothing can be computed.
std::vector<std::uint32_t> gpu_preview_band_splits(const GpuTraceScene& scene,
                                                   std::span<const GpuGhostParams> ghosts,
                                                   const GpuPreviewFrame& frame) {
  const std::size_t samples = scene.wavelengths.size();
  std::vector<std::uint32_t> out(ghosts.size() * samples, 1);
  if (samples < 3 || !scene.source) return out;
  SpectralSamples spectral;
  for (const GpuWavelength& w : scene.wavelengths) {
    spectral.wavelengths_nm.push_back(w.wavelength_nm);
    spectral.xyz_weights.push_back({w.x, w.y, w.z});
  }
  const Vec3 light{scene.light_position[0], scene.light_position[1], scene.light_position[2]};
  // The frame's view with room to spare, and its pixel on the sensor.
  const std::array<float, 4> view = gpu_preview_view_mm(frame);
  const std::array<float, 4>& d = frame.draw_params_source;
  const float pixel_mm = std::fabs(d[2]) / static_cast<float>(std::max(frame.target_width, 1u));
  data_parallel_pool().for_each_index(ghosts.size(), [&](std::size_t g) {
    const std::vector<PathEvent>* path =
        cpu_ray_path(scene, ghosts[g].first_event, ghosts[g].event_count);
    if (path == nullptr) return;
    const std::vector<std::uint32_t> splits = shared_band_split_cache().splits(
        scene.source->surfaces, *path, light, spectral, view, pixel_mm);
    // A row of another length would run into the next ghost's entries, which another thread may be
    // writing.
    if (splits.size() != samples) return;
    std::copy(splits.begin(), splits.end(), out.begin() + std::ptrdiff_t(g * samples));
  });
  return out;
}

// Copies the scene with its bands divided, taking one row of gpu_preview_band_splits. Parts {1, 2,
// 3} give 1 + 2 + 3 = 6 wavelengths. Tables filled from the unsplit scene do not fit the result,
// because their indices are laid out by wavelength count.
std::optional<GpuTraceScene> gpu_preview_split_scene(const GpuTraceScene& scene,
                                                     std::span<const std::uint32_t> parts) {
  if (parts.size() != scene.wavelengths.size() || parts.empty()) return std::nullopt;
  std::uint64_t count = 1;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    if (parts[k] < 1 || parts[k] > kMaxBandSplit) return std::nullopt;
    count += parts[k];
  }
  if (count > kMaxTraceWavelengths) return std::nullopt;
  SpectralSamples samples;
  for (const GpuWavelength& w : scene.wavelengths) {
    samples.wavelengths_nm.push_back(w.wavelength_nm);
    samples.xyz_weights.push_back({w.x, w.y, w.z});
  }
  std::vector<std::uint32_t> splits(parts.begin(), parts.end());
  // Entry 0 has no band before it and was left out of the count above, so it is forced to 1.
  splits[0] = 1;
  std::vector<std::uint64_t> first_of_sample;
  const SpectralSamples split = split_spectral_samples(samples, splits, first_of_sample);
  GpuTraceScene out = scene;
  out.wavelengths.clear();
  for (std::size_t i = 0; i < split.wavelengths_nm.size(); ++i) {
    const auto& xyz = split.xyz_weights[i];
    out.wavelengths.push_back({split.wavelengths_nm[i], xyz[0], xyz[1], xyz[2]});
  }
  return out;
}

// Gives each part of a band divided in n the value -1/n at both ends, in the order of the split
// wavelengths. Parts {1, 2, 3} give two entries of -1/2 and three of -1/3, which matches the 5
// bands of the split scene.
std::vector<BandEndFactors> gpu_preview_split_band_factors(std::span<const std::uint32_t> parts) {
  std::vector<BandEndFactors> out;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::uint32_t n = std::clamp<std::uint32_t>(parts[k], 1, kMaxBandSplit);
    out.insert(out.end(), n, BandEndFactors{-1.0f / float(n), -1.0f / float(n)});
  }
  return out;
}

// Builds the records in drawing order, lens ghosts before lens-body ghosts. Setups that are
// switched off, of the wrong kind, or without a usable path are dropped, so positions in the
// result do not match positions in the setups; path_id keeps the link.
std::vector<GpuGhostParams> collect_gpu_preview_ghosts(
    const GpuTraceScene& scene, const GhostSetups& ghosts, SelectedGhost selected,
    const GpuPreviewSettings& settings, std::array<float, 3> light_color, WorkingColorSpace space) {
  std::vector<GpuGhostParams> out;
  const auto visit = [&](const std::vector<GhostSetup>& list, std::uint64_t count, GhostKind kind,
                         const std::vector<GpuPathRange>& ranges) {
    // The render count limits how many setups are looked at, not how many are kept, so a skipped
    // one still uses up its place.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, list.size()));
    for (std::size_t k = 0; k < n; ++k) {
      const GhostSetup& setup = list[k];
      if (setup.kind != kind) continue;
      if (setup.tweaks && !setup.tweaks->render) continue;
      if (setup.path_id >= ranges.size()) continue;
      const GpuPathRange& range = ranges[setup.path_id];
      if (range.event_count == 0) continue;
      GpuGhostParams p;
      p.first_event = range.first_event;
      p.event_count = range.event_count;
      p.path_id = static_cast<std::uint32_t>(setup.path_id);
      const std::uint8_t kind_code = kind == GhostKind::Lens ? 0 : 1;
      p.selected = selected.kind == kind_code && selected.path_id == setup.path_id ? 1 : 0;
      const GhostTweaks tweaks = setup.tweaks.value_or(GhostTweaks{});
      p.intensity = tweaks.brightness * settings.intensity_scale;
      // The range is checked before its events are read. The first barrel surface along the path
      // supplies the texture and fade values, and later ones are ignored.
      if (kind == GhostKind::LensBody &&
          static_cast<std::uint64_t>(range.first_event) + range.event_count <=
              scene.path_events.size()) {
        for (std::uint32_t e = 0; e < range.event_count; ++e) {
          const std::uint32_t surface = scene.path_events[range.first_event + e].surface_index;
          if (surface < scene.surfaces.size() &&
              scene.surfaces[surface].kind == static_cast<std::uint32_t>(GpuSurfaceKind::Barrel)) {
            p.barrel_texture_strength = scene.surfaces[surface].p3[2];
            p.barrel_edge_fade = scene.surfaces[surface].p3[3];
            break;
          }
        }
      }
      p.color_matrix =
          working_space_color_transform({tweaks.red * light_color[0], tweaks.green * light_color[1],
                                         tweaks.blue * light_color[2]},
                                        space);
      out.push_back(p);
    }
  };
  visit(ghosts.lens_ghosts, ghosts.lens_ghost_render_count, GhostKind::Lens,
        scene.lens_path_ranges);
  visit(ghosts.lens_body_ghosts, ghosts.body_ghost_render_count, GhostKind::LensBody,
        scene.body_path_ranges);
  return out;
}

}  // namespace zelvik::core
