// What the mesh and splat draws share: their bindings and the iris' transmission.
#ifdef ZELVIK_ACCUMULATION
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
#endif
layout(set = 0, binding = 0, std140) uniform DrawParams {
  layout(offset = 0) vec2 offset_mm;
  layout(offset = 8) vec2 half_extent_mm;
  layout(offset = 16) uint interpolation_steps;
  layout(offset = 20) uint triangle_capacity;
  layout(offset = 24) uint splat_capacity;
  // Whether the small records are drawn by accumulate_small.glsl (non-zero: the mesh draw then
  // draws the large triangles it listed, and the splat draw nothing; bit 2: the large triangles
  // that sample the iris image or the barrel texture are listed apart, for the build that has them).
  layout(offset = 28) uint accumulate_small;
  layout(offset = 32) vec2 target_size;  // the scene's pixels
  // The scale of the reduced target that the large smooth triangles are drawn into (1: none).
  layout(offset = 40) uint reduced_factor;
  layout(offset = 44) uint listed_capacity;  // the entries each list of large triangles holds
  // The largest triangle, in pixels across its box, that accumulate_small.glsl draws itself.
  layout(offset = 48) float compute_side;
  // Where a mesh draw adds its light when the accumulation is on: 0 the scene's pixels, 1 the
  // reduced target's part.
  layout(offset = 52) uint canvas;
  // Where the accumulation lies (its device address: the buffer outgrows what a binding takes).
  layout(offset = 56) uvec2 accumulation_address;
  // The reduced target's pixels, and the scene's rows per reduced row.
  layout(offset = 64) uvec2 reduced_size;
  layout(offset = 72) float reduced_scale;
} draw;

// Read in vec4s, each record's data grouped by what a vertex needs: a software rasteriser gathers
// a storage-buffer load invocation by invocation, a vector at about the cost of one float.
layout(set = 0, binding = 1, std430) readonly buffer Page { vec4 page[]; };

#include "../../shaders/ghost_inputs.glsl"
#include "../../shaders/sensor_to_clip.glsl"

// The texture record's flags. The draws are also built for each set of bound textures
// (ZELVIK_TEXTURE_FLAGS): a software rasteriser runs both sides of a branch, so a texture that
// is not bound would otherwise still be sampled for every fragment.
#ifdef ZELVIK_TEXTURE_FLAGS
const uint TEXTURE_FLAGS = uint(ZELVIK_TEXTURE_FLAGS);
#else
#define TEXTURE_FLAGS textures.flags
#endif

const float PI = 3.14159265;
const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

// An image's luma at uv; vertex and compute shaders have no derivatives and read the first
// level (the images have only that one).
#if defined(ZELVIK_ENTRY_vs_main) || defined(ZELVIK_NO_DERIVATIVES)
#define sampled_luma(image, s, uv) dot(textureLod(sampler2D(image, s), uv, 0.0).rgb, LUMA)
#else
#define sampled_luma(image, s, uv) dot(texture(sampler2D(image, s), uv).rgb, LUMA)
#endif

// The iris image's transmission at a crossing p.
float iris_image_gain(vec2 p) {
  const float r = iris.opening_radius_mm;
  const vec2 uv = vec2(0.5 + 0.5 * p.x / r, 0.5 - 0.5 * p.y / r) * textures.iris_mapping.xy + textures.iris_mapping.zw;
  return sampled_luma(iris_texture, clamp_sampler, uv);
}

// The iris' transmission from the edge terms of the crossings and, when an iris image is bound,
// the image at the crossings themselves.
float iris_gain(vec2 edge_terms, vec4 crossings, uint count) {
  float gain = clamp(edge_terms.x, 0.0, 1.0) * clamp(edge_terms.y, 0.0, 1.0);
  if ((TEXTURE_FLAGS & 2u) != 0u && iris.present == 1u) {
    if (count > 0u) gain *= iris_image_gain(crossings.xy);
    if (count > 1u) gain *= iris_image_gain(crossings.zw);
  }
  return gain;
}

vec2 mapped(vec2 uv, vec4 mapping) { return uv * mapping.xy + mapping.zw; }

// Ghost energy is tiny next to the half-float scene's smallest normal value (6e-5), where
// additive blending would round most of it away; the scene holds it times 100, the nominal
// exposure gain that the post-process pass takes out again (as the ghost draw does).
const float SCENE_SCALE = 100.0;
// The selected ghost stands out at this many times its light.
const float SELECTED_GAIN = 4.0;

// The light's scale in the scene, with the selected ghost's highlight.
float record_gain(uint selected) { return SCENE_SCALE * (selected != 0u ? SELECTED_GAIN : 1.0); }

// A barrel edge distance in units of the ghost's fade towards the barrel's ends.
float barrel_fade_units(float distance, float fade) { return distance / max(fade, 1e-6); }

// The dirt map at the ray's aperture coordinates on the first surface; for rays that met a
// barrel (edge distance not negative), its texture blended in by the ghost's texture strength
// and the fade towards the barrel's ends (the edge distance in fade units).
float surface_gain(vec2 aperture, vec2 barrel_uv, float barrel_edge, float strength) {
  float gain = 1.0;
  if ((TEXTURE_FLAGS & 1u) != 0u) {
    gain *= sampled_luma(dirt_map, clamp_sampler, mapped(vec2(aperture.x, 1.0 - aperture.y), textures.dirt_map_mapping));
  }
  if (barrel_edge >= 0.0) {
    if ((TEXTURE_FLAGS & 4u) != 0u) {
      const float texel = sampled_luma(barrel_texture, repeat_sampler, mapped(barrel_uv, textures.barrel_mapping));
      gain *= mix(1.0, texel, clamp(strength, 0.0, 1.0));
    }
    gain *= smoothstep(0.0, 1.0, barrel_edge);
  }
  return gain;
}

// A splat's light at step t of its interval, from its light at the interval's two ends and its
// triangle's signed area in pixels there and between ((1 - t)² x + t (1 - t) y + t² z): the light
// per sensor area of its triangle, as a triangle record has, interpolated between the ends and
// spread over the triangle's area at the step, so that where the triangle shrinks on the way (the
// ghost folds through a focus between the two wavelengths) the splats that all converge there
// bring no more light than the shrunken triangles would. A triangle that is degenerate at one end
// has no meaningful light per area there: neither end's share brings more than MAX_SPLAT_GAIN
// times its own light. Each end's share is its colour times a gain, so a channel that is negative
// (violet light in the working space) stays as negative as its colour and no more.
const float MAX_SPLAT_GAIN = 2.0;

vec3 splat_light(vec3 c0, vec3 c1, vec4 area, float t) {
  const float a0 = abs(area.x), a1 = abs(area.z);
  if (!(a0 > 0.0 && a1 > 0.0)) return mix(c0, c1, t);
  const float between = abs((1.0 - t) * (1.0 - t) * area.x + t * (1.0 - t) * area.y + t * t * area.z);
  return (1.0 - t) * min(between / a0, MAX_SPLAT_GAIN) * c0 + t * min(between / a1, MAX_SPLAT_GAIN) * c1;
}

#ifdef ZELVIK_ENTRY_vs_main
// Each record is drawn once per interpolation step it asked for, up to the frame's steps: step
// i of n sits at fraction (i + 0.5) / n of its wavelength interval and carries 1/n of its light,
// so the light and its weighted centre are the same for every n. The steps beyond n land
// outside the clip volume and are dropped before any fragment.
bool interpolation_t(uint record_steps, uint step, out float t, out float n) {
  const uint steps = min(max(record_steps, 1u), max(draw.interpolation_steps, 1u));
  n = float(steps);
  t = (float(step) + 0.5) / n;
  return step < steps;
}

// The record, interpolation step and corner that gl_VertexIndex names, for records of
// `corners` vertices each: a record's steps are drawn one after another while its data is in
// the cache (one instance per step read the whole page from memory once per step).
struct DrawVertex {
  uint record;
  uint step;
  uint corner;
};

DrawVertex draw_vertex(uint corners) {
  const uint steps = max(draw.interpolation_steps, 1u);
  const uint v = uint(gl_VertexIndex);
  return DrawVertex(v / (corners * steps), v / corners % steps, v % corners);
}

const vec4 CULLED = vec4(-2.0, -2.0, 0.0, 1.0);
#endif

#ifdef ZELVIK_ACCUMULATION
// Per pixel of the scene, row by row, four words: for each channel the low 32 bits of its light
// in units of 2^-22, then the three channels' high parts (in units of 2^10) in 10, 10 and 12 bits
// of one word, two's complement all through. Integer sums do not depend on the order in which the
// driver's threads add their fragments, so a frame repeats bit for bit. A pixel keeps its light
// to 2^-22 (a ten-thousandth of the smallest step of a half-float frame, whose light the scene
// holds times a hundred) within +-2^19 in red and green and +-2^21 in blue; the pixels of the
// reduced target follow in the same form. 16 bytes a pixel, reached through the buffer's address,
// so that no binding's size limit bounds the frame.
layout(buffer_reference, std430, buffer_reference_align = 16) buffer Accumulation { uint light[]; };

const uint PIXEL_WORDS = 4u;
const float LIGHT_UNITS = 4194304.0;        // 2^22
const float WORD_UNITS = 4294967296.0;      // 2^32
const float LARGEST_LIGHT = 65536.0;        // a fragment's most: far above what a scene pixel holds

uvec2 target_pixels() { return uvec2(draw.target_size); }

// The reduced target's pixels, as the host sizes it.
uvec2 reduced_pixels() { return draw.reduced_size; }

// Where light is added: the scene's pixels from the accumulation's first word, then those of the
// reduced target, which the resolve samples between its pixels as a texture's sampler would.
struct Canvas {
  uint first_word;
  ivec2 size;
};

Canvas scene_canvas() { return Canvas(0u, ivec2(target_pixels())); }
Canvas reduced_canvas() {
  const uvec2 scene = target_pixels();
  return Canvas(scene.x * scene.y * PIXEL_WORDS, ivec2(reduced_pixels()));
}

// Adds one channel's light to its low word; returns what goes to its high part: the light's own
// high part and the low word's carry. Nothing for a NaN or an infinity.
uint add_low(uint word, float value) {
  const float units = round((abs(value) <= LARGEST_LIGHT ? abs(value) : 0.0) * LIGHT_UNITS);
  const float whole = floor(units / WORD_UNITS);
  const uint rest = uint(units - whole * WORD_UNITS);  // exact: below 2^32 and on the float grid
  // The light's two's complement: a negative one borrows from its high part.
  const bool negative = value < 0.0 && units != 0.0;
  const uint low = negative ? 0u - rest : rest;
  uint high = negative ? uint(-int(whole) - (rest != 0u ? 1 : 0)) : uint(whole);
  if (low != 0u) {
    const uint before = atomicAdd(Accumulation(draw.accumulation_address).light[word], low);
    if (before + low < before) high += 1u;
  }
  return high;
}

void add_pixel(Canvas canvas, uint x, uint y, vec3 value) {
  // Nothing bounds an access through an address: a pixel off the canvas is dropped here.
  if (x >= uint(canvas.size.x) || y >= uint(canvas.size.y)) return;
  const uint word = canvas.first_word + (y * uint(canvas.size.x) + x) * PIXEL_WORDS;
  // Most light is small: the high word takes an atomic only on a carry or a borrow.
  const uint high = add_low(word, value.x) + (add_low(word + 1u, value.y) << 10u) + (add_low(word + 2u, value.z) << 20u);
  if (high != 0u) atomicAdd(Accumulation(draw.accumulation_address).light[word + 3u], high);
}
#endif
