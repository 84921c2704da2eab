#version 460
// Crops the output window out of the padded XYZ scene, converts it to working RGB and applies
// exposure and, when asked, the highlight limit.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require

#ifdef ZELVIK_ENTRY_vs_main
void main() {
  // Two triangles covering the target.
  const vec2 corners[6] = vec2[6](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0),
                                  vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
  gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D scene;
layout(set = 0, binding = 1, std140) uniform ImageSettings {
  layout(offset = 0) float exposure;
  layout(offset = 4) float clamping;
  layout(offset = 8) uint highlight_limit_enabled;
  layout(offset = 16) uint margin_x;
  layout(offset = 20) uint margin_y;
  layout(offset = 32) vec4 xyz_to_rgb[3];
} settings;
layout(location = 0) out vec4 out_color;

void main() {
  const ivec2 texel = ivec2(gl_FragCoord.xy) + ivec2(settings.margin_x, settings.margin_y);
  const vec3 xyz = texelFetch(scene, texel, 0).rgb;
  vec3 rgb = vec3(dot(settings.xyz_to_rgb[0].xyz, xyz), dot(settings.xyz_to_rgb[1].xyz, xyz),
                  dot(settings.xyz_to_rgb[2].xyz, xyz));
  // The exposure term is exposure squared times 100, the gain from traced ghost energy to image
  // values. The scene already holds that energy times 100 (see the ghost draw), so at exposure
  // 1 the scene's values are the image's.
  rgb *= settings.exposure * 0.01;
  if (settings.highlight_limit_enabled == 1u) {
    // Scale the whole colour so its largest channel stays within the limit, keeping its hue.
    const float peak = max(rgb.r, max(rgb.g, rgb.b));
    const float limit = max(settings.clamping, 0.0);
    if (peak > limit) rgb *= limit / peak;
  }
  out_color = vec4(rgb, 1.0);
}
#endif
