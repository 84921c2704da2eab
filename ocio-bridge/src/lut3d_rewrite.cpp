/*
 * Finds the lookup block of one 3-D table in shader text through its marker comment, checks that
 * the block has the expected shape, and swaps in a version without branches. Every check runs
 * before the single write to the text, which is what lets a false result promise unchanged text.
 * The helpers count_of and trimmed serve those checks. A successful call changes the length of the
 * text, so positions found earlier in it no longer hold.
 */
#include "lut3d_rewrite.hpp"

#include <array>
#include <cstddef>

namespace zelvik::ocio_bridge {
namespace {

// The search resumes after each match, so matches do not overlap. The sought text must not be
// empty, because the position would then never advance.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

std::string_view trimmed(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

}  // namespace

bool rewrite_tetrahedral_lookup(std::string& text, std::string_view texture_name,
                                std::string_view sampler_name, unsigned edge,
                                std::string_view pixel) {
  // A table needs at least two texels a side to have a cell to interpolate in.
  if (edge < 2) return false;
  const std::string marker = "// Add LUT 3D processing for " + std::string(texture_name);
  std::size_t at = text.find(marker);
  // The name must end there: "lut3d_1" is not the table "lut3d_10".
  while (at != std::string::npos && at + marker.size() < text.size() &&
         text[at + marker.size()] != '\n' && text[at + marker.size()] != '\r') {
    at = text.find(marker, at + 1);
  }
  if (at == std::string::npos) return false;
  const std::size_t open = text.find_first_not_of(" \t\r\n", at + marker.size());
  if (open == std::string::npos || text[open] != '{') return false;
  std::size_t close = open;
  // Counts braces from the opening one: in "{ a { b } }" the depth goes 1, 2, 1, 0 and the loop
  // stops on the last brace. Unbalanced text runs to text.size(), which the next test rejects.
  for (int depth = 0; close < text.size(); ++close) {
    if (text[close] == '{') ++depth;
    if (text[close] == '}' && --depth == 0) break;
  }
  if (close == text.size()) return false;
  const std::string_view block = std::string_view(text).substr(open, close + 1 - open);

  // The scale into table units stays as OpenColorIO wrote it.
  const std::size_t first_end = block.find(';');
  if (first_end == std::string_view::npos) return false;
  // The first statement, without the opening brace at index 0 and the semicolon. It is a view into
  // text and has to be copied into the replacement before text changes.
  const std::string_view scale = trimmed(block.substr(1, first_end - 1));
  const std::string scale_head = "vec3 coords = " + std::string(pixel) + ".rgb * vec3(";
  if (!scale.starts_with(scale_head) || !scale.ends_with(")")) return false;

  // The branches (five tests, six cases) with their reads, and how the corners are summed.
  const std::string p(pixel);
  const std::array<std::string, 7> shape = {
      "vec3 baseInd = floor(coords);",
      "vec3 frac = coords - baseInd;",
      "if (frac.r >= frac.g)",
      "if (frac.g >= frac.b)",
      "else if (frac.r >= frac.b)",
      "if (frac.g <= frac.b)",
      p + ".rgb = " + p + ".rgb + (f1 * v1) + (f4 * v4);",
  };
  for (const std::string& line : shape) {
    if (block.find(line) == std::string_view::npos) return false;
  }
  // Six branches with two reads each make 12, and the base and far corners add two more, hence 14.
  // Requiring the same count for the sampler name ties the reads to this table.
  if (count_of(block, std::string(sampler_name)) != 14 || count_of(block, "texture(") != 14 ||
      count_of(block, "if (") != 5) {
    return false;
  }

  const std::string s(sampler_name);
  // The highest texel index as a GLSL float literal: an edge of 33 gives "32.".
  const std::string top = std::to_string(edge - 1) + ".";
  // For frac (0.7, 0.2, 0.5), rg and rb hold and gb does not, so first is red and last is green.
  // The corners are then base, base + red, base + red + blue and base + all. With fmax 0.7, fmid
  // 0.5 and fmin 0.2 their weights are 0.3, 0.2, 0.3 and 0.2, which sum to 1.
  const std::string replacement =
      "{\n"
      "    " +
      std::string(scale) +
      ";\n"
      "    vec3 baseInd = floor(coords);\n"
      "    vec3 frac = coords - baseInd;\n"
      "    // The order of the fractions picks the tetrahedron: the base corner, one step along "
      "the\n"
      "    // largest, one step along all but the smallest, and the far corner.\n"
      "    bool rg = frac.r >= frac.g;\n"
      "    bool rb = frac.r >= frac.b;\n"
      "    bool gb = frac.g >= frac.b;\n"
      "    vec3 first = mix(mix(vec3(0., 0., 1.), vec3(0., 1., 0.), bvec3(gb)), vec3(1., 0., 0.), "
      "bvec3(rg && rb));\n"
      "    vec3 last = mix(mix(vec3(1., 0., 0.), vec3(0., 1., 0.), bvec3(rg)), vec3(0., 0., 1.), "
      "bvec3(gb && rb));\n"
      "    float fmax = max(max(frac.r, frac.g), frac.b);\n"
      "    float fmin = min(min(frac.r, frac.g), frac.b);\n"
      "    float fmid = max(min(frac.r, frac.g), min(max(frac.r, frac.g), frac.b));\n"
      "    // Blue runs fastest in the table; clamped corners read what clamp-to-edge would.\n"
      "    vec3 top = vec3(" +
      top +
      ");\n"
      "    vec3 v1 = texelFetch(" +
      s +
      ", ivec3(clamp(baseInd, vec3(0.), top).zyx), 0).rgb;\n"
      "    vec3 v2 = texelFetch(" +
      s +
      ", ivec3(clamp(baseInd + first, vec3(0.), top).zyx), 0).rgb;\n"
      "    vec3 v3 = texelFetch(" +
      s +
      ", ivec3(clamp(baseInd + vec3(1.) - last, vec3(0.), top).zyx), 0).rgb;\n"
      "    vec3 v4 = texelFetch(" +
      s +
      ", ivec3(clamp(baseInd + vec3(1.), vec3(0.), top).zyx), 0).rgb;\n"
      "    " +
      p +
      ".rgb = (fmax - fmid) * v2 + (fmid - fmin) * v3;\n"
      "    " +
      p + ".rgb = " + p +
      ".rgb + (1. - fmax) * v1 + fmin * v4;\n"
      "  }";
  text.replace(open, close + 1 - open, replacement);
  return true;
}

}  // namespace zelvik::ocio_bridge
