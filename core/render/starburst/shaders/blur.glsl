#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Turns the centred transform magnitude into the pattern: intensity relative to the centre,
// smoothed along the radius by the strength, shaped by gamma, faded towards the border,
// scaled by the brightness and limited by the clamp.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D spectrum;
layout(set = 0, binding = 1, std140) uniform Blur {
  float strength;
  layout(offset = 16) float brightness;
  float gamma;
  float fade;
  float clamping;
} blur;
layout(set = 0, binding = 2) uniform sampler bilinear;
layout(location = 0) out vec4 result;
void main() {
  const vec2 size = vec2(textureSize(spectrum, 0));
  const vec2 uv = gl_FragCoord.xy / size;
  const vec2 centre = floor(size * 0.5) + 0.5;
  const vec2 from_centre = gl_FragCoord.xy - centre;
  vec3 sum = vec3(0.0);
  const int taps = 8;
  for (int i = 0; i < taps; ++i) {
    const float f = 1.0 + blur.strength * 0.1 * (float(i) / float(taps - 1) - 0.5);
    sum += texture(sampler2D(spectrum, bilinear), (centre + from_centre * f) / size).rgb;
  }
  const vec3 magnitude = sum / float(taps);
  const vec3 peak = max(texelFetch(spectrum, ivec2(centre), 0).rgb, vec3(1e-20));
  const vec3 relative = magnitude / peak;
  const vec3 intensity = relative * relative;
  const float r = length(uv - 0.5) * 2.0;
  const float fade = pow(max(1.0 - r, 0.0), max(blur.fade, 0.0));
  const vec3 pattern = blur.brightness * pow(intensity, vec3(blur.gamma)) * fade;
  result = vec4(min(pattern, vec3(blur.clamping)), 1.0);
}
#endif
