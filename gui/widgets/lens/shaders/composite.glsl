#version 460
// The lens view's three offscreen targets (scene, grid, rays) combined into the view.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

layout(set = 0, binding = 0) uniform texture2D scene_colour;
layout(set = 0, binding = 1) uniform texture2D grid_colour;
layout(set = 0, binding = 2) uniform texture2D ray_colour;
layout(set = 0, binding = 3) uniform sampler linear_sampler;
// x: how much grid shows through glass, y: glass opacity, z: ray lift over glass.
layout(set = 0, binding = 4) uniform Mix { vec4 weights; };

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec2 v_uv;
void main() {
  const vec2 corners[6] = vec2[](vec2(0, 1), vec2(1, 1), vec2(0, 0), vec2(0, 0), vec2(1, 1), vec2(1, 0));
  v_uv = corners[gl_VertexIndex];
  gl_Position = vec4(v_uv.x * 2.0 - 1.0, 1.0 - v_uv.y * 2.0, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_colour;
void main() {
  vec4 scene = texture(sampler2D(scene_colour, linear_sampler), v_uv);
  vec3 grid = texture(sampler2D(grid_colour, linear_sampler), v_uv).rgb;
  vec3 rays = texture(sampler2D(ray_colour, linear_sampler), v_uv).rgb;
  vec3 colour = mix(grid, scene.rgb, scene.a * weights.y) + grid * weights.x * scene.a * (1.0 - weights.y);
  colour += rays * (1.0 + weights.z * scene.a);
  out_colour = vec4(colour, 1.0);
}
#endif
