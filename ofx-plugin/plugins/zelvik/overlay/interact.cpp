/*
 * Draws a crosshair for each enabled manual light and turns pen drags into new LightCursorXY
 * values. The host enters through interact_main_entry, which fetches the suites and passes the
 * action to interact_dispatch; the draw and pen down handlers then rebuild the list of handles
 * from the parameters at the action's time. InteractState lives in the interact's instance data
 * from create to destroy and carries a drag from pen down through pen motion to pen up, along with
 * the OpenGL table. Errors travel back as Result values and are logged and turned into a status at
 * the entry.
 */
#include "ofx-plugin/plugins/zelvik/overlay/interact.hpp"

#include "ofx-plugin/ofx/entry.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"
#include "platform/ofx/ofx_image_effect.h"

#include <cmath>
#include <exception>
#include <memory>
#include <string>

namespace zelvik::ofx_plugin {

namespace {

using ofx::CallContext;
using ofx::Reply;
using ofx::Result;

constexpr std::string_view kInteractTarget = "ofx::interact";
// Target of the project size warning; the entry's own lines go under kInteractTarget.
constexpr std::string_view kPluginTarget = "zelvik_ofx::plugins::zelvik";
constexpr const char* kInteractSuiteName = "interact";

// As stored; light_handle_color keeps each channel within the drawable band.
constexpr std::array<std::array<float, 3>, kManualLightCount> kHandleColors{{
    {1.0f, 0.16f, 0.16f},
    {0.16f, 0.6f, 1.0f},
    {0.16f, 0.95f, 0.35f},
    {1.0f, 0.78f, 0.16f},
    {0.82f, 0.35f, 1.0f},
    {0.16f, 0.95f, 0.9f},
    {1.0f, 0.45f, 0.16f},
    {0.45f, 0.55f, 1.0f},
    {0.65f, 1.0f, 0.16f},
    {1.0f, 0.3f, 0.7f},
}};
// The first stored colour, {1.0, 0.16, 0.16}, is drawn as {0.8, 0.2, 0.2}.
constexpr float kHandleChannelMin = 0.2f;
constexpr float kHandleChannelMax = 0.8f;

// ---- Host calls -----------------------------------------------------------------------------

Result<const OfxInteractSuiteV1*> interact_suite(const CallContext& ctx) {
  if (ctx.suites.interact == nullptr) return ofx::missing_suite_error(kInteractSuiteName);
  return ctx.suites.interact;
}

// Asks the host for the interact's property set, where the instance data lives. The missing
// function and the null handle are ruled out before the call. The host passes the handle as const
// void* while the suite takes a mutable handle type, hence the casts.
Result<OfxPropertySetHandle> interact_props(const CallContext& ctx, const void* interact) {
  auto suite = interact_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->interactGetPropertySet == nullptr)
    return ofx::missing_suite_error(kInteractSuiteName);
  if (interact == nullptr) return ofx::host_status_error(kOfxStatErrBadHandle);
  OfxPropertySetHandle props = nullptr;
  auto* handle = static_cast<OfxInteractHandle>(const_cast<void*>(interact));
  ZELVIK_TRY(ofx::check((*suite)->interactGetPropertySet(handle, &props)));
  // A host can report success and still leave the set null; callers rely on a non-null set when
  // the result holds a value.
  if (props == nullptr) return ofx::host_status_error(kOfxStatErrBadHandle);
  return props;
}

Result<> request_redraw(const CallContext& ctx, const void* interact) {
  auto suite = interact_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->interactRedraw == nullptr) return ofx::missing_suite_error(kInteractSuiteName);
  return ofx::check(
      (*suite)->interactRedraw(static_cast<OfxInteractHandle>(const_cast<void*>(interact))));
}

// The state stored in the interact's instance data; null when there is none.
Result<InteractState*> interact_state(const CallContext& ctx, const void* interact) {
  auto props = interact_props(ctx, interact);
  if (!props) return std::unexpected(std::move(props.error()));
  auto data = ofx::get_pointer(ctx, *props, kOfxPropInstanceData, 0);
  if (!data) return std::unexpected(std::move(data.error()));
  return static_cast<InteractState*>(*data);
}

// Checks just the entry the caller is about to use: the setter when set is true, the getter
// otherwise. A host that lacks the other one is not refused here.
Result<const OfxParameterSuiteV1*> timed_param_suite(const CallContext& ctx, bool set) {
  auto suite = ofx::parameter_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((set ? (*suite)->paramSetValueAtTime == nullptr : (*suite)->paramGetValueAtTime == nullptr))
    return ofx::missing_suite_error("parameter");
  return *suite;
}

// What every draw and pen action reads first: the effect instance, its parameters and the time.
struct EffectAtTime {
  const void* effect = nullptr;
  OfxParamSetHandle params = nullptr;
  OfxTime time = 0;
};

Result<double> interact_time(const CallContext& ctx, OfxPropertySetHandle in_args) {
  return ofx::get_double(ctx, in_args, kOfxPropTime, 0);
}

// Stops at the first read that fails, so a returned value has a non-null effect, the parameter set
// of that effect and the action's time.
Result<EffectAtTime> effect_at_time(const CallContext& ctx, OfxPropertySetHandle in_args) {
  EffectAtTime e;
  auto effect = ofx::get_pointer(ctx, in_args, kOfxPropEffectInstance, 0);
  if (!effect) return std::unexpected(std::move(effect.error()));
  if (*effect == nullptr) return ofx::host_status_error(kOfxStatErrBadHandle);
  e.effect = *effect;
  auto params = ofx::effect_param_set(ctx, e.effect);
  if (!params) return std::unexpected(std::move(params.error()));
  e.params = *params;
  auto time = interact_time(ctx, in_args);
  if (!time) return std::unexpected(std::move(time.error()));
  e.time = *time;
  return e;
}

// Index 0 is x and index 1 is y. Either read failing fails the whole position. The values are not
// checked for being finite here: pick_light_handle skips NaN distances, and pen motion tests the
// result before writing it.
Result<std::array<double, 2>> pen_position(const CallContext& ctx, OfxPropertySetHandle in_args) {
  std::array<double, 2> pen{0, 0};
  for (int i = 0; i < 2; ++i) {
    auto v = ofx::get_double(ctx, in_args, kOfxInteractPropPenPosition, i);
    if (!v) return std::unexpected(std::move(v.error()));
    pen[static_cast<std::size_t>(i)] = *v;
  }
  return pen;
}

// The frame, or none (after a warning) when the host's project size is unusable.
Result<std::optional<ProjectFrame>> project_frame(const CallContext& ctx, const void* effect) {
  auto props = ofx::effect_property_set(ctx, effect);
  if (!props) return std::unexpected(std::move(props.error()));
  std::array<double, 4> v{};
  // The order matches the fields of ProjectFrame, which is filled from v by position: width,
  // height, then the x and y offsets.
  const std::array<std::pair<const char*, int>, 4> reads{{{kOfxImageEffectPropProjectSize, 0},
                                                          {kOfxImageEffectPropProjectSize, 1},
                                                          {kOfxImageEffectPropProjectOffset, 0},
                                                          {kOfxImageEffectPropProjectOffset, 1}}};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto value = ofx::get_double(ctx, *props, reads[i].first, reads[i].second);
    if (!value) return std::unexpected(std::move(value.error()));
    v[i] = *value;
  }
  // Only the size is tested, because dragged_cursor divides by it. An unusable size yields an
  // empty optional rather than an error, so the action replies Default instead of failing.
  if (!project_size_valid(v[0], v[1])) {
    log(LogLevel::Warn, kPluginTarget,
        "Skipping Zelvik overlay crosshairs because the host returned an invalid project size: "
        "[{}, {}]",
        v[0], v[1]);
    return std::optional<ProjectFrame>();
  }
  return std::optional<ProjectFrame>(ProjectFrame{v[0], v[1], v[2], v[3]});
}

Result<bool> manual_light_source(const CallContext& ctx, const EffectAtTime& e) {
  // Starts at -1, which is no option index, so only a value stored by the read can match 0, the
  // Manual 2D choice.
  int source = -1;
  ZELVIK_TRY(get_param_at_time(ctx, e.params, ParamId::LightSource, 0, e.time, &source));
  return source == 0;
}

Result<bool> light_units_are_pixels(const CallContext& ctx, const EffectAtTime& e, int light) {
  int units = 0;
  ZELVIK_TRY(
      get_param_at_time(ctx, e.params, ParamId::LightScreenPositionUnits, light, e.time, &units));
  // 1 is Pixels in the units list; 0 is Normalized.
  return units == 1;
}

// Collects the handles in light order, skipping lights that are off. With another light source the
// list comes back empty, which is not an error. A place in the list is not a light number: with
// lights 0 and 3 enabled the list has indexes 0 and 1, and the light field holds 0 and 3.
Result<std::vector<LightHandle>> light_handles(const CallContext& ctx, const EffectAtTime& e,
                                               const ProjectFrame& frame) {
  std::vector<LightHandle> handles;
  auto manual = manual_light_source(ctx, e);
  if (!manual) return std::unexpected(std::move(manual.error()));
  if (!*manual) return handles;
  for (int i = 0; i < kManualLightCount; ++i) {
    int enabled = 0;
    ZELVIK_TRY(get_param_at_time(ctx, e.params, ParamId::LightEnabled, i, e.time, &enabled));
    if (enabled == 0) continue;
    std::array<double, 2> cursor{0, 0};
    ZELVIK_TRY(get_param_at_time(ctx, e.params, ParamId::LightCursorXY, i, e.time, &cursor[0],
                                 &cursor[1]));
    auto pixels = light_units_are_pixels(ctx, e, i);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    const auto light = static_cast<std::uint64_t>(i);
    handles.push_back(
        {light_handle_position(cursor, *pixels, frame), light, light_handle_color(light)});
  }
  return handles;
}

// Building the message and logging can throw themselves, and this runs inside the entry's catch
// blocks, so a second failure is caught here and becomes a plain fatal status without a log line.
OfxStatus report_exception(const char* what) noexcept {
  try {
    const ofx::PluginError error{ofx::Fatal{std::string("unhandled exception: ") + what},
                                 std::nullopt};
    log(LogLevel::Error, kInteractTarget, "interact_main_entry: result={}", ofx::display(error));
    return ofx::status_for(error);
  } catch (...) {
    return kOfxStatErrFatal;
  }
}

// What draw and pen down work on: the state, and the handles of the action's time.
struct HandleScene {
  // Borrowed from the instance data; interact_destroy_instance frees it.
  InteractState* state = nullptr;
  std::vector<LightHandle> handles;
};

// None when the action has nothing to do: no state, or an unusable project size.
Result<std::optional<HandleScene>> handle_scene(const CallContext& ctx, const void* interact,
                                                OfxPropertySetHandle in_args) {
  auto state = interact_state(ctx, interact);
  if (!state) return std::unexpected(std::move(state.error()));
  // Without a state there is nowhere to keep a drag or the OpenGL table, so no effect parameter is
  // read.
  if (*state == nullptr) return std::optional<HandleScene>();
  auto e = effect_at_time(ctx, in_args);
  if (!e) return std::unexpected(std::move(e.error()));
  auto frame = project_frame(ctx, e->effect);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) return std::optional<HandleScene>();
  auto handles = light_handles(ctx, *e, **frame);
  if (!handles) return std::unexpected(std::move(handles.error()));
  return std::optional<HandleScene>(HandleScene{*state, std::move(*handles)});
}

}  // namespace

// ---- Geometry -----------------------------------------------------------------------------------

bool project_size_valid(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
}

// The remainder keeps the index inside the table for any light number, so numbers past its end
// start again at the first colour.
std::array<float, 3> light_handle_color(std::uint64_t light) {
  const auto& stored = kHandleColors[light % kHandleColors.size()];
  std::array<float, 3> drawn{};
  for (std::size_t c = 0; c < 3; ++c)
    drawn[c] = std::fmin(std::fmax(stored[c], kHandleChannelMin), kHandleChannelMax);
  return drawn;
}

// A normalized cursor of (0.5, 0.1) in a 1920 by 1080 frame with offset (100, 0) lands at (1060,
// 108). A pixel cursor gets the offset alone.
std::array<double, 2> light_handle_position(std::array<double, 2> cursor, bool pixels,
                                            const ProjectFrame& frame) {
  const double x = pixels ? cursor[0] : cursor[0] * frame.width;
  const double y = pixels ? cursor[1] : cursor[1] * frame.height;
  return {x + frame.offset_x, y + frame.offset_y};
}

// The inverse of light_handle_position, after the grab offset is put back. In a 1920 by 1080 frame
// without offset, a pen at (1000, 100) with grab offset (-40, 8) gives (960, 108), or (0.5, 0.1)
// normalized. The normalized case divides by the frame's sides, so the frame must have passed
// project_size_valid.
std::array<double, 2> dragged_cursor(std::array<double, 2> pen, std::array<double, 2> grab_offset,
                                     const ProjectFrame& frame, bool pixels) {
  std::array<double, 2> v{pen[0] + grab_offset[0] - frame.offset_x,
                          pen[1] + grab_offset[1] - frame.offset_y};
  if (!pixels) {
    v[0] /= frame.width;
    v[1] /= frame.height;
  }
  return v;
}

std::optional<std::size_t> pick_light_handle(std::span<const LightHandle> handles,
                                             std::array<double, 2> pen) {
  std::optional<std::size_t> pick;
  double pick_distance = 0;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const double d = std::hypot(handles[i].position[0] - pen[0], handles[i].position[1] - pen[1]);
    // NaN distances compare false and are never picked.
    if (!(d <= kPickRadius)) continue;
    // The first handle in range is taken whatever its distance, so the starting 0 in pick_distance
    // is never compared. Distances of 12 and then 5 move the pick to the second handle.
    if (!pick || d < pick_distance) {
      pick = i;
      pick_distance = d;
    }
  }
  return pick;
}

ofx::Result<> draw_light_handles(std::span<const LightHandle> handles, const GlTable& gl) {
  // Checked before the first call, so a missing entry never leaves the matrix stack pushed.
  if (!gl.complete()) return ofx::failed_error(std::string(kGlNotLoadedMessage));
  gl.push_matrix();
  for (const LightHandle& h : handles) {
    const double x = h.position[0];
    const double y = h.position[1];
    gl.color3f(h.color[0], h.color[1], h.color[2]);
    // The lines mode takes vertices in pairs: the first two make the horizontal stroke, the next
    // two the vertical one. A handle at (960, 108) spans x 950 to 970 and y 98 to 118.
    gl.begin(kGlLines);
    gl.vertex2f(static_cast<float>(x - kCrosshairHalfLength), static_cast<float>(y));
    gl.vertex2f(static_cast<float>(x + kCrosshairHalfLength), static_cast<float>(y));
    gl.vertex2f(static_cast<float>(x), static_cast<float>(y - kCrosshairHalfLength));
    gl.vertex2f(static_cast<float>(x), static_cast<float>(y + kCrosshairHalfLength));
    gl.end();
  }
  gl.pop_matrix();
  return {};
}

// ---- Actions ------------------------------------------------------------------------------------

Result<Reply> interact_create_instance(const CallContext& ctx, const void* interact) {
  auto props = interact_props(ctx, interact);
  if (!props) return std::unexpected(std::move(props.error()));
  auto state = std::make_unique<InteractState>();
  // The unique_ptr keeps the state until the host has stored its address, so a failed store frees
  // it. After release the instance data is the sole owner.
  ZELVIK_TRY(ofx::set_pointer(ctx, *props, kOfxPropInstanceData, 0, state.get()));
  state.release();
  return Reply::Ok;
}

Result<Reply> interact_destroy_instance(const CallContext& ctx, const void* interact) {
  auto props = interact_props(ctx, interact);
  if (!props) return std::unexpected(std::move(props.error()));
  auto data = ofx::get_pointer(ctx, *props, kOfxPropInstanceData, 0);
  if (!data) return std::unexpected(std::move(data.error()));
  // Either no state was stored or an earlier destroy cleared the pointer; there is nothing to
  // free.
  if (*data == nullptr) return Reply::Default;
  delete static_cast<InteractState*>(*data);
  // The host may still hand the set out; it must not find a freed state there.
  (void)ofx::set_pointer(ctx, *props, kOfxPropInstanceData, 0, nullptr);
  return Reply::Ok;
}

Result<Reply> interact_draw(const CallContext& ctx, const void* interact,
                            OfxPropertySetHandle in_args) {
  auto scene = handle_scene(ctx, interact, in_args);
  if (!scene) return std::unexpected(std::move(scene.error()));
  if (!*scene) return Reply::Default;
  const auto& handles = (*scene)->handles;
  // Returning before OpenGL is touched means that a viewer with no handles needs neither the
  // library nor a current context.
  if (handles.empty()) return Reply::Ok;
  auto gl = ensure_gl_loaded((*scene)->state->gl);
  if (!gl) return std::unexpected(std::move(gl.error()));
  ZELVIK_TRY(draw_light_handles(handles, **gl));
  return Reply::Ok;
}

Result<Reply> interact_pen_down(const CallContext& ctx, const void* interact,
                                OfxPropertySetHandle in_args) {
  auto scene = handle_scene(ctx, interact, in_args);
  if (!scene) return std::unexpected(std::move(scene.error()));
  if (!*scene) return Reply::Default;
  auto pen = pen_position(ctx, in_args);
  if (!pen) return std::unexpected(std::move(pen.error()));
  const auto pick = pick_light_handle((*scene)->handles, *pen);
  if (!pick) return Reply::Default;
  // The pick is an index into a list that lasts for this action only, so the state keeps the light
  // number instead.
  const LightHandle& h = (*scene)->handles[*pick];
  InteractState& s = *(*scene)->state;
  s.dragging = true;
  s.drag_light = h.light;
  // Keeps the handle from jumping to the pen. Grabbing a handle at (960, 108) with the pen at
  // (1000, 100) stores (-40, 8), which pen motion adds to each later pen position.
  s.grab_offset = {h.position[0] - (*pen)[0], h.position[1] - (*pen)[1]};
  return Reply::Ok;
}

// Moves the light chosen at pen down and does not pick again, so passing over another handle does
// not switch lights. Each motion writes a value at the action's time; pen up has nothing left to
// store.
Result<Reply> interact_pen_motion(const CallContext& ctx, const void* interact,
                                  OfxPropertySetHandle in_args) {
  auto state = interact_state(ctx, interact);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == nullptr) return Reply::Default;
  InteractState& s = **state;
  auto e = effect_at_time(ctx, in_args);
  if (!e) return std::unexpected(std::move(e.error()));
  auto manual = manual_light_source(ctx, *e);
  if (!manual) return std::unexpected(std::move(manual.error()));
  // Tested before the dragging flag, so leaving Manual 2D in mid-drag ends the drag, and coming
  // back does not resume it.
  if (!*manual) {
    s.dragging = false;
    return Reply::Default;
  }
  if (!s.dragging) return Reply::Default;
  auto frame = project_frame(ctx, e->effect);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) return Reply::Default;
  auto pen = pen_position(ctx, in_args);
  if (!pen) return std::unexpected(std::move(pen.error()));
  const int light = static_cast<int>(s.drag_light);
  // The units are read at each motion, so the value is written in the form the light uses at that
  // time.
  auto pixels = light_units_are_pixels(ctx, *e, light);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  const auto v = dragged_cursor(*pen, s.grab_offset, **frame, *pixels);
  // A pen position the host could not place would write NaN or infinity into the light.
  if (!std::isfinite(v[0]) || !std::isfinite(v[1])) return Reply::Default;
  auto param = param_handle(ctx, e->params, ParamId::LightCursorXY, light);
  if (!param) return std::unexpected(std::move(param.error()));
  auto suite = timed_param_suite(ctx, true);
  if (!suite) return std::unexpected(std::move(suite.error()));
  // The setter takes variable arguments; a two-component double parameter expects two doubles, x
  // then y.
  ZELVIK_TRY(ofx::check((*suite)->paramSetValueAtTime(*param, e->time, v[0], v[1])));
  // Asked for after the write, so the redraw can show the new position. If the request fails the
  // action reports an error, but the value has already been set.
  ZELVIK_TRY(request_redraw(ctx, interact));
  return Reply::Ok;
}

// Replies Default when no drag was under way, leaving the event to the host, and Ok when it ends
// one.
Result<Reply> interact_pen_up(const CallContext& ctx, const void* interact) {
  auto state = interact_state(ctx, interact);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == nullptr || !(*state)->dragging) return Reply::Default;
  (*state)->dragging = false;
  return Reply::Ok;
}

Result<Reply> interact_dispatch(const CallContext& ctx, std::string_view action,
                                const void* interact, OfxPropertySetHandle in_args) {
  if (action == kOfxActionDescribe) return Reply::Default;
  if (action == kOfxActionCreateInstance) return interact_create_instance(ctx, interact);
  if (action == kOfxActionDestroyInstance) return interact_destroy_instance(ctx, interact);
  if (action == kOfxInteractActionDraw) return interact_draw(ctx, interact, in_args);
  if (action == kOfxInteractActionPenDown) return interact_pen_down(ctx, interact, in_args);
  if (action == kOfxInteractActionPenMotion) return interact_pen_motion(ctx, interact, in_args);
  if (action == kOfxInteractActionPenUp) return interact_pen_up(ctx, interact);
  return Reply::Default;
}

// The C boundary of the overlay: results and exceptions alike leave here as an OfxStatus, since an
// exception must not unwind into the host.
extern "C" OfxStatus interact_main_entry(const char* action, const void* handle,
                                         OfxPropertySetHandle in_args, OfxPropertySetHandle) {
  try {
    // A null action becomes an empty name, which matches no handler and ends as Default.
    const std::string_view name = action != nullptr ? std::string_view(action) : std::string_view();
    const OfxHost* host = ofx::stored_host();
    if (host == nullptr) return kOfxStatErrFatal;
    CallContext ctx;
    ctx.host = host;
    // The suites are fetched from the stored host on each call, so the handlers work with the
    // context they are given and keep no suite pointers.
    ctx.suites = ofx::fetch_suites(*host);
    log(LogLevel::Trace, kInteractTarget, "interact_main_entry: action={}", name);
    auto result = interact_dispatch(ctx, name, handle, in_args);
    if (!result) {
      log(LogLevel::Error, kInteractTarget, "interact_main_entry: result={}",
          ofx::display(result.error()));
      return ofx::status_for(result.error());
    }
    return *result == Reply::Default ? kOfxStatReplyDefault : kOfxStatOK;
  } catch (const std::exception& e) {
    return report_exception(e.what());
  } catch (...) {
    return report_exception("of unknown type");
  }
}

}  // namespace zelvik::ofx_plugin
