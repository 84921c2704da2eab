/*
 * Holds the defaults, ranges, choices and help text of the plug-in's parameters and builds from
 * them one ordered plan of groups and parameters. Two tables and light_definitions feed
 * build_plan, which definition_plan runs on first use. definition_of then indexes the finished
 * plan by id, so clamp_to_declared_range works from the same ranges the plan carries. A value
 * outside its range is replaced in place, and log_clamped warns about it without repeating itself
 * for an unchanged value. The plan, the index and the record of logged values are shared by the
 * whole process.
 */
#include "ofx-plugin/plugins/zelvik/param_definitions.hpp"

#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "platform/ofx/ofx_param.h"

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace zelvik::ofx_plugin {

namespace {

using G = ParamGroupId;

// A choice is stored as an index into its list, so the order is part of the meaning:
// manual_light_source in the overlay takes 0 for Manual 2D. A new entry belongs at the end, since
// one inserted earlier would shift the indexes already stored.
constexpr std::array<std::string_view, 3> kLightSourceOptions{"Manual 2D", "Pixel driven",
                                                              "USD scene"};
// light_units_are_pixels in the overlay tests for index 1. With the default 0 a cursor value is a
// fraction of the project size.
constexpr std::array<std::string_view, 2> kScreenPositionUnitsOptions{"Normalized", "Pixels"};
// UsdProjection defaults to 1, so Camera projection is the initial choice although it stands
// second.
constexpr std::array<std::string_view, 2> kUsdProjectionOptions{
    "3D Lens Projection (FOV must match or adjust sensor size)", "Camera projection"};
// UsdGeometricOcclusion defaults to 0, so a new instance starts with it off.
constexpr std::array<std::string_view, 3> kUsdGeometricOcclusionOptions{"Off", "Hard", "Smooth"};
constexpr std::array<std::string_view, 2> kUsdUntaggedOccludersOptions{"Ignore",
                                                                       "Use as occluders"};
constexpr std::array<std::string_view, 5> kUsdFilmbackFitOptions{"Horizontal", "Vertical", "Expand",
                                                                 "Crop", "As authored"};
constexpr std::array<std::string_view, 3> kUsdDistortionModelOptions{
    "None", "NukeX Classic (spherical)", "NukeX Classic (anamorphic)"};
constexpr std::array<std::string_view, 4> kUsdDistortionNormalizationOptions{
    "Maximum (NukeX default)", "Width", "Height", "Diagonal"};
constexpr std::array<std::string_view, 2> kUsdTimeModeOptions{"Direct time code",
                                                              "Rate and origins"};
// Entries 1 to 4 match kOutputColorSpaceOptions index for index and only entry 0 differs, so a
// space added to one list needs the same place in the other if an index is to keep one meaning.
// The default here is 2, Linear Rec.709, while OutputColorSpace starts at 0.
constexpr std::array<std::string_view, 5> kUsdSourceColorSpaceOptions{
    "USD metadata", "ACEScg", "Linear Rec.709", "Linear Rec.2020", "Linear P3-D65"};
constexpr std::array<std::string_view, 5> kOutputColorSpaceOptions{
    "Match Lens Working Space", "ACEScg", "Linear Rec.709", "Linear Rec.2020", "Linear P3-D65"};
// RenderQuality defaults to 1, which is Medium.
constexpr std::array<std::string_view, 3> kRenderQualityOptions{"Low", "Medium", "High"};
constexpr std::array<std::string_view, 3> kRenderEngineOptions{"Use Preset", "Standard", "Legacy"};
// The list reads across the rows: index 0 is Separation, 1 Curvature Radius, 2 Semi Aperture
// Radius and 3 Refractive Index.
constexpr std::array<std::string_view, 6> kAnimationTargetOptions{
    "Separation",       "Curvature Radius", "Semi Aperture Radius",
    "Refractive Index", "Dispersion",       "Film Thickness"};

constexpr std::string_view kLightSourceHint =
    "Choose where flare sources come from. Manual 2D uses the Light controls; Pixel driven finds "
    "bright regions in the Drive input; USD scene uses lights and a Camera Prim from the selected "
    "USD file. Only the selected source is active.";
// Shared by the manual lights: light_definitions puts this same text on each light's
// LightUseOcclusion row.
constexpr std::string_view kLightUseOcclusionHint =
    "Fade this light using the average of red, green and blue in the Occlusion input at the "
    "light's position. Alpha is ignored. White keeps the light, black hides it, and grey fades "
    "it. A missing input or a lookup outside the image leaves brightness unchanged.";

// The editor buttons, the baked preset and the light source choice, all at the top level.
const ParamDefinition kTopLevelDefinitions[] = {
    {.id = ParamId::OpenEditor},
    {.id = ParamId::OpenEditorDirectly},
    {.id = ParamId::RefreshBakedLens},
    {.id = ParamId::BakedLensSystemJson, .default_value = std::string_view(""), .secret = true},
    {.id = ParamId::LightSource,
     .default_value = 0,
     .options = kLightSourceOptions,
     .animates = 0,
     .hint = kLightSourceHint},
};

// The grouped parameters, each group's members in definition order.
const ParamDefinition kGroupedDefinitions[] = {
    {.id = ParamId::UsdScenePath,
     .default_value = std::string_view(""),
     .animates = 0,
     .string_mode = kOfxParamStringIsFilePath,
     .hint = "USD file containing the lights and camera, for example testscene.usdc. A file is "
             "required in USD scene mode; an empty path cannot render. After changing the file on "
             "disk, click Reload USD. This file does not replace the flare lens selected in the "
             "editor."},
    {.id = ParamId::UsdRootPrim,
     .default_value = std::string_view("/"),
     .animates = 0,
     .hint = "Limit which USD lights are imported. Empty or / includes all supported lights in the "
             "scene. An absolute prim path such as /World/Lights or /root/Light includes only that "
             "prim and its children. This is a scene path, not a disk folder, and does not "
             "restrict Camera Prim. A subtree with no supported lights produces no USD zelvik."},
    {.id = ParamId::UsdCameraPath,
     .default_value = std::string_view(""),
     .animates = 0,
     .hint = "Absolute path of a Camera prim inside the selected USD file, for example "
             "/root/Camera/Camera. Include the leading / and every parent name. An empty path does "
             "not choose a camera automatically; USD rendering requires a valid perspective "
             "Camera. Independent of Lights Root. Animated camera transforms and lens values are "
             "sampled at the mapped USD time."},
    {.id = ParamId::UsdProjection,
     .default_value = 1,
     .options = kUsdProjectionOptions,
     .animates = 0,
     .hint =
         "3D Lens Projection uses the flare lens to position lights; its field of view must match "
         "the plate camera, so adjust Sensor Scale Multiplier if needed. Camera projection uses "
         "the USD camera's focal length and sensor dimensions to position lights on the image, "
         "then applies optional plate distortion. Both modes use the selected flare lens for flare "
         "appearance. With Use Occlusion Texture enabled, both modes use the USD camera, Filmback "
         "Fit and distortion to find each light in the occlusion image. In 3D Lens Projection "
         "these settings affect the occlusion lookup only; the flare keeps its 3D lens placement."},
    {.id = ParamId::UsdUseOcclusion,
     .default_value = 0,
     .animates = 0,
     .hint = "Fade each USD light using the Occlusion input at its position in the plate. The USD "
             "camera places the lookup on the image; Filmback Fit and optional NukeX Classic "
             "distortion help it match your plate. This also works with 3D Lens Projection: only "
             "the visibility lookup uses the camera and distortion, while the flare keeps its 3D "
             "lens placement. The average of red, green and blue sets visibility; alpha is "
             "ignored. White keeps the light, black hides it, and grey fades it. A missing input "
             "or a lookup outside the image leaves brightness unchanged."},
    {.id = ParamId::UsdClampOcclusion,
     .default_value = 1,
     .animates = 0,
     .hint =
         "Limit the occlusion brightness multiplier to 1 so bright values in the map cannot boost "
         "the flare. Enabled by default: 0 hides the light, 0.5 halves it, and 1 or 100 keeps its "
         "original brightness. Disable to allow values above 1 to brighten the light. Negative "
         "values always hide the light. Only used when Use Occlusion Texture is enabled."},
    {.id = ParamId::UsdGeometricOcclusion,
     .default_value = 0,
     .options = kUsdGeometricOcclusionOptions,
     .animates = 0,
     .hint = "Fade USD lights against raw meshes tagged with custom bool zelvik:occluder = true. "
             "Tags inherit from parent groups; false on a child disables it. Hard tests one "
             "camera-to-light segment. Smooth samples a camera-facing disk with radius from "
             "zelvik:light_radius in stage units; missing radius uses Default Light Radius; zero "
             "radius uses hard visibility. Geometry is sampled throughout the scene, independently "
             "of Lights Root. Visibility is evaluated before distortion and optical repositioning. "
             "Subdivision surfaces, materials and point instancers are not evaluated."},
    {.id = ParamId::UsdUntaggedOccluders,
     .default_value = 0,
     .options = kUsdUntaggedOccludersOptions,
     .animates = 0,
     .hint =
         "How geometric occlusion treats meshes without an inherited zelvik:occluder tag. Ignore "
         "(default) uses only tagged meshes. Use as occluders includes untagged meshes too. "
         "Explicit true or false tags override this policy; hidden meshes remain excluded."},
    {.id = ParamId::UsdOcclusionDefaultRadius,
     .default_value = 0.01,
     .min = 0.0,
     .max = 1e12,
     .display_min = 0.0,
     .display_max = 1.0,
     .hint = "Radius in USD stage units for lights without a defined zelvik:light_radius in Smooth "
             "mode. Default 0.01. An authored tag overrides this value, including zero for hard "
             "visibility. The Occlusion Radius Multiplier scales both the default and tagged "
             "radii. Can be animated."},
    {.id = ParamId::UsdOcclusionRadiusMultiplier,
     .default_value = 1.0,
     .min = 0.0,
     .max = 1e12,
     .display_min = 0.0,
     .display_max = 10.0,
     .hint = "Multiply tagged or default light radii for smooth geometric occlusion. Radius is in "
             "USD stage units and is independent of light transform scale. 1 preserves the "
             "authored radius; 0 uses hard visibility. Can be animated."},
    {.id = ParamId::UsdOcclusionSamples,
     .default_value = 128,
     .min = 1,
     .max = 4096,
     .display_min = 16,
     .display_max = 512,
     .animates = 0,
     .hint = "Number of deterministic disk samples for smooth geometric occlusion. More samples "
             "reduce visible brightness steps around occluder edges but take longer. Hard mode "
             "always uses one segment."},
    {.id = ParamId::UsdFilmbackFit,
     .default_value = 0,
     .options = kUsdFilmbackFitOptions,
     .animates = 0,
     .hint = "How the USD camera's sensor framing fits the output image when their aspect ratios "
             "differ. Horizontal (default) keeps the left/right field of view; Vertical keeps the "
             "top/bottom field of view. Expand keeps the whole camera view and adds room along one "
             "axis; Crop fills the output by trimming one axis. As authored uses both USD sensor "
             "dimensions without fitting. Match the framing used to render your plate. Used for "
             "Camera projection and for occlusion lookups in either projection mode. In 3D Lens "
             "Projection it changes where the matte is sampled, without moving the flare."},
    {.id = ParamId::UsdDistortionModel,
     .default_value = 0,
     .options = kUsdDistortionModelOptions,
     .animates = 0,
     .hint = "Match projected light positions to a lens-distorted plate using the plate's lens "
             "calibration. NukeX Classic spherical and anamorphic share radial coefficients, "
             "centre and normalization; anamorphic also uses squeeze and asymmetric distortion. "
             "Zero radial and asymmetric coefficients give no distortion. In Camera projection "
             "this adjusts light placement and the occlusion lookup together. In 3D Lens "
             "Projection with Use Occlusion Texture enabled, it adjusts only the lookup in the "
             "occlusion image. It does not warp the entire flare image."},
    {.id = ParamId::UsdDistortion1,
     .default_value = 0.0,
     .min = -1e6,
     .max = 1e6,
     .display_min = -1.0,
     .display_max = 1.0,
     .hint = "First symmetric denominator coefficient: distortionDenominator0 in Nuke "
             "LensDistortion, or Radial Distortion 1 in CameraTracker. 0 disables this term. "
             "Together with Denominator s 2, it moves light positions between the ideal camera and "
             "distorted plate. Match the calibration's centre and Normalisation; changing "
             "normalization changes the result. Can be animated."},
    {.id = ParamId::UsdDistortion2,
     .default_value = 0.0,
     .min = -1e6,
     .max = 1e6,
     .display_min = -1.0,
     .display_max = 1.0,
     .hint = "Second symmetric denominator coefficient: distortionDenominator1 in Nuke "
             "LensDistortion, or Radial Distortion 2 in CameraTracker. Has more influence farther "
             "from the distortion centre. 0 disables this term; zero radial and asymmetric "
             "coefficients leave positions unchanged. Use the plate calibration's value with the "
             "same centre and Normalisation. Can be animated."},
    {.id = ParamId::UsdDistortionCentre,
     .default_value = Vec2{0.0, 0.0},
     .hint = "Offset of the distortion centre from the image centre. 0,0 (default) means the image "
             "centre; positive X moves right and positive Y moves up. Values use Normalisation "
             "units, not pixels. For example, with Width normalization on a 1920-pixel-wide "
             "square-pixel image, X=0.1 moves the centre 96 pixels right. Use the centre from your "
             "plate calibration. Can be animated."},
    {.id = ParamId::UsdDistortionNormalization,
     .default_value = 0,
     .options = kUsdDistortionNormalizationOptions,
     .animates = 0,
     .hint = "Reference size used to measure distance from the distortion centre. One unit is half "
             "the selected image extent: Maximum uses the longer side (default), Width the width, "
             "Height the height, and Diagonal the corner-to-corner size. Pixel aspect is included. "
             "On a 1920x1080 square-pixel image, Maximum and Width use 960 pixels per unit; Height "
             "uses 540. Match your calibration: changing this with the same coefficients changes "
             "distortion strength and centre offsets."},
    {.id = ParamId::UsdAnamorphicSqueeze,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.5,
     .display_max = 2.0,
     .hint = "Squeeze (anamorphicSqueeze) from Nuke LensDistortion's NukeX Classic model or "
             "CameraTracker. Divides the X-axis radial and asymmetric distortion coefficients. 1 "
             "with zero asymmetric distortion matches the spherical model. Must be positive; does "
             "not desqueeze the image. This implementation supports LensDistortion calibrations "
             "with Twist 0 and Scale 1,1 only. Can be animated."},
    {.id = ParamId::UsdAsymmetricDistortion,
     .default_value = Vec2{0.0, 0.0},
     .min = Vec2{-1e6, -1e6},
     .max = Vec2{1e6, 1e6},
     .display_min = Vec2{-1.0, -1.0},
     .display_max = Vec2{1.0, 1.0},
     .hint = "Asymmetric Distortion X,Y from Nuke CameraTracker, corresponding to LensDistortion's "
             "distortionDenominatorX00 and distortionDenominatorY00. These are distortion "
             "coefficients, independent of Twist and Scale. X adds a Y-squared term to the X "
             "denominator, divided by Squeeze; Y adds an X-squared term to the Y denominator. 0,0 "
             "disables asymmetry. Use the same Centre and Normalisation as the calibration. Can be "
             "animated."},
    {.id = ParamId::UsdReload,
     .hint = "Refresh the USD scene and referenced files after edits on disk, and request fresh "
             "rendered frames. Files are otherwise reused from the scene cache; disk edits are not "
             "watched automatically. The scene is reread on the next USD render. Camera Prim and "
             "the other settings stay unchanged."},
    {.id = ParamId::UsdReloadRevision,
     .default_value = 0,
     .animates = 0,
     .secret = true,
     .evaluate_on_change = true},
    {.id = ParamId::UsdGain,
     .default_value = 1.0,
     .min = 0.0,
     .max = 1e12,
     .display_min = 0.0,
     .display_max = 10.0,
     .hint = "Brightness multiplier for all imported lights after their USD intensity and "
             "exposure. 1 (default) preserves imported strength; 2 doubles it; 0 disables all USD "
             "zelvik. The slider ranges from 0 to 10; larger values can be typed. Adjust this to "
             "balance flare brightness against the plate. Can be animated."},
    {.id = ParamId::UsdMaxLights,
     .default_value = 10,
     .min = 0,
     .max = 200,
     .display_min = 0,
     .display_max = 100,
     .animates = 0,
     .hint = "Limit the number of visible, supported lights rendered. Default 10; 0 disables all "
             "USD zelvik. Lights are kept in alphabetical full-prim-path order, not brightness "
             "order, so narrow Lights Root if you need a particular set. The slider reaches 100; "
             "values up to 200 can be typed."},
    {.id = ParamId::UsdTimeMode,
     .default_value = 0,
     .options = kUsdTimeModeOptions,
     .animates = 0,
     .hint = "When to sample animated USD cameras and lights. Direct time code (default) uses the "
             "host frame number: frame 36 samples USD time 36. Rate and origins aligns the two "
             "origin values and accounts for host FPS versus USD timeCodesPerSecond. For a host "
             "shot starting at 1001 and USD animation starting at 1, select Rate and origins and "
             "set the origins to 1001 and 1. Fractional frames are preserved."},
    {.id = ParamId::UsdOfxOrigin,
     .default_value = 0.0,
     .display_min = 0.0,
     .display_max = 2000.0,
     .animates = 0,
     .hint = "Host frame that lines up with USD Time Origin. Example: use 1001 when the shot "
             "begins at host frame 1001. Default 0 is an actual origin at frame 0, not automatic "
             "shot-start detection. Only used in Rate and origins mode."},
    {.id = ParamId::UsdTimeCodeOrigin,
     .default_value = 0.0,
     .display_min = 0.0,
     .display_max = 2000.0,
     .animates = 0,
     .hint = "USD time code that lines up with Host Frame Origin. Example: set this to 1 and Host "
             "Frame Origin to 1001 to align USD frame 1 with host frame 1001. Default 0 is an "
             "actual origin at USD time 0. Only used in Rate and origins mode."},
    {.id = ParamId::UsdHostFpsOverride,
     .default_value = 0.0,
     .display_min = 0.0,
     .display_max = 120.0,
     .animates = 0,
     .hint = "Host frame rate used to convert host frames into USD time. 0 (default) uses the "
             "host's FPS; a positive value such as 24 overrides it. Use an override if the host "
             "reports no valid frame rate. This does not change the USD scene's "
             "timeCodesPerSecond. Only used in Rate and origins mode."},
    {.id = ParamId::UsdSourceColorSpace,
     .default_value = 2,
     .options = kUsdSourceColorSpaceOptions,
     .animates = 0,
     .hint = "Linear color space of the exported light RGB values. Linear Rec.709 (default) works "
             "without color-space tags. Choose ACEScg for lights exported in ACEScg, or another "
             "space matching the exporter. USD metadata reads recognized scene tags and requires "
             "them to be present; missing or unknown tags cause an error in that mode. An explicit "
             "choice overrides scene tags; colors are then converted into the flare renderer's "
             "working space."},
    {.id = ParamId::OverwriteAperture, .default_value = 0},
    {.id = ParamId::ApertureOpeningSize,
     .default_value = 4.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.0,
     .display_max = 4.0},
    {.id = ParamId::ApertureRoundness,
     .default_value = 0.5,
     .min = 0.0,
     .max = 1.0,
     .display_min = 0.0,
     .display_max = 1.0},
    {.id = ParamId::ApertureBlades,
     .default_value = 6,
     .min = 3,
     .max = 16,
     .display_min = 3,
     .display_max = 16},
    {.id = ParamId::ApertureRotation,
     .default_value = 0.0,
     .min = -360.0,
     .max = 360.0,
     .display_min = -360.0,
     .display_max = 360.0},
    {.id = ParamId::ApertureTextureEnabled, .default_value = 0},
    {.id = ParamId::ApertureTextureScale,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.01,
     .display_max = 100.0},
    {.id = ParamId::ApertureTextureAspect,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.01,
     .display_max = 100.0},
    {.id = ParamId::ApertureTextureOffset,
     .default_value = Vec2{0.0, 0.0},
     .min = Vec2{-1e6, -1e6},
     .max = Vec2{1e6, 1e6},
     .display_min = Vec2{-10.0, -10.0},
     .display_max = Vec2{10.0, 10.0}},
    {.id = ParamId::PixelDrivenZelvikPreview, .default_value = 0},
    {.id = ParamId::PixelDrivenZelvikThreshold,
     .default_value = 100.0,
     .min = 0.0,
     .max = 1e6,
     .display_min = 0.1,
     .display_max = 20.0},
    {.id = ParamId::PixelDrivenZelvikRenderThreshold,
     .default_value = 0.0,
     .min = 0.0,
     .max = 1e6,
     .display_min = 0.0,
     .display_max = 20.0},
    {.id = ParamId::PixelDrivenZelvikStrength,
     .default_value = 0.0,
     .min = -1e8,
     .max = 1e8,
     .display_min = -10.0,
     .display_max = 10.0},
    {.id = ParamId::PixelDrivenZelvikAreaWeight,
     .default_value = 0.3,
     .min = 0.0,
     .max = 1000.0,
     .display_min = 0.0,
     .display_max = 1.0},
    {.id = ParamId::PixelDrivenZelvikMaxLights,
     .default_value = 5,
     .min = 0,
     .max = 200,
     .display_min = 0,
     .display_max = 200},
    {.id = ParamId::PixelDrivenZelvikLightSizeMultiplier,
     .default_value = 2.5,
     .min = 0.0,
     .max = 1000.0,
     .display_min = 0.0,
     .display_max = 5.0},
    {.id = ParamId::GlobalStarburstGamma,
     .default_value = 1.0,
     .min = 0.0,
     .max = 1e6,
     .display_min = 0.0,
     .display_max = 10.0},
    {.id = ParamId::GlobalStarburstBrightness,
     .default_value = 1.0,
     .min = 0.0,
     .max = 1e6,
     .display_min = 0.0,
     .display_max = 10.0},
    {.id = ParamId::GlobalGlowGamma,
     .default_value = 1.0,
     .min = 0.0,
     .max = 1e6,
     .display_min = 0.0,
     .display_max = 10.0},
    {.id = ParamId::GlobalGlowBrightness,
     .default_value = 1.0,
     .min = 0.0,
     .max = 1e6,
     .display_min = 0.0,
     .display_max = 10.0},
    {.id = ParamId::SensorScale,
     .default_value = Vec2{1.0, 1.0},
     .min = Vec2{1e-6, 1e-6},
     .max = Vec2{1e6, 1e6},
     .display_min = Vec2{0.0, 0.0},
     .display_max = Vec2{4.0, 4.0},
     .hint = "Multiply the flare lens's sensor width (X) and height (Y). 1,1 preserves the preset; "
             "larger values show a wider field of view. In 3D Lens Projection, use this to match "
             "the plate camera's framing. Example: X=1.2 makes the sensor 20% wider. This adjusts "
             "the flare lens, not the USD camera or its focal length."},
    {.id = ParamId::SensorOffset,
     .default_value = Vec2{0.0, 0.0},
     .hint = "Add X/Y offsets to the flare lens's sensor in millimeters. 0,0 preserves the "
             "preset's optical centre; X=1 adds a 1 mm horizontal offset. Use this to adjust the "
             "flare's optical centre. It is separate from Distortion Centre, which controls the "
             "plate's point-distortion model in normalized image units."},
    {.id = ParamId::ExposureMultiplier,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.0,
     .display_max = 4.0,
     .hint =
         "Multiply the flare image's exposure. 1 (default) preserves the lens preset; 2 doubles "
         "its exposure. Applies to every light source mode and can be animated. USD Gain instead "
         "multiplies imported light strength; neither control edits the USD file."},
    {.id = ParamId::OutputColorSpace, .default_value = 0, .options = kOutputColorSpaceOptions},
    {.id = ParamId::OverwriteGhostCount, .default_value = 0},
    {.id = ParamId::GhostCount,
     .default_value = 50,
     .min = 0,
     .max = 500,
     .display_min = 0,
     .display_max = 500},
    {.id = ParamId::OverwriteRenderQuality, .default_value = 0},
    {.id = ParamId::RenderQuality, .default_value = 1, .options = kRenderQualityOptions},
    {.id = ParamId::RenderEngine, .default_value = 0, .options = kRenderEngineOptions},
    {.id = ParamId::AnimationEnabled, .default_value = 0},
    {.id = ParamId::SurfaceSelect,
     .default_value = 0,
     .min = 0,
     .max = 100,
     .display_min = 0,
     .display_max = 100},
    {.id = ParamId::AnimationTarget, .default_value = 0, .options = kAnimationTargetOptions},
    {.id = ParamId::AnimationSetParameter,
     .default_value = 0.0,
     .min = -1e6,
     .max = 1e6,
     .display_min = -100.0,
     .display_max = 100.0},
    {.id = ParamId::DirtTextureEnabled, .default_value = 0},
    {.id = ParamId::DirtTextureScale,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.01,
     .display_max = 100.0},
    {.id = ParamId::DirtTextureAspect,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.01,
     .display_max = 100.0},
    {.id = ParamId::DirtTextureOffset,
     .default_value = Vec2{0.0, 0.0},
     .min = Vec2{-1e6, -1e6},
     .max = Vec2{1e6, 1e6},
     .display_min = Vec2{-10.0, -10.0},
     .display_max = Vec2{10.0, 10.0}},
    {.id = ParamId::BarrelTextureEnabled, .default_value = 0},
    {.id = ParamId::BarrelTextureScale,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.01,
     .display_max = 100.0},
    {.id = ParamId::BarrelTextureAspect,
     .default_value = 1.0,
     .min = 1e-6,
     .max = 1e6,
     .display_min = 0.01,
     .display_max = 100.0},
    {.id = ParamId::BarrelTextureOffset,
     .default_value = Vec2{0.0, 0.0},
     .min = Vec2{-1e6, -1e6},
     .max = Vec2{1e6, 1e6},
     .display_min = Vec2{-10.0, -10.0},
     .display_max = Vec2{10.0, 10.0}},
};

// Finds the row for an id by a linear search, which is cheap enough because only build_plan calls
// it, while the plan is being made. The first row with the id wins, so a second row for the same
// id would have no effect.
const ParamDefinition& grouped_definition(ParamId id) {
  for (const ParamDefinition& definition : kGroupedDefinitions) {
    if (definition.id == id) return definition;
  }
  // Reached when an id falls inside a range that build_plan walks but has no row in
  // kGroupedDefinitions. Adding an id to the enum between two grouped ones therefore needs a row
  // as well, or the first use of definition_plan throws.
  throw std::logic_error("parameter without a definition");
}

// Made for each light because two defaults depend on its number. Only light 0 starts enabled, and
// the cursors start side by side: light 3 begins at (0.3, 0.1), which in a 1920 by 1080 frame
// without offset is (576, 108). The ranges are the same for each light, and definition_of relies
// on that. The array size must follow the number of rows, since too few rows would leave
// value-initialized definitions at the end.
std::array<ParamDefinition, 7> light_definitions(int light) {
  return {{
      {.id = ParamId::LightEnabled, .default_value = light == 0 ? 1 : 0},
      {.id = ParamId::LightScreenPositionUnits,
       .default_value = 0,
       .options = kScreenPositionUnitsOptions},
      {.id = ParamId::LightCursorXY,
       .default_value = Vec2{static_cast<double>(light) / 10.0, 0.1},
       .evaluate_on_change = true},
      {.id = ParamId::LightCursorZ,
       .default_value = 100.0,
       .min = 0.0,
       .max = 1000.0,
       .display_min = 0.0,
       .display_max = 1000.0},
      {.id = ParamId::LightColor, .default_value = Vec3{1.0, 1.0, 1.0}},
      {.id = ParamId::LightStrength,
       .default_value = 1.0,
       .min = 0.0,
       .max = 10.0,
       .display_min = 0.0,
       .display_max = 10.0},
      {.id = ParamId::LightUseOcclusion, .default_value = 0, .hint = kLightUseOcclusionHint},
  }};
}

// Lists groups and parameters in the order they are appended. Each group entry stands before the
// parameters and subgroups that refer to it, so a reader going from front to back meets a parent
// before its children. Keep that order when adding a group.
std::vector<PlanEntry> build_plan() {
  std::vector<PlanEntry> plan;
  // Appends a group entry. The id and the light number together identify a group; the light stays
  // 0 except for the per-light groups.
  auto group = [&](G id, std::optional<GroupRef> parent = std::nullopt, int light = 0) {
    plan.emplace_back(PlanGroup{GroupRef{id, light}, parent});
  };
  // Appends the parameters from first to last, both included, by counting through the numeric
  // values of ParamId. The order of the enum, not that of the table, decides which parameters join
  // the group and in what sequence. Moving an id within the enum can therefore move it to another
  // group, and a range given backwards adds nothing.
  auto members = [&](G id, ParamId first, ParamId last) {
    for (int v = static_cast<int>(first); v <= static_cast<int>(last); ++v) {
      // The 0 is the light number, which has no meaning for a parameter outside the per-light
      // groups. The definition is copied into the entry, so the plan does not point back into the
      // table.
      plan.emplace_back(PlanParam{grouped_definition(static_cast<ParamId>(v)), 0, GroupRef{id}});
    }
  };
  // A range of one: first and last are the same id, so the loop runs once.
  auto member = [&](G id, ParamId p) { members(id, p, p); };

  // The parameters without a group come first, in table order, ahead of any group entry.
  for (const ParamDefinition& definition : kTopLevelDefinitions)
    plan.emplace_back(PlanParam{definition, 0, std::nullopt});

  group(G::UsdScene);
  // This range ends at UsdGeometricOcclusion. The five parameters after it are named one by one,
  // so their place in the plan follows these lines and not their values in the enum.
  members(G::UsdScene, ParamId::UsdScenePath, ParamId::UsdGeometricOcclusion);
  member(G::UsdScene, ParamId::UsdUntaggedOccluders);
  member(G::UsdScene, ParamId::UsdOcclusionDefaultRadius);
  member(G::UsdScene, ParamId::UsdOcclusionRadiusMultiplier);
  member(G::UsdScene, ParamId::UsdOcclusionSamples);
  member(G::UsdScene, ParamId::UsdFilmbackFit);
  // Nested in the USD group, and itself the parent of the anamorphic group below, which gives
  // three levels: UsdScene, UsdLensDistortion, UsdAnamorphic.
  group(G::UsdLensDistortion, GroupRef{G::UsdScene});
  members(G::UsdLensDistortion, ParamId::UsdDistortionModel, ParamId::UsdDistortionNormalization);
  group(G::UsdAnamorphic, GroupRef{G::UsdLensDistortion});
  members(G::UsdAnamorphic, ParamId::UsdAnamorphicSqueeze, ParamId::UsdAsymmetricDistortion);
  // Back to the outer group after its two nested ones. The group entry is not repeated, because
  // each parameter names its group itself. In the plan these parameters follow the distortion
  // settings.
  members(G::UsdScene, ParamId::UsdReload, ParamId::UsdSourceColorSpace);

  group(G::ApertureRoot);
  // The range covers the aperture shape and its texture together, from the overwrite switch
  // through the texture offset. An id placed between those two in the enum joins this group.
  members(G::ApertureRoot, ParamId::OverwriteAperture, ParamId::ApertureTextureOffset);
  group(G::PixelDrivenZelvik);
  members(G::PixelDrivenZelvik, ParamId::PixelDrivenZelvikPreview,
          ParamId::PixelDrivenZelvikLightSizeMultiplier);
  group(G::GlobalStarburst);
  members(G::GlobalStarburst, ParamId::GlobalStarburstGamma, ParamId::GlobalStarburstBrightness);
  group(G::GlobalGlow);
  members(G::GlobalGlow, ParamId::GlobalGlowGamma, ParamId::GlobalGlowBrightness);
  group(G::CameraSettings);
  members(G::CameraSettings, ParamId::SensorScale, ParamId::ExposureMultiplier);

  group(G::Color);
  member(G::Color, ParamId::OutputColorSpace);
  group(G::RenderSettings);
  // Runs from the ghost count switch to the engine choice, so each overwrite switch and the value
  // it belongs with stay in one group.
  members(G::RenderSettings, ParamId::OverwriteGhostCount, ParamId::RenderEngine);
  group(G::AnimateLens);
  members(G::AnimateLens, ParamId::AnimationEnabled, ParamId::AnimationSetParameter);
  group(G::CustomTextures);
  // The dirt and barrel textures share this group: the range starts at the first dirt parameter
  // and ends at the last barrel one.
  members(G::CustomTextures, ParamId::DirtTextureEnabled, ParamId::BarrelTextureOffset);

  group(G::LightsRoot);
  group(G::GlobalLightSettings, GroupRef{G::LightsRoot});
  // Each light adds eight entries, one group and its seven parameters. The same ids come back for
  // each light, so a per-light parameter is identified by its id together with the light number,
  // and the group reference carries that number too.
  for (int light = 0; light < kManualLightCount; ++light) {
    group(G::LightGroup, GroupRef{G::LightsRoot}, light);
    for (const ParamDefinition& definition : light_definitions(light)) {
      plan.emplace_back(PlanParam{definition, light, GroupRef{G::LightGroup, light}});
    }
  }
  return plan;
}

}  // namespace

// Builds the plan on the first call and returns the same vector from then on. C++ makes the
// initialization of the static safe against concurrent first calls. If build_plan throws, the
// static stays unset and the next call tries again. definition_of keeps pointers into the vector,
// which hold because it is const and is not rebuilt.
const std::vector<PlanEntry>& definition_plan() {
  static const std::vector<PlanEntry> plan = build_plan();
  return plan;
}

namespace {

constexpr std::string_view kParamsTarget = "zelvik_ofx::plugins::zelvik::params";

// Looks a definition up by id through a table filled once from the plan, so a lookup while
// clamping costs one array access instead of a search. An id that the plan does not contain gives
// null.
const ParamDefinition* definition_of(ParamId id) {
  static const auto table = [] {
    std::array<const ParamDefinition*, kParamIdCount> t{};
    for (const PlanEntry& entry : definition_plan()) {
      // Group entries in the plan carry no definition and are passed over.
      if (const auto* p = std::get_if<PlanParam>(&entry)) {
        auto& slot = t[static_cast<std::size_t>(p->definition.id)];
        // Per-light ids occur once for each light and the first occurrence is kept, so light 0's
        // row supplies the range for all of them.
        if (slot == nullptr) slot = &p->definition;
      }
    }
    return t;
  }();
  // The id is used as an index without a check, so it must be one of the kParamIdCount values
  // counted from 0.
  return table[static_cast<std::size_t>(id)];
}

// Component `index` of a numeric property value; none when the property is unset.
std::optional<double> component(const PropertyValue& value, int index) {
  // A scalar has a component at index 0 only. Any other index gives none, so no bound is applied
  // there.
  if (const auto* i = std::get_if<int>(&value))
    return index == 0 ? std::optional<double>(*i) : std::nullopt;
  if (const auto* d = std::get_if<double>(&value))
    return index == 0 ? std::optional(*d) : std::nullopt;
  // An index past the second component leaves this branch and reaches the final return, as index 3
  // does for a Vec3.
  if (const auto* v = std::get_if<Vec2>(&value)) {
    if (index == 0) return v->x;
    if (index == 1) return v->y;
  }
  if (const auto* v = std::get_if<Vec3>(&value)) {
    if (index == 0) return v->r;
    if (index == 1) return v->g;
    if (index == 2) return v->b;
  }
  // Text values end here as well, so a string parameter has neither a numeric bound nor a numeric
  // default.
  return std::nullopt;
}

// The value in range, or none when it is in range already (or the parameter has no range).
std::optional<double> in_range(ParamId id, int index, double value) {
  const ParamDefinition* definition = definition_of(id);
  if (definition == nullptr) return std::nullopt;
  // Handled first because NaN compares false with both bounds and would pass as in range. The
  // replacement is the declared default, even for a parameter without a range: NaN for
  // UsdOfxOrigin becomes 0. Where no numeric default exists the result is none and the value stays
  // as it is.
  if (std::isnan(value)) return component(definition->default_value, index);
  // Bounds are taken for one component, so each half of a pair is limited on its own. For
  // UsdAsymmetricDistortion an x of 2000000 becomes 1000000 while y keeps its value.
  const auto low = component(definition->min, index);
  const auto high = component(definition->max, index);
  // Either bound may be absent, and a value equal to a bound is in range. The display limits play
  // no part: ApertureOpeningSize accepts 50 although its slider ends at 4, while 0, where the
  // slider begins, is raised to the declared minimum of 0.000001. Infinity is cut to the bound on
  // its side when there is one.
  if (low && value < *low) return *low;
  if (high && value > *high) return *high;
  return std::nullopt;
}

// One line per parameter component and value the host gives, not one per frame of a sequence.
void log_clamped(ParamId id, int light, int index, double given, double used) {
  // The record outlives a single call and is shared by the whole process, so two plug-in instances
  // giving the same value for the same parameter produce one line between them. The mutex guards
  // the map when values are read on several threads.
  static std::mutex mutex;
  static std::map<std::tuple<ParamId, int, int>, double> logged;
  {
    // The lock covers the map alone. It is released before the log call below, so a slow log write
    // does not hold up other threads that are clamping values.
    const std::lock_guard lock(mutex);
    // Inserts the value for a new key and leaves an existing entry untouched, so the old value can
    // still be compared with the new one. The fresh flag is needed because a new entry always
    // holds the given value and would otherwise look like a repeat.
    auto [it, fresh] = logged.try_emplace({id, light, index}, given);
    // NaN is not equal to itself, so the second test is what keeps a repeated NaN from being
    // logged on each read.
    const bool same =
        !fresh && (it->second == given || (std::isnan(it->second) && std::isnan(given)));
    if (same) return;
    // Only the latest value is remembered. Given 300, 300, 250 and 300 for a parameter that ends
    // at 200, the log gets three lines: the second 300 is silent, but the last one differs from
    // the 250 before it.
    it->second = given;
  }
  log(LogLevel::Warn, kParamsTarget, "{} is {} outside its range; using {}", param_name(id, light),
      given, used);
}

}  // namespace

// Corrects the value in place. A null pointer is ignored, and a value already in range is neither
// changed nor logged. The index selects the component whose bounds apply, and the light number
// serves only the log line and its key.
void clamp_to_declared_range(ParamId id, int light, int index, double* value) {
  if (value == nullptr) return;
  if (auto used = in_range(id, index, *value)) {
    // Logged before the assignment, while the value still holds what was given.
    log_clamped(id, light, index, *value, *used);
    *value = *used;
  }
}

// The whole-number form goes through the same double check; a 32-bit int converts to double
// exactly, so nothing is lost on the way. UsdOcclusionSamples runs from 1 to 4096: 0 becomes 1 and
// 5000 becomes 4096. Choice parameters declare no min or max, so an index outside their list
// passes through unchanged, and code that uses it as a subscript has to check it.
void clamp_to_declared_range(ParamId id, int light, int index, int* value) {
  if (value == nullptr) return;
  if (auto used = in_range(id, index, *value)) {
    // Passes the int as a double, so whole and fractional parameters share one record and one
    // message format.
    log_clamped(id, light, index, *value, *used);
    *value = static_cast<int>(*used);
  }
}

}  // namespace zelvik::ofx_plugin
