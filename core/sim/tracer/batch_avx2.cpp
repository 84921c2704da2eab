// The batch kernel on eight lanes of AVX2. Only this file is built for AVX2; it is called only
// when the processor reports it, and it shares no inline code with the rest of the program.

#include <immintrin.h>

#include "core/sim/optics/film_cosine.hpp"
#include "core/sim/tracer/batch_plan.hpp"

namespace zelvik::core {
namespace {

constexpr int W = 8;
using F = __m256;

inline F set1(float x) {
  return _mm256_set1_ps(x);
}
inline F zero() {
  return _mm256_setzero_ps();
}
inline F set1_mask() {
  return _mm256_castsi256_ps(_mm256_set1_epi32(-1));
}
inline F load(const float* p) {
  return _mm256_load_ps(p);
}
inline void store(float* p, F x) {
  _mm256_store_ps(p, x);
}
inline F add(F a, F b) {
  return _mm256_add_ps(a, b);
}
inline F sub(F a, F b) {
  return _mm256_sub_ps(a, b);
}
inline F mul(F a, F b) {
  return _mm256_mul_ps(a, b);
}
inline F div(F a, F b) {
  return _mm256_div_ps(a, b);
}
inline F vsqrt(F a) {
  return _mm256_sqrt_ps(a);
}
inline F sign_bits() {
  return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
}
inline F neg(F a) {
  return _mm256_xor_ps(a, sign_bits());
}
inline F vabs(F a) {
  return _mm256_andnot_ps(sign_bits(), a);
}
inline F vcopysign(F x, F s) {
  return _mm256_or_ps(_mm256_andnot_ps(sign_bits(), x), _mm256_and_ps(sign_bits(), s));
}
inline F vmax0(F a) {
  return _mm256_max_ps(a, _mm256_setzero_ps());
}
inline F lt(F a, F b) {
  return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
}
inline F le(F a, F b) {
  return _mm256_cmp_ps(a, b, _CMP_LE_OQ);
}
inline F gt(F a, F b) {
  return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
}
inline F ge(F a, F b) {
  return _mm256_cmp_ps(a, b, _CMP_GE_OQ);
}
inline F eq(F a, F b) {
  return _mm256_cmp_ps(a, b, _CMP_EQ_OQ);
}
inline F and_(F a, F b) {
  return _mm256_and_ps(a, b);
}
inline F or_(F a, F b) {
  return _mm256_or_ps(a, b);
}
inline F andnot(F a, F b) {
  return _mm256_andnot_ps(b, a);
}
inline F select(F m, F a, F b) {
  return _mm256_blendv_ps(b, a, m);
}
inline unsigned bits(F m) {
  return static_cast<unsigned>(_mm256_movemask_ps(m));
}

// For each 8-lane mask, the lanes it keeps in order, then the rest: a permutation that packs
// the kept lanes to the front.
struct PackingTable {
  alignas(32) int order[256][8];
  constexpr PackingTable() : order{} {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int lane = 0; lane < 8; ++lane) {
        if ((m >> lane) & 1) order[m][k++] = lane;
      }
      for (int lane = 0; lane < 8; ++lane) {
        if (!((m >> lane) & 1)) order[m][k++] = lane;
      }
    }
  }
};
constexpr PackingTable kPacking;

struct Packing {
  __m256i order;
};
inline Packing packing(unsigned mask) {
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(kPacking.order[mask]))};
}
// Writes all eight lanes: the kept ones first, the rest after them as filler.
inline void store_packed(float* dst, F v, Packing p) {
  _mm256_storeu_ps(dst, _mm256_permutevar8x32_ps(v, p.order));
}

using I = __m256i;
inline I iset1(int x) {
  return _mm256_set1_epi32(x);
}
inline I to_int(F x) {
  return _mm256_cvttps_epi32(x);
}
inline F to_float(I x) {
  return _mm256_cvtepi32_ps(x);
}
inline I iadd(I a, I b) {
  return _mm256_add_epi32(a, b);
}
inline I iand(I a, I b) {
  return _mm256_and_si256(a, b);
}
inline F ieq(I a, I b) {
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b));
}

#include "core/sim/optics/film_cosine.inc"
#include "core/sim/tracer/batch_kernel.inc"

}  // namespace

void trace_batch_avx2(const BatchPlan& plan, const BatchIo& io) {
  trace_kernel(plan, io);
}

}  // namespace zelvik::core
