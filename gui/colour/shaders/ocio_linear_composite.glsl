#version 460
// The flare over the plate, converted into the viewing colour space: the first of the flare
// view's two passes.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec2 uv;

const vec2 positions[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
const vec2 coordinates[3] = vec2[3](vec2(0.0, 1.0), vec2(2.0, 1.0), vec2(0.0, -1.0));

void main() {
  gl_Position = vec4(positions[gl_VertexIndex], 0.0, 1.0);
  uv = coordinates[gl_VertexIndex];
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D flare_texture;
layout(set = 0, binding = 1) uniform texture2D plate_texture;
layout(set = 0, binding = 2) uniform sampler source_sampler;
layout(set = 0, binding = 3) uniform Composite {
  vec4 settings;  // x: plate shown above 0.5; y: mode; z: mix factor
  vec4 view_color_transform[3];
} composite;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

void main() {
  vec3 flare = texture(sampler2D(flare_texture, source_sampler), uv).rgb;
  vec3 plate = texture(sampler2D(plate_texture, source_sampler), uv).rgb;
  bool plate_shown = composite.settings.x > 0.5;
  float mode = composite.settings.y;
  float f = clamp(composite.settings.z, 0.0, 1.0);
  vec3 c;
  if (!plate_shown || mode < 0.5) {
    c = flare;
  } else if (mode < 1.5) {
    c = plate;
  } else if (mode < 2.5) {
    c = plate * (1.0 - f) + flare * f;
  } else {
    c = plate + flare * f;
  }
  colour = vec4(dot(composite.view_color_transform[0].xyz, c), dot(composite.view_color_transform[1].xyz, c),
                dot(composite.view_color_transform[2].xyz, c), 1.0);
}
#endif
