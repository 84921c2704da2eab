#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Back to an image from the transform Z of a packed field (R + iG, B): the magnitude of each
// channel's transform, centred, so the zero frequency lands at size / 2. The transforms of real
// images are Hermitian, X(-k) = conj X(k), so with Zm = Z(-k): R = (Z + conj Zm) / 2 and
// G = (Z - conj Zm) / 2i. Frequency k sits at k mod size, -k at (size - k) mod size.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D field;
layout(location = 0) out vec4 image;
void main() {
  const ivec2 size = textureSize(field, 0);
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const ivec2 k = (t + size / 2) % size;
  const vec4 z = texelFetch(field, k, 0);
  const vec4 m = texelFetch(field, (size - k) % size, 0);
  const vec2 red = 0.5 * vec2(z.x + m.x, z.y - m.y);
  const vec2 green = 0.5 * vec2(z.x - m.x, z.y + m.y);
  // Alpha, constant 1 over the field, transforms to sqrt(texels) at the centre and 0 elsewhere.
  const float alpha = all(equal(t, size / 2)) ? sqrt(float(size.x) * float(size.y)) : 0.0;
  image = vec4(length(red), length(green), length(z.zw), alpha);
}
#endif
