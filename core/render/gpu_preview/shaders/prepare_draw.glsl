#version 460
// Turns the trace's record counters into the two indirect draws, capped at the page capacities.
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

void main() {
  if (gl_GlobalInvocationID.x != 0u) return;
  const uint steps = max(draw.interpolation_steps, 1u);
  triangle_args[0] = min(counters[0], draw.triangle_capacity) * 3u * steps;
  triangle_args[1] = 1u;
  triangle_args[2] = 0u;
  triangle_args[3] = 0u;
  splat_args[0] = min(counters[1], draw.splat_capacity) * 6u * steps;
  splat_args[1] = 1u;
  splat_args[2] = 0u;
  splat_args[3] = 0u;
}
