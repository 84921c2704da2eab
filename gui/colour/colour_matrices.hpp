#pragma once
// The viewer's colour-space matrices: linear RGB of each working space to CIE XYZ (D65), and the
// matrix that takes the document's working space into the viewing space.

#include <array>

#include "core/model/render_settings.hpp"

namespace zelvik::gui::colour {

using Matrix3 = std::array<std::array<float, 3>, 3>;

// Normalised primary matrix of the space (ACEScg adapted from the ACES white to D65 by Bradford).
const Matrix3& rgb_to_xyz(core::WorkingColorSpace space);
// Its inverse.
const Matrix3& xyz_to_rgb(core::WorkingColorSpace space);

// XYZ_to_RGB[viewing] x RGB_to_XYZ[working]; exactly the identity for equal spaces.
Matrix3 view_color_matrix(core::WorkingColorSpace working, core::WorkingColorSpace viewing);

}  // namespace zelvik::gui::colour
