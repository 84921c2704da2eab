#version 460
// Turns the trace's record counters into the two indirect draws, capped at the page capacities.
// A round that tried more samples than its pages are sized for draws nothing when a page
// overflowed (its fallback traces them again), and a fallback that traced nothing draws nothing.
// zelvik-entry: main compute

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std140) uniform DrawParams {
  layout(offset = 16) uint interpolation_steps;
  layout(offset = 20) uint triangle_capacity;
  layout(offset = 24) uint splat_capacity;
} draw;
layout(set = 0, binding = 1, std430) readonly buffer Counters { uint counters[4]; };
layout(set = 0, binding = 2, std430) buffer TriangleIndirect { uint triangle_args[4]; };
layout(set = 0, binding = 3, std430) buffer SplatIndirect { uint splat_args[4]; };

const uint DRAW_OR_DROP = 1u;
const uint DRAW_NOTHING = 3u;

void main() {
  if (gl_GlobalInvocationID.x != 0u) return;
  const uint steps = max(draw.interpolation_steps, 1u);
  const bool overflowed = counters[0] > draw.triangle_capacity || counters[1] > draw.splat_capacity;
  const bool drawn = counters[3] != DRAW_NOTHING && (counters[3] != DRAW_OR_DROP || !overflowed);
  triangle_args[0] = drawn ? min(counters[0], draw.triangle_capacity) * 3u * steps : 0u;
  triangle_args[1] = 1u;
  triangle_args[2] = 0u;
  triangle_args[3] = 0u;
  splat_args[0] = drawn ? min(counters[1], draw.splat_capacity) * 6u * steps : 0u;
  splat_args[1] = 1u;
  splat_args[2] = 0u;
  splat_args[3] = 0u;
}
