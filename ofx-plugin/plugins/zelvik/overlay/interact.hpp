#pragma once
// The overlay interact: a crosshair on every enabled manual light in the host's viewer, which the
// artist drags with the pen to move that light. It has its own main entry, handed to the host in
// the effect description, and shares the host record with the effect's.

#include "ofx-plugin/ofx/host.hpp"
#include "ofx-plugin/plugins/zelvik/overlay/gl.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelvik::ofx_plugin {

// One per interact instance, owned through the interact's OfxPropInstanceData.
struct InteractState {
  bool dragging = false;
  std::uint64_t drag_light = 0;
  // Handle position minus pen position at pen down, canonical coordinates.
  std::array<double, 2> grab_offset{0, 0};
  GlState gl;
};

// The effect instance's project size and offset, canonical coordinates.
struct ProjectFrame {
  double width = 0;
  double height = 0;
  double offset_x = 0;
  double offset_y = 0;
};
// Both sides finite and greater than 0.
bool project_size_valid(double width, double height);

struct LightHandle {
  std::array<double, 2> position{0, 0};  // canonical coordinates
  std::uint64_t light = 0;
  std::array<float, 3> color{0, 0, 0};
};

inline constexpr double kCrosshairHalfLength = 10.0;
inline constexpr double kPickRadius = 20.0;

// The drawn colour of a light's crosshair: its own hue, each channel kept within [0.2, 0.8] so
// it stays visible on both black and white plates.
std::array<float, 3> light_handle_color(std::uint64_t light);

// Where a light's cursorXY value sits in canonical coordinates.
std::array<double, 2> light_handle_position(std::array<double, 2> cursor, bool pixels,
                                            const ProjectFrame& frame);
// The cursorXY value that puts the handle at pen + grab_offset.
std::array<double, 2> dragged_cursor(std::array<double, 2> pen, std::array<double, 2> grab_offset,
                                     const ProjectFrame& frame, bool pixels);

// The handle nearest the pen within the pick radius (inclusive); on equal distances the earlier
// handle in the list stays. An index into handles.
std::optional<std::size_t> pick_light_handle(std::span<const LightHandle> handles,
                                             std::array<double, 2> pen);

// Immediate-mode lines of every crosshair, in list order, inside one matrix push and pop.
ofx::Result<> draw_light_handles(std::span<const LightHandle> handles, const GlTable& gl);

// ---- Actions, each with the interact handle
// ------------------------------------------------------
ofx::Result<ofx::Reply> interact_create_instance(const ofx::CallContext& ctx, const void* interact);
ofx::Result<ofx::Reply> interact_destroy_instance(const ofx::CallContext& ctx,
                                                  const void* interact);
ofx::Result<ofx::Reply> interact_draw(const ofx::CallContext& ctx, const void* interact,
                                      OfxPropertySetHandle in_args);
ofx::Result<ofx::Reply> interact_pen_down(const ofx::CallContext& ctx, const void* interact,
                                          OfxPropertySetHandle in_args);
ofx::Result<ofx::Reply> interact_pen_motion(const ofx::CallContext& ctx, const void* interact,
                                            OfxPropertySetHandle in_args);
ofx::Result<ofx::Reply> interact_pen_up(const ofx::CallContext& ctx, const void* interact);

// The handler of an action; unknown, key and focus actions reply default.
ofx::Result<ofx::Reply> interact_dispatch(const ofx::CallContext& ctx, std::string_view action,
                                          const void* interact, OfxPropertySetHandle in_args);

// The overlay's main entry; returns a status and lets no exception out.
extern "C" OfxStatus interact_main_entry(const char* action, const void* handle,
                                         OfxPropertySetHandle in_args,
                                         OfxPropertySetHandle out_args);

}  // namespace zelvik::ofx_plugin
