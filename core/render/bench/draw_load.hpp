#pragma once
// What a Legacy ghost draw asks of the rasteriser: its triangles, how many of them are off
// screen or under a pixel, and the area they cover in the padded scene. For the benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/render/render_pipelines.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "core/sim/mesh/half_float.hpp"

namespace zelvik::bench {

struct DrawLoad {
  std::size_t triangles = 0;
  std::size_t tiny = 0;      // under one pixel of area on screen
  std::size_t huge = 0;      // reaching beyond ten target widths
  std::size_t outside = 0;   // wholly off screen
  double pixels = 0.0;       // summed on-screen area of all triangles, one instance
  double huge_pixels = 0.0;  // the part of it drawn by the far-reaching triangles
  double max_spread = 0.0;   // widest move of an on-screen vertex across its band, in pixels
};

using Point = std::pair<double, double>;

// Area of a triangle clipped to the rectangle [0, w] x [0, h].
inline double clipped_area(std::vector<Point> poly, double w, double h) {
  const auto clip = [&](auto inside, auto cross) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Point a = poly[i], b = poly[(i + 1) % poly.size()];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out.push_back(a);
      if (ia != ib) out.push_back(cross(a, b));
    }
    poly = std::move(out);
  };
  const auto at_x = [](double x) {
    return [x](Point a, Point b) {
      return Point{x, a.second + (b.second - a.second) * (x - a.first) / (b.first - a.first)};
    };
  };
  const auto at_y = [](double y) {
    return [y](Point a, Point b) {
      return Point{a.first + (b.first - a.first) * (y - a.second) / (b.second - a.second), y};
    };
  };
  clip([](Point p) { return p.first >= 0; }, at_x(0));
  clip([w](Point p) { return p.first <= w; }, at_x(w));
  clip([](Point p) { return p.second >= 0; }, at_y(0));
  clip([h](Point p) { return p.second <= h; }, at_y(h));
  double area = 0.0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Point a = poly[i], b = poly[(i + 1) % poly.size()];
    area += a.first * b.second - b.first * a.second;
  }
  return 0.5 * std::fabs(area);
}

// On-screen area of the triangles first .. first + count at the band's upper sample, in
// target pixels.
inline DrawLoad draw_load(const core::GhostMeshBatch& batch, const core::RenderPipelines& r,
                          std::size_t first, std::size_t count) {
  DrawLoad load;
  const double w = r.scene_target.width, h = r.scene_target.height;
  const double sx = w / double(r.sensor_width_mm), sy = h / double(r.sensor_height_mm);
  const auto place = [&](std::uint32_t p) {
    return Point{
        (core::half_to_float(std::uint16_t(p)) - r.sensor_offset_x_mm) * sx + 0.5 * w,
        (core::half_to_float(std::uint16_t(p >> 16)) - r.sensor_offset_y_mm) * sy + 0.5 * h};
  };
  const auto at = [&](std::uint32_t i) { return place(batch.vertices[i].position); };
  const auto spread = [&](std::uint32_t i) {
    const Point a = place(batch.vertices[i].position),
                b = place(batch.vertices[i].previous_position);
    return std::hypot(a.first - b.first, a.second - b.second);
  };
  for (std::size_t t = first; t + 2 < first + count; t += 3) {
    const Point a = at(batch.indices[t]), b = at(batch.indices[t + 1]),
                c = at(batch.indices[t + 2]);
    ++load.triangles;
    double reach = 0.0;
    for (const Point& p : {a, b, c})
      reach = std::max({reach, std::fabs(p.first - 0.5 * w), std::fabs(p.second - 0.5 * h)});
    const double area = clipped_area({a, b, c}, w, h);
    if (!std::isfinite(area)) continue;
    if (area == 0.0) {
      ++load.outside;
    } else {
      if (area < 1.0) ++load.tiny;
      for (std::size_t k = t; k < t + 3; ++k)
        load.max_spread = std::max(load.max_spread, spread(batch.indices[k]));
    }
    load.pixels += area;
    if (!(reach < 10.0 * w)) {
      ++load.huge;
      load.huge_pixels += area;
    }
  }
  return load;
}

}  // namespace zelvik::bench
