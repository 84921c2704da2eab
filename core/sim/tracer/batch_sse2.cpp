// The batch kernel on four lanes of SSE2, which every x86-64 processor has.

#include <emmintrin.h>

#include "core/sim/optics/film_cosine.hpp"
#include "core/sim/tracer/batch_plan.hpp"

namespace zelvik::core {
namespace {

constexpr int W = 4;
using F = __m128;

inline F set1(float x) {
  return _mm_set1_ps(x);
}
inline F zero() {
  return _mm_setzero_ps();
}
inline F set1_mask() {
  return _mm_castsi128_ps(_mm_set1_epi32(-1));
}
// Uses the aligned load, so p must sit on a 16-byte boundary; a misaligned address faults. The
// same holds for store below.
inline F load(const float* p) {
  return _mm_load_ps(p);
}
inline void store(float* p, F x) {
  _mm_store_ps(p, x);
}
inline F add(F a, F b) {
  return _mm_add_ps(a, b);
}
inline F sub(F a, F b) {
  return _mm_sub_ps(a, b);
}
inline F mul(F a, F b) {
  return _mm_mul_ps(a, b);
}
inline F div(F a, F b) {
  return _mm_div_ps(a, b);
}
inline F vsqrt(F a) {
  return _mm_sqrt_ps(a);
}
inline F sign_bits() {
  return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
}
inline F neg(F a) {
  return _mm_xor_ps(a, sign_bits());
}
inline F vabs(F a) {
  return _mm_andnot_ps(sign_bits(), a);
}
inline F vcopysign(F x, F s) {
  return _mm_or_ps(_mm_andnot_ps(sign_bits(), x), _mm_and_ps(sign_bits(), s));
}
// For a NaN lane the instruction returns its second operand, so with zero in that place NaN comes
// out as 0; swapping the operands would let NaN through.
inline F vmax0(F a) {
  return _mm_max_ps(a, _mm_setzero_ps());
}
inline F lt(F a, F b) {
  return _mm_cmplt_ps(a, b);
}
inline F le(F a, F b) {
  return _mm_cmple_ps(a, b);
}
inline F gt(F a, F b) {
  return _mm_cmpgt_ps(a, b);
}
inline F ge(F a, F b) {
  return _mm_cmpge_ps(a, b);
}
inline F eq(F a, F b) {
  return _mm_cmpeq_ps(a, b);
}
inline F and_(F a, F b) {
  return _mm_and_ps(a, b);
}
inline F or_(F a, F b) {
  return _mm_or_ps(a, b);
}
// Gives a with the bits of b cleared. The intrinsic inverts its first operand, hence the swapped
// arguments.
inline F andnot(F a, F b) {
  return _mm_andnot_ps(b, a);
}
// Blends bit by bit, so each lane of m must be all ones or all zeros, as the comparisons above
// produce; a lane with only its sign bit set would mix a and b.
inline F select(F m, F a, F b) {
  return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
}
inline unsigned bits(F m) {
  return static_cast<unsigned>(_mm_movemask_ps(m));
}

// Packing the lanes of a mask to the front, lane by lane (SSE2 has no variable permute).
struct Packing {
  unsigned mask;
};
inline Packing packing(unsigned mask) {
  return {mask};
}
// Writes just the kept lanes and leaves the rest of dst untouched. With mask 0b1010, lanes 1 and 3
// go to dst[0] and dst[1]. dst needs no alignment, since the aligned store goes to the local
// buffer.
inline void store_packed(float* dst, F v, Packing p) {
  alignas(16) float lanes[W];
  _mm_store_ps(lanes, v);
  int k = 0;
  for (int lane = 0; lane < W; ++lane) {
    if ((p.mask >> lane) & 1u) dst[k++] = lanes[lane];
  }
}

using I = __m128i;
inline I iset1(int x) {
  return _mm_set1_epi32(x);
}
// Truncates toward zero; NaN and values outside the int range become 0x80000000.
inline I to_int(F x) {
  return _mm_cvttps_epi32(x);
}
inline F to_float(I x) {
  return _mm_cvtepi32_ps(x);
}
inline I iadd(I a, I b) {
  return _mm_add_epi32(a, b);
}
inline I iand(I a, I b) {
  return _mm_and_si128(a, b);
}
inline F ieq(I a, I b) {
  return _mm_castsi128_ps(_mm_cmpeq_epi32(a, b));
}

#include "core/sim/optics/film_cosine.inc"
#include "core/sim/tracer/batch_kernel.inc"

}  // namespace

void trace_batch_sse2(const BatchPlan& plan, const BatchIo& io) {
  trace_kernel(plan, io);
}

}  // namespace zelvik::core
