#include "core/sim/mesh/ghost_export.hpp"

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "core/sim/fatal.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/sim/mesh/median_select.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"

namespace zelvik::core {

namespace {

constexpr int kWavelengthBisections = 15;

using Point = std::array<float, 2>;

// sk + (s - sk) * d / delta, per component.
Point extrapolate(Point sk, Point s, float d, float delta) {
  return {sk[0] + (s[0] - sk[0]) * d / delta, sk[1] + (s[1] - sk[1]) * d / delta};
}

struct Bisection {
  float reaching;
  Point position;  // of the last reaching ray; meaningful once `reaching` moved
};

// Moves from a wavelength that reaches the sensor towards one that does not.
// `r` is the caller's scratch result, reused for every ray.
Bisection bisect_wavelength(const GhostTraceContext& context, Point sample, float reaching,
                            float other, Point position, TraceResultRay& r) {
  for (int n = 0; n < kWavelengthBisections; ++n) {
    const float mid = (other - reaching) * 0.5f + reaching;
    trace_sample(context, sample, mid, r);
    if (!r.terminated) {
      reaching = mid;
      position = sensor_position(r);
    } else {
      other = mid;
    }
  }
  return {reaching, position};
}

}  // namespace

float guarded_weight(AccumulatorSlot& slot) {
  const float w = slot.weight;
  if (slot.neighbour_weights.empty()) return w;
  const float m = median_select(slot.neighbour_weights);
  if (m == 0.0f) return 0.0f;
  // A NaN ratio fails the comparison and keeps the own weight.
  return std::fabs((w - m) / m) > 0.5f ? m : w;
}

namespace {

// The estimate once neither the previous wavelength nor the one mirrored beyond k reaches the
// sensor: bisected towards each in turn.
Point estimate_by_bisection(const GhostTraceContext& context, Point sample, Point sk,
                            std::uint64_t p, std::uint64_t k, TraceResultRay& ray) {
  const float lk = context.wavelength_nm(k);
  const float lp = context.wavelength_nm(p);
  const float d = lp - lk;
  const float le = lk - d;
  const Bisection towards_previous = bisect_wavelength(context, sample, lk, lp, sk, ray);
  const float delta = towards_previous.reaching - lk;
  if (std::fabs(delta) >= 1e-8f) return extrapolate(sk, towards_previous.position, d, delta);

  const Bisection towards_beyond = bisect_wavelength(context, sample, lk, le, sk, ray);
  const float delta_beyond = towards_beyond.reaching - lk;
  if (std::fabs(delta_beyond) < 1e-8f) return sk;
  return extrapolate(sk, towards_beyond.position, d, delta_beyond);
}

// A vertex of the band whose previous position is estimated: its sample, its position at k and
// the exported vertex that takes the estimate.
struct PendingEstimate {
  Point sample;
  Point sk;
  std::size_t vertex;
  bool done = false;
  Point estimate{};
};

// What estimate_previous_position gives each pending vertex, with its first ray (at k - 1) and
// its second (mirrored beyond k) traced for all of them in one batch each and the rare
// bisections after them ray by ray. A ray depends only on its own sample and wavelength, so
// every vertex ends where its own estimate would.
void estimate_previous_positions(const GhostTraceContext& context,
                                 std::vector<PendingEstimate>& pending, std::uint64_t p,
                                 std::uint64_t k, TracerKernel kernel) {
  const float lk = context.wavelength_nm(k);
  const float lp = context.wavelength_nm(p);
  const float d = lp - lk;
  if (std::fabs(d) < 1e-8f) {
    for (PendingEstimate& p : pending) p.estimate = p.sk;
    return;
  }
  const float le = lk - d;
  // Kept per thread: their buffers grow once and serve band after band.
  thread_local std::vector<Point> samples;
  thread_local std::vector<PendingEstimate*> owners;
  thread_local RayBatch rays;
  thread_local TraceResultRay ray;
  // One batch at a wavelength for the vertices not settled yet; `settle` takes each reaching ray.
  const auto trace_open = [&](float wavelength, auto&& settle) {
    samples.clear();
    owners.clear();
    for (PendingEstimate& p : pending) {
      if (p.done) continue;
      samples.push_back(p.sample);
      owners.push_back(&p);
    }
    if (samples.empty()) return;
    trace_rays_through_path(samples, context.surfaces, context.path, wavelength,
                            context.light_position, rays, kernel);
    if (context.traced_rays != nullptr) *context.traced_rays += samples.size();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (rays.terminated[i] != 0) continue;
      copy_batch_ray(rays, i, ray);
      owners[i]->estimate = settle(*owners[i], sensor_position(ray));
      owners[i]->done = true;
    }
  };
  trace_open(lp, [](const PendingEstimate&, Point at) { return at; });
  // One sample step on the other side, mirrored through sk.
  trace_open(le,
             [&](const PendingEstimate& p, Point at) { return extrapolate(p.sk, at, d, le - lk); });
  for (PendingEstimate& e : pending) {
    if (!e.done) e.estimate = estimate_by_bisection(context, e.sample, e.sk, p, k, ray);
  }
}

}  // namespace

namespace {

// Where the ray of `sample` would meet the sensor at sample p when it only reaches it at k.
Point estimate_position(const GhostTraceContext& context, Point sample, Point sk, std::uint64_t p,
                        std::uint64_t k) {
  const float lk = context.wavelength_nm(k);
  const float lp = context.wavelength_nm(p);
  const float d = lp - lk;
  if (std::fabs(d) < 1e-8f) return sk;

  TraceResultRay ray;  // reused by every ray below
  trace_sample(context, sample, lp, ray);
  if (!ray.terminated) return sensor_position(ray);

  // One sample step on the other side, mirrored through sk.
  const float le = lk - d;
  trace_sample(context, sample, le, ray);
  if (!ray.terminated) return extrapolate(sk, sensor_position(ray), d, le - lk);
  return estimate_by_bisection(context, sample, sk, p, k, ray);
}

}  // namespace

Point estimate_previous_position(const GhostTraceContext& context, Point sample, Point sk,
                                 std::uint64_t k) {
  return estimate_position(context, sample, sk, k - 1, k);
}

void set_sweep_areas(GhostMeshBatch& batch) {
  constexpr double kSweepAreaGrowth = 1.5;
  // Each vertex's share of its triangles' areas as the Bernstein coefficients of a quadratic in
  // the band's fraction t: a(t) = (1 - t)² A + 2 t (1 - t) B + t² C, from the positions the draw
  // sweeps (binary16).
  struct Sum {
    double a = 0.0, b = 0.0, c = 0.0;
    bool as_it_is = false;  // a triangle of the vertex keeps its light as it is
  };
  std::vector<Sum> sums(batch.vertices.size());
  const auto at = [&](std::uint32_t v, bool previous) -> std::array<double, 2> {
    const std::uint32_t packed =
        previous ? batch.vertices[v].previous_position : batch.vertices[v].position;
    return {half_to_float(std::uint16_t(packed & 0xFFFFu)),
            half_to_float(std::uint16_t(packed >> 16))};
  };
  const auto cross = [](std::array<double, 2> e, std::array<double, 2> f) {
    return e[0] * f[1] - e[1] * f[0];
  };
  for (std::size_t i = 0; i + 2 < batch.indices.size(); i += 3) {
    const std::uint32_t corners[3] = {batch.indices[i], batch.indices[i + 1], batch.indices[i + 2]};
    std::array<double, 2> e[2], f[2];
    for (int end = 0; end < 2; ++end) {
      const auto p0 = at(corners[0], end == 0), p1 = at(corners[1], end == 0),
                 p2 = at(corners[2], end == 0);
      e[end] = {p1[0] - p0[0], p1[1] - p0[1]};
      f[end] = {p2[0] - p0[0], p2[1] - p0[1]};
    }
    const double A = cross(e[0], f[0]);
    const double C = cross(e[1], f[1]);
    const double B = 0.5 * (cross(e[0], f[1]) + cross(e[1], f[0]));
    // Coefficients of one sign keep the area's sign across the band (its area anywhere in it is
    // a weighted mean of A, B and C). A triangle that turns over (or may), or whose area can grow
    // past 1.5 times an end's, leaves its corners' light as it is: such cells gather to a focus
    // or spread from one, where the vertices' weights are floored and guarded and the sweep's
    // excess stood for light that the floors had taken. With the gains there too (a bound of 2
    // on each vertex's summed area) the focus of the built-in preset's ghost 75 held 0.969 of
    // the reference's light instead of 0.993 and the ghost 0.947 instead of 0.964, ghost 73's
    // focus 0.938 instead of 0.947.
    const double smaller_end = std::fmin(std::fabs(A), std::fabs(C));
    const bool keeps = A * C > 0.0 && A * B > 0.0 && std::isfinite(A * B * C) &&
                       std::fmax(std::fmax(std::fabs(A), std::fabs(B)), std::fabs(C)) <=
                           kSweepAreaGrowth * smaller_end;
    const double sign = A > 0.0 ? 1.0 : -1.0;
    for (const std::uint32_t v : corners) {
      Sum& s = sums[v];
      s.as_it_is = s.as_it_is || !keeps;
      s.a += sign * A;
      s.b += sign * B;
      s.c += sign * C;
    }
  }
  for (std::size_t v = 0; v < batch.vertices.size(); ++v) {
    const Sum& s = sums[v];
    if (s.as_it_is || !(s.b > 0.0)) continue;
    const double a = s.a / s.b, c = s.c / s.b;
    GhostVertex& out = batch.vertices[v];
    constexpr std::uint64_t kLowHalves = 0x0000FFFFFFFFFFFFull;
    out.previous_color =
        (out.previous_color & kLowHalves) | (std::uint64_t(float_to_half(float(a))) << 48);
    out.color = (out.color & kLowHalves) | (std::uint64_t(float_to_half(float(c))) << 48);
  }
}

namespace {

// The iris crossings, the first surface's aperture coordinates and the first barrel hit of a
// vertex's ray, into its exported form (the batch takes the barrel's surface once).
void take_events(std::span<const TraceEvent> events, GhostVertex& out_v, GhostMeshBatch& out) {
  int iris_count = 0;
  bool have_entrance = false;
  bool have_barrel = false;
  for (const TraceEvent& e : events) {
    if (const auto* iris = std::get_if<IrisEvent>(&e)) {
      if (iris_count < 3) {
        out_v.iris_positions[iris_count] = pack_half2(iris->position[0], iris->position[1]);
      }
      ++iris_count;
    } else if (const auto* entrance = std::get_if<EntranceEvent>(&e)) {
      if (!have_entrance && entrance->surface_index == 0) {
        out_v.entrance_uv = pack_half2(entrance->aperture_uv[0], entrance->aperture_uv[1]);
        have_entrance = true;
      }
    } else if (const auto* barrel = std::get_if<BarrelEvent>(&e)) {
      if (!have_barrel) {
        out_v.barrel_uv = pack_half2(barrel->texture_uv[0], barrel->texture_uv[1]);
        out_v.barrel_edge_distance = float_to_half(barrel->edge_distance_mm);
        if (!out.barrel_surface) out.barrel_surface = barrel->surface_index;
        have_barrel = true;
      }
    }
  }
}

}  // namespace

GhostMeshBatch export_ghost_mesh(GhostMesh& mesh, std::span<const std::array<float, 3>> xyz_weights,
                                 std::uint64_t k, const GhostTraceContext& context,
                                 float colour_scale, std::optional<BandEndFactors> factors) {
  if (k == 0) fatal("index out of range: band " + std::to_string(k));
  return export_ghost_mesh(mesh, xyz_weights, k - 1, k, context, colour_scale, factors, {});
}

GhostMeshBatch export_ghost_mesh(GhostMesh& mesh, std::span<const std::array<float, 3>> xyz_weights,
                                 std::uint64_t previous, std::uint64_t k,
                                 const GhostTraceContext& context, float colour_scale,
                                 std::optional<BandEndFactors> factors,
                                 const ExportTriangles& only) {
  if (k == 0 || previous >= k || k - 1 >= context.wavelength_count() || k >= xyz_weights.size()) {
    fatal("index out of range: band " + std::to_string(k));
  }
  const bool filtered = !only.triangles.empty();
  if (filtered && only.triangles.size() > mesh.triangles.size()) {
    fatal("Invariant violation: a filter entry for each triangle at most");
  }
  // The triangles added after the filter was made (a sample's outline refinement) count as 0.
  const auto entry = [&](std::size_t t) -> std::uint8_t {
    return t < only.triangles.size() ? only.triangles[t] : std::uint8_t{0};
  };
  const auto index_of = [&](std::uint64_t corner) {
    return static_cast<std::size_t>(&mesh_vertex(mesh, corner) - mesh.vertices.data());
  };
  // The vertices the kept triangles use.
  std::vector<std::uint8_t> used;
  if (filtered) {
    used.assign(mesh.vertices.size(), 0);
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
      if (entry(t) != only.keep) continue;
      for (const std::uint64_t corner : mesh.triangles[t]) used[index_of(corner)] = 1;
    }
  }
  const std::array<float, 3> weight_k = xyz_weights[k];
  const std::array<float, 3> weight_p = xyz_weights[previous];

  GhostMeshBatch out;
  out.vertices.reserve(mesh.vertices.size());
  out.indices.reserve(mesh.triangles.size() * 3);
  constexpr std::uint64_t kNotExported = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> output_index(mesh.vertices.size(), kNotExported);
  // On the batch route the previous positions to estimate are worked out together at the end.
  const MeshTraceRoute route = mesh_trace_route();
  std::vector<PendingEstimate> pending;
  // Each exported vertex's sensor positions at k and k - 1, for the visibility of its triangles.
  std::vector<std::array<Point, 2>> places;
  // The largest finite binary16 value, so that no colour turns into an infinity.
  const auto held = [](float v) { return std::fmin(std::fmax(v, -65504.0f), 65504.0f); };
  // Where the outline refinement cut the same cell side from the same lit end at both samples,
  // the vertex it made at k takes the one it made at k - 1 for that end: the outline moves from
  // one end's place to the other's across the band, and the cells it bounds are drawn once with
  // both ends' light.
  // Per vertex: for one made at k, its partner made at k - 1; for one made at k - 1 that has a
  // partner, the partner. Empty where no side is cut at both ends.
  constexpr std::uint64_t kNoPartner = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> partner;
  if (!mesh.outline_vertices.empty()) {
    EdgeKeyIndex on_edge;
    for (std::size_t r = 0; r < mesh.outline_vertices.size(); ++r) {
      if (mesh.outline_vertices[r].sample == previous) {
        on_edge.emplace(mesh.outline_vertices[r].edge, r);
      }
    }
    for (const OutlineVertex& o : mesh.outline_vertices) {
      if (o.sample != k) continue;
      const std::uint64_t* r = on_edge.find(o.edge);
      if (r == nullptr || mesh.outline_vertices[*r].lit_end != o.lit_end) continue;
      const std::uint64_t p_vertex = mesh.outline_vertices[*r].vertex;
      if (!alive_at(mesh_vertex(mesh, p_vertex), previous)) continue;
      if (partner.empty()) partner.assign(mesh.vertices.size(), kNoPartner);
      partner[index_of(o.vertex)] = p_vertex;
      partner[index_of(p_vertex)] = o.vertex;
    }
  }
  // A vertex made at k with a partner, or one made at k - 1 with one (null: none).
  const auto partner_made_at = [&](std::size_t i, std::uint64_t sample) -> const std::uint64_t* {
    if (partner.empty() || partner[i] == kNoPartner) return nullptr;
    return alive_at(mesh.vertices[i], sample) ? &partner[i] : nullptr;
  };

  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    MeshVertex& v = mesh.vertices[i];
    if (filtered && used[i] == 0) continue;
    if (!alive_at(v, k)) continue;
    ensure_vertex_slots(v, k + 1);
    AccumulatorSlot& slot_k = accumulator_slot(v, k);
    if (!slot_k.weight_valid) continue;
    const TraceResultRay& result = *result_at(v, k);
    if (result.terminated) fatal("Current result must be alive");

    const float w_k = guarded_weight(slot_k);
    // A vertex of the outline at k with a partner at k - 1 takes the partner's ray there.
    const std::uint64_t* partner_p = partner_made_at(i, k);
    MeshVertex& at_p = partner_p != nullptr ? mesh_vertex(mesh, *partner_p) : v;
    AccumulatorSlot& slot_p = accumulator_slot(at_p, previous);
    const float w_p = slot_p.weight_valid ? guarded_weight(slot_p) : w_k;

    const Point pos_k = sensor_position(result);
    const float intensity_k = result.intensity;
    Point pos_p;
    float intensity_p;
    if (alive_at(at_p, previous)) {
      const TraceResultRay& before = *result_at(at_p, previous);
      pos_p = sensor_position(before);
      intensity_p = before.intensity;
    } else {
      intensity_p = intensity_k;
      if (route.per_ray) {
        pos_p = estimate_position(context, v.sample, pos_k, previous, k);
      } else {
        pos_p = pos_k;  // replaced by the estimate below
        pending.push_back({v.sample, pos_k, out.vertices.size()});
      }
    }
    // Each end's share of the band's light from both ends' rays (band_weights.hpp). The light
    // an end takes from the other is spread at most twice as densely as there: the draw blends
    // the two ends' densities over copies whose area grows from the denser end's, so where
    // one end's cells come to a focus a full share made a spot that the light between the
    // samples never forms (built-in preset, 640x360: 3.7 times the reference's peak in one
    // block, 2.2 before and 3.0 with this bound; an end no denser than the other's left ghost
    // 73 with 3 % less light).
    constexpr float kBorrowedDensity = 2.0f;
    float light_p = intensity_p * w_p;
    float light_k = intensity_k * w_k;
    if (factors) {
      light_p = band_end_light(intensity_p * w_p,
                               intensity_k * std::fmin(w_p, kBorrowedDensity * w_k), *factors)[0];
      light_k = band_end_light(intensity_p * std::fmin(w_k, kBorrowedDensity * w_p),
                               intensity_k * w_k, *factors)[1];
    }
    const float scale_k = light_k * 300.0f * colour_scale;
    const float scale_p = light_p * 300.0f * colour_scale;

    GhostVertex out_v;
    out_v.position = pack_half2(pos_k[0], pos_k[1]);
    out_v.previous_position = pack_half2(pos_p[0], pos_p[1]);
    out_v.color = pack_half3(held(weight_k[0] * scale_k), held(weight_k[1] * scale_k),
                             held(weight_k[2] * scale_k));
    out_v.previous_color = pack_half3(held(weight_p[0] * scale_p), held(weight_p[1] * scale_p),
                                      held(weight_p[2] * scale_p));
    take_events(result.events, out_v, out);
    out_v.band = static_cast<std::uint8_t>(k & 0xFFu);
    places.push_back({pos_k, pos_p});
    output_index[i] = out.vertices.size();
    out.vertices.push_back(out_v);
  }

  if (!pending.empty()) {
    estimate_previous_positions(context, pending, previous, k, route.kernel);
    for (const PendingEstimate& p : pending) {
      out.vertices[p.vertex].previous_position = pack_half2(p.estimate[0], p.estimate[1]);
      places[p.vertex][1] = p.estimate;
    }
  }

  // Each end's light is drawn inside that end's own outline. A triangle whose corners all reach
  // the sensor at both ends is drawn with both ends' light; one that reaches it whole at one end
  // only (a lens face's rim cuts it at the other: the cut moves with the wavelength) is drawn with
  // that end's light alone, falling to none at the other, where its corners take the places their
  // rays would reach. The vertices of such a triangle are copies that carry one end's colours:
  // a disc cut by a rim that grows across the band drew the first end's light on the ring that
  // only the second end lights, and one that shrinks left out the first end's light on the ring
  // that only it lights (the built-in preset's cut discs, 1.5 % too much red and up to 5 % too
  // little blue).
  enum : std::uint8_t { kNotDrawn = 0, kBothEnds = 1, kSecondEnd = 2, kFirstEnd = 3 };
  const auto lit_at_previous = [&](std::uint64_t corner) {
    const MeshVertex& v = mesh_vertex(mesh, corner);
    return alive_at(v, previous) && previous < v.accumulators.size() &&
           v.accumulators[previous].weight_valid;
  };
  std::vector<std::uint8_t> kind(mesh.triangles.size(), kNotDrawn);
  // Per vertex, the kinds of triangle that use it (a bit each), once a triangle is one-ended.
  std::vector<std::uint8_t> uses;
  const auto bit = [](std::uint8_t kind) { return std::uint8_t(1u << kind); };
  for (std::size_t ti = 0; ti < mesh.triangles.size(); ++ti) {
    if (filtered && entry(ti) != only.keep) continue;
    const MeshTriangle& t = mesh.triangles[ti];
    bool at_k = true, at_p = true, lit_p = true;
    // A triangle made at k - 1 whose outline vertices all have partners, its other corners
    // reaching the sensor at both ends, has its twin among those made at k.
    bool twin = true, made_at_p = false;
    for (const std::uint64_t corner : t) {
      const std::size_t i = index_of(corner);
      at_k = at_k && output_index[i] != kNotExported;
      at_p = at_p &&
             (alive_at(mesh_vertex(mesh, corner), previous) || partner_made_at(i, k) != nullptr);
      const bool outline_p = partner_made_at(i, previous) != nullptr;
      made_at_p = made_at_p || outline_p;
      twin = twin && (outline_p || (output_index[i] != kNotExported &&
                                    alive_at(mesh_vertex(mesh, corner), previous)));
    }
    if (!(at_k && at_p)) {
      for (const std::uint64_t corner : t) lit_p = lit_p && lit_at_previous(corner);
    }
    kind[ti] = at_k && at_p        ? kBothEnds
               : at_k              ? kSecondEnd
               : made_at_p && twin ? kNotDrawn
               : lit_p             ? kFirstEnd
                                   : kNotDrawn;
    if (kind[ti] == kNotDrawn || (kind[ti] == kBothEnds && uses.empty())) continue;
    if (uses.empty()) {
      // The triangles before this one that are drawn are drawn with both ends' light.
      uses.assign(mesh.vertices.size(), 0);
      for (std::size_t before = 0; before < ti; ++before) {
        if (kind[before] != kBothEnds) continue;
        for (const std::uint64_t corner : mesh.triangles[before]) {
          uses[index_of(corner)] |= bit(kBothEnds);
        }
      }
    }
    for (const std::uint64_t corner : t) uses[index_of(corner)] |= bit(kind[ti]);
  }
  // Each vertex's forms: a vertex that only one-ended triangles of one kind use becomes that
  // kind's form itself, one shared with other kinds is copied.
  std::vector<std::uint64_t> second_copy, first_copy;
  std::vector<PendingEstimate> pending_k;
  if (!uses.empty()) {
    second_copy.assign(mesh.vertices.size(), kNotExported);
    first_copy.assign(mesh.vertices.size(), kNotExported);
  }
  for (std::size_t i = 0; i < uses.size(); ++i) {
    const std::uint8_t u = uses[i];
    // The copies come from the vertex's own form before it is changed in place.
    const auto form = [&](std::uint8_t others) {
      std::uint64_t at = output_index[i];
      if ((u & others) != 0) {
        at = out.vertices.size();
        out.vertices.push_back(out.vertices[output_index[i]]);
        places.push_back(places[output_index[i]]);
      }
      return at;
    };
    if ((u & bit(kFirstEnd)) != 0 && output_index[i] != kNotExported) {
      first_copy[i] = form(bit(kBothEnds) | bit(kSecondEnd));
      out.vertices[first_copy[i]].color = 0;
    }
    if ((u & bit(kSecondEnd)) != 0) {
      second_copy[i] = form(bit(kBothEnds));
      out.vertices[second_copy[i]].previous_color = 0;
    }
    if ((u & bit(kFirstEnd)) == 0 || output_index[i] != kNotExported) continue;
    // Lit at the first end alone: its place at the second is estimated, and the light it would
    // carry there is its own at the first end (as the first end's of a vertex lit only at the
    // second).
    MeshVertex& v = mesh.vertices[i];
    const TraceResultRay& before = *result_at(v, previous);
    const float w_p = guarded_weight(accumulator_slot(v, previous));
    const float light_p =
        factors ? band_end_light(before.intensity * w_p, before.intensity * w_p, *factors)[0]
                : before.intensity * w_p;
    const float scale_p = light_p * 300.0f * colour_scale;
    const Point pos_p = sensor_position(before);
    Point pos_k = pos_p;
    if (alive_at(v, k)) {
      pos_k = sensor_position(*result_at(v, k));
    } else if (route.per_ray) {
      pos_k = estimate_position(context, v.sample, pos_p, k, previous);
    } else {
      pending_k.push_back({v.sample, pos_p, out.vertices.size()});
    }
    GhostVertex out_v;
    out_v.position = pack_half2(pos_k[0], pos_k[1]);
    out_v.previous_position = pack_half2(pos_p[0], pos_p[1]);
    out_v.previous_color = pack_half3(held(weight_p[0] * scale_p), held(weight_p[1] * scale_p),
                                      held(weight_p[2] * scale_p));
    take_events(before.events, out_v, out);
    out_v.band = static_cast<std::uint8_t>(k & 0xFFu);
    first_copy[i] = out.vertices.size();
    out.vertices.push_back(out_v);
    places.push_back({pos_k, pos_p});
  }
  if (!pending_k.empty()) {
    estimate_previous_positions(context, pending_k, k, previous, route.kernel);
    for (const PendingEstimate& p : pending_k) {
      out.vertices[p.vertex].position = pack_half2(p.estimate[0], p.estimate[1]);
      places[p.vertex][0] = p.estimate;
    }
  }

  for (std::size_t ti = 0; ti < mesh.triangles.size(); ++ti) {
    if (kind[ti] == kNotDrawn) continue;
    const MeshTriangle& t = mesh.triangles[ti];
    const std::vector<std::uint64_t>& form = kind[ti] == kBothEnds    ? output_index
                                             : kind[ti] == kSecondEnd ? second_copy
                                                                      : first_copy;
    const std::uint64_t a = form[index_of(t[0])];
    const std::uint64_t b = form[index_of(t[1])];
    const std::uint64_t c = form[index_of(t[2])];
    // Every instance of a triangle whose corners lie beyond one side of the visible part at
    // both samples lies beyond it too.
    const auto& view = context.visible_mm;
    bool beyond = false;
    for (int side = 0; side < 4 && !beyond; ++side) {
      const int axis = side % 2;
      const bool low = side < 2;
      beyond = true;
      for (const std::uint64_t corner : {a, b, c}) {
        for (const Point& at : places[corner]) {
          beyond = beyond && (low ? at[axis] < view[side] : at[axis] > view[side]);
        }
      }
    }
    if (beyond) continue;
    // Below 2^32: the mesh's vertex count is bounded by its limit.
    out.indices.insert(out.indices.end(),
                       {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                        static_cast<std::uint32_t>(c)});
  }
  set_sweep_areas(out);
  return out;
}

}  // namespace zelvik::core
