#pragma once
// The cosine of a coating's phase, computed the same way by the scalar and the vector tracers
// (film_cosine.inc), so that they agree bit for bit. Plain declarations only: vector kernel
// units include this.

namespace zelvik::core {

// Beyond this magnitude (and for NaN and infinities) the cosine is std::cos.
inline constexpr float kFilmCosineRange = 8192.0f;

float film_phase_cosine(float x);

}  // namespace zelvik::core
