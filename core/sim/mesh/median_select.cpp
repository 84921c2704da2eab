#include "core/sim/mesh/median_select.hpp"

#include <cmath>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/sim/fatal.hpp"
#include "core/util/log.hpp"

namespace zelvik::core {

namespace {

int compare(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) {
    log_error("zelvik_core::util", "not comparable");
    return 0;
  }
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

float median_select(std::span<float> values) {
  if (values.empty()) fatal("Invariant violation: median of an empty list");
  const std::size_t half = values.size() / 2;
  const std::size_t k = half >= 1 ? half - 1 : 0;
  std::size_t lo = 0;
  std::size_t hi = values.size();
  // Three-way partitions: the part equal to the pivot always holds the pivot itself, so every
  // round shrinks the range even when comparisons are not a strict order.
  while (hi - lo > 1) {
    const float pivot = values[lo + (hi - lo) / 2];
    std::size_t lt = lo, i = lo, gt = hi;
    while (i < gt) {
      const int c = compare(values[i], pivot);
      if (c < 0) {
        std::swap(values[lt++], values[i++]);
      } else if (c > 0) {
        std::swap(values[i], values[--gt]);
      } else {
        ++i;
      }
    }
    if (k < lt) {
      hi = lt;
    } else if (k >= gt) {
      lo = gt;
    } else {
      return values[k];
    }
  }
  return values[lo];
}

}  // namespace zelvik::core
