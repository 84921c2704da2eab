#version 460
// Turns the trace's record counters into the two indirect draws, capped at the page capacities.
// It runs after a round's fallback, so the counters hold the records of whichever trace wrote the
// pages last: the round's own, or the fallback's part when the round overflowed a page.
// With accumulate_small on, the records go to that pass instead, whose sort takes a workgroup per
// 64 triangle records, and the mesh draw starts empty: the sort lists the large triangles for it.
// zelvik-entry: main compute

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std140) uniform DrawParams {
  layout(offset = 16) uint interpolation_steps;
  layout(offset = 20) uint triangle_capacity;
  layout(offset = 24) uint splat_capacity;
  layout(offset = 28) uint accumulate_small;
} draw;
layout(set = 0, binding = 1, std430) readonly buffer Counters { uint counters[2]; };
// The mesh draw's indirect arguments, then those of its second draw (of the large triangles that
// sample the iris image or the barrel texture), then the entries both lists took.
layout(set = 0, binding = 2, std430) buffer TriangleIndirect { uint triangle_args[9]; };
layout(set = 0, binding = 3, std430) buffer SplatIndirect { uint splat_args[4]; };
// The accumulation's sort of the triangle records (workgroups x, y, z), the triangle and splat
// records, the counts of its lists of work, and its drawing passes' workgroups (accumulate_small.glsl).
layout(set = 0, binding = 4, std430) buffer AccumulateWork { uint work[28]; };
// The mesh draw of the large triangles at the reduced resolution, which that pass lists too, then
// the entries its list took.
layout(set = 0, binding = 5, std430) buffer ReducedIndirect { uint reduced_args[5]; };

void main() {
  if (gl_GlobalInvocationID.x != 0u) return;
  const uint steps = max(draw.interpolation_steps, 1u);
  const uint triangles = min(counters[0], draw.triangle_capacity);
  const uint splats = min(counters[1], draw.splat_capacity);
  const bool accumulate = draw.accumulate_small != 0u;
  const uint groups = accumulate ? (triangles + 63u) / 64u : 0u;
  work[0] = min(groups, 65535u);
  work[1] = groups == 0u ? 0u : (groups + 65534u) / 65535u;
  work[2] = 1u;
  work[3] = triangles;
  work[4] = splats;
  // The sort adds its lists' entries to the triangles' drawing passes.
  for (uint k = 5u; k < 15u; ++k) work[k] = 0u;
  for (uint k = 15u; k < 24u; k += 3u) {
    work[k] = 0u;
    work[k + 1u] = 1u;
    work[k + 2u] = 1u;
  }
  const uint splat_groups = accumulate ? (splats + 63u) / 64u : 0u;
  work[24] = min(splat_groups, 65535u);
  work[25] = splat_groups == 0u ? 0u : (splat_groups + 65534u) / 65535u;
  work[26] = 1u;
  work[27] = 0u;
  triangle_args[0] = accumulate ? 0u : triangles * 3u * steps;
  triangle_args[1] = 1u;
  triangle_args[2] = 0u;
  triangle_args[3] = 0u;
  triangle_args[4] = 0u;
  triangle_args[5] = 1u;
  triangle_args[6] = 0u;
  triangle_args[7] = 0u;
  triangle_args[8] = 0u;
  splat_args[0] = accumulate ? 0u : splats * 6u * steps;
  splat_args[1] = 1u;
  splat_args[2] = 0u;
  splat_args[3] = 0u;
  reduced_args[0] = 0u;
  reduced_args[1] = 1u;
  reduced_args[2] = 0u;
  reduced_args[3] = 0u;
  reduced_args[4] = 0u;
}
