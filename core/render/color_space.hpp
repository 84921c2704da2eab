#pragma once
// Linear working colour spaces: the matrices between CIE XYZ and each space's RGB, and the
// per-colour tint matrix applied to ghost light while it is still XYZ.

#include <array>

#include "core/model/render_settings.hpp"
#include "core/render/uniforms.hpp"

namespace zelvik::core {

using Matrix3 = std::array<std::array<float, 3>, 3>;

// RGB to XYZ of the space's primaries and white, white at Y = 1.
const Matrix3& rgb_to_xyz_matrix(WorkingColorSpace space);
// Its inverse, XYZ to RGB.
const Matrix3& xyz_to_rgb_matrix(WorkingColorSpace space);

// The matrix rows padded to four floats, as the shaders read them.
ColorRows color_rows(const Matrix3& m);

// Q * diag(c) * M: maps an XYZ colour to the XYZ colour whose working RGB is scaled by c.
ColorRows working_space_color_transform(std::array<float, 3> c, WorkingColorSpace space);

// Row-major 3 x 3 matrix taking linear RGB of `source` to linear RGB of `destination`
// (R' = m0 R + m1 G + m2 B, ...), through XYZ with ACEScg adapted from the ACES white to D65
// (Bradford), so that white stays white. The exact identity when both spaces are equal.
std::array<float, 9> working_space_color_transform(WorkingColorSpace source,
                                                   WorkingColorSpace destination);

}  // namespace zelvik::core
