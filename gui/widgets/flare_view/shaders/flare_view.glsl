#version 460
// The flare view: the preview placed in the view by pan, zoom and the image frame, over the
// host's plate, in the viewing colour space with the display gamma; or, when the OpenColorIO
// passes ran, their finished image as it is.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

layout(set = 0, binding = 0) uniform texture2D shown_image;
layout(set = 0, binding = 1) uniform sampler view_sampler;
layout(set = 0, binding = 2) uniform Ghost {
  vec2 pan;
  vec2 half_extent;
  vec2 image_center;
  vec2 image_half_size;
  vec2 viewport_size;
  vec2 pad0;
  vec4 background[3];
  float plate_shown;
  float blend_mode;
  float mix_factor;
  float pad1;
  float gamma;
  float target_is_srgb;
  float ocio_applied;
  float pad2;
  vec4 view_matrix[3];
} u;
layout(set = 0, binding = 3) uniform texture2D plate_image;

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

vec3 srgb_to_linear(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}

// Colours meant for the screen as they are; an sRGB target encodes on write, so undo that.
vec3 to_target(vec3 c) { return u.target_is_srgb > 0.5 ? srgb_to_linear(clamp(c, 0.0, 1.0)) : c; }

void main() {
  // The view point under this pixel, in view units with y up, then the image point.
  vec2 n = vec2(v_uv.x * 2.0 - 1.0, 1.0 - v_uv.y * 2.0);
  vec2 p = n * u.half_extent + u.pan;
  vec2 half_size = max(u.image_half_size, vec2(1.1920929e-7));
  vec2 i = (p - u.image_center) / (2.0 * half_size);
  vec2 t = vec2(0.5 + i.x, 0.5 - i.y);
  bool inside = all(greaterThanEqual(t, vec2(0.0))) && all(lessThanEqual(t, vec2(1.0)));

  if (!inside) {
    // A dark frame of two points around the image, then a checkerboard of 12-point squares.
    vec2 points_per_unit = u.viewport_size / (2.0 * max(u.half_extent, vec2(1.1920929e-7)));
    vec2 outside = max(abs(p - u.image_center) - half_size, vec2(0.0)) * points_per_unit;
    if (max(outside.x, outside.y) <= 2.0) {
      out_colour = vec4(to_target(u.background[0].rgb), 1.0);
      return;
    }
    // The checkerboard of 12-point squares says "no image here".
    vec2 cell = floor(v_uv * u.viewport_size / 12.0);
    float odd = mod(cell.x + cell.y, 2.0);
    out_colour = vec4(to_target(mix(u.background[1].rgb, u.background[2].rgb, odd)), 1.0);
    return;
  }

  vec4 shown = texture(sampler2D(shown_image, view_sampler), t);
  vec3 c;
  if (u.ocio_applied > 0.5) {
    c = shown.rgb;
  } else {
    vec3 flare = shown.rgb;
    vec3 plate = texture(sampler2D(plate_image, view_sampler), t).rgb;
    float f = clamp(u.mix_factor, 0.0, 1.0);
    if (u.plate_shown < 0.5 || u.blend_mode < 0.5) {
      c = flare;
    } else if (u.blend_mode < 1.5) {
      c = plate;
    } else if (u.blend_mode < 2.5) {
      c = plate * (1.0 - f) + flare * f;
    } else {
      c = plate + flare * f;
    }
    c = vec3(dot(u.view_matrix[0].xyz, c), dot(u.view_matrix[1].xyz, c), dot(u.view_matrix[2].xyz, c));
    if (u.gamma > 0.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u.gamma));
  }
  c = max(c, vec3(0.0));
  out_colour = vec4(to_target(c), 1.0);
}
#endif
