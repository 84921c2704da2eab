#pragma once
// Where a USD light falls: camera space, the flare lens's millimetres, and the plate through
// the USD camera, its filmback fit and the plate's lens distortion.

#include <array>
#include <expected>
#include <string>

namespace zelvik::ofx_plugin {

// The image plate positions refer to.
struct ProjectionFrame {
  double width = 0.0;  // pixels
  double height = 0.0;
  double pixel_aspect = 1.0;
};

enum class FilmbackFit { Horizontal, Vertical, Expand, Crop, AsAuthored };
enum class DistortionModel { None, NukeXClassicSpherical, NukeXClassicAnamorphic };
enum class DistortionNormalization { Maximum, Width, Height, Diagonal };

std::expected<FilmbackFit, std::string> filmback_fit_from_choice(int index);
std::expected<DistortionModel, std::string> distortion_model_from_choice(int index);
std::expected<DistortionNormalization, std::string> distortion_normalization_from_choice(int index);

struct LensDistortion {
  DistortionModel model = DistortionModel::None;
  double k1 = 0.0;  // first and second symmetric denominator coefficients
  double k2 = 0.0;
  double cx = 0.0;  // distortion centre offset, normalisation units, +y up
  double cy = 0.0;
  DistortionNormalization normalization = DistortionNormalization::Maximum;
  double squeeze = 1.0;  // anamorphic only
  double ax = 0.0;       // anamorphic asymmetric terms
  double ay = 0.0;
};

struct ProjectionSetup {
  ProjectionFrame frame;
  FilmbackFit fit = FilmbackFit::Horizontal;
  LensDistortion distortion;
  bool place_on_plate = false;  // "Camera projection": lights move to their plate position
};

// The USD camera's lens values; one shared unit, only ratios matter.
struct CameraLens {
  double focal_length = 0.0;
  double horizontal_aperture = 0.0;
  double vertical_aperture = 0.0;
  double horizontal_offset = 0.0;
  double vertical_offset = 0.0;
};

using Vec3d = std::array<double, 3>;
using Matrix4d = std::array<double, 16>;  // row-major, points as column vectors

std::expected<void, std::string> check_projection_frame(const ProjectionFrame& frame);

// Width, height (pixel aspect applied) and the normalisation unit R.
struct DistortionReference {
  double width = 0.0;
  double height = 0.0;
  double unit = 0.0;
};
// Runs the image test and the coefficient tests too.
std::expected<DistortionReference, std::string> distortion_reference(
    const LensDistortion& distortion, const ProjectionFrame& frame);

// Undistorted point and Jacobian of the anamorphic model at a normalised distorted point.
struct DistortSample {
  std::array<double, 2> undistorted{};
  std::array<double, 4> jacobian{};  // J00, J01, J10, J11
  bool valid = false;
};
DistortSample nukex_classic_distort(const LensDistortion& distortion, double x, double y);

// The distorted plate position whose undistorted image is (u, v).
std::expected<std::array<double, 2>, std::string> nukex_classic_inverse_spherical(
    const LensDistortion& distortion, double u, double v, const ProjectionFrame& frame);
std::expected<std::array<double, 2>, std::string> nukex_classic_inverse_anamorphic(
    const LensDistortion& distortion, double u, double v, const ProjectionFrame& frame);

// Forward model on plate positions (distorted to undistorted), for checks and tools.
std::expected<std::array<double, 2>, std::string> nukex_classic_undistort_plate(
    const LensDistortion& distortion, double u, double v, const ProjectionFrame& frame);

// Apertures (w, h) fitted to the image aspect.
std::array<double, 2> fit_filmback(FilmbackFit fit, double aperture_w, double aperture_h,
                                   double image_aspect);

// The inverse of `camera` (an affine, invertible 4 x 4); none when singular or not finite.
std::expected<Matrix4d, std::string> invert_affine(const Matrix4d& m);
bool is_affine(const Matrix4d& m);
bool all_finite(const Matrix4d& m);

// The world point (metres) in the camera's frame; none when not finite or not affine.
std::expected<Vec3d, std::string> camera_space_point(const Matrix4d& inverse_camera,
                                                     const Vec3d& world);

// Millimetres for the flare lens, the depth limited to 10 m along the same direction.
std::array<float, 3> light_position_mm(const Vec3d& camera_point);

// The plate position (0..1, y up) of a camera-space point: pinhole, filmback fit, then the
// inverse lens distortion.
std::expected<std::array<float, 2>, std::string> invert_lens_distortion(
    const ProjectionSetup& setup, const CameraLens& lens, const Vec3d& camera_point);

}  // namespace zelvik::ofx_plugin
