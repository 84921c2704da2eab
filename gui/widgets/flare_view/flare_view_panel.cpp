/*
 * Draws the flare view inside an ImGui window, turns pointer, wheel and modifier input into edits,
 * and keeps the view's GPU resources and host plate current. On a frame, draw_editor_flare_view
 * gets the session's panel, prepares GPU resources once the session is ready, and calls
 * draw_flare_view with inputs gathered from the session. That function edits the document,
 * selection and view state directly, but collects the preview request in a report, which
 * apply_flare_view_report passes to the session. The picture is painted before pointer input is
 * handled, so a drag shows in a later frame. Painting, overlays and hit tests share the same view
 * geometry.
 */
#include "gui/widgets/flare_view/flare_view_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "gui/editing/ghost_selection.hpp"
#include "gui/picking/ghost_picking.hpp"
#include "gui/ui/frame_parts.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/widgets/flare_view/viewer_toolbar.hpp"

namespace zelvik::gui::flare_view {

namespace {

// The invisible button and the probe use the same string. ImGui shows nothing of a label that
// starts with "##", but still hashes it into the item's ID.
constexpr const char* kViewAreaId = "##flare_view_area";

ImU32 rgba(const std::array<std::uint8_t, 4>& c) {
  return IM_COL32(c[0], c[1], c[2], c[3]);
}

// Every channel scaled, plus a half, clamped to a byte.
ImU32 scaled(std::array<int, 4> c, float factor) {
  int out[4];
  // The cast truncates, so the added half rounds to the nearest value: 255 at a factor of 0.85 is
  // 216.75, which becomes 217. Alpha is scaled too, so a factor below one also makes the colour
  // more transparent.
  for (int i = 0; i < 4; ++i) out[i] = std::clamp(int(float(c[i]) * factor + 0.5f), 0, 255);
  return IM_COL32(out[0], out[1], out[2], out[3]);
}

// Returns a pointer into the caller's vector, valid until the elements are changed or reallocated,
// and null when the lens has no iris.
const core::Iris* first_iris(const std::vector<core::Element>& elements) {
  for (const core::Element& e : elements) {
    if (const auto* iris = std::get_if<core::Iris>(&e.kind)) return iris;
  }
  return nullptr;
}

// The picking functions work on a small state of their own, so callers copy the fields out, let
// the pick change them and write them back with store_hover. The four fields describe one pick and
// have to travel together, since the index refers to the candidate list.
picking::HoverPickState hover_state(const GhostSelectionState& s) {
  return {s.hover_point, s.hover_candidates, s.hover_index, s.hovered_ghost};
}
void store_hover(GhostSelectionState& s, const picking::HoverPickState& h) {
  s.hover_point = h.position;
  s.hover_candidates = h.hits;
  s.hover_index = h.index;
  s.hovered_ghost = h.candidate;
}
// The click counterpart of hover_state. It carries no candidate, because a click's pick is
// returned by click_pick and applied to the selection at once.
picking::ClickPickState click_state(const GhostSelectionState& s) {
  return {s.click_point, s.click_candidates, s.click_index};
}
void store_click(GhostSelectionState& s, const picking::ClickPickState& c) {
  s.click_point = c.position;
  s.click_candidates = c.hits;
  s.click_index = c.index;
}

// Whether this frame's events hold a release of `button`.
bool released_this_frame(const ui::InputLog& input, int button) {
  return std::any_of(
      input.events().begin(), input.events().end(), [button](const ui::InputEvent& e) {
        return e.kind == ui::InputKind::PointerButton && e.button == button && !e.pressed;
      });
}

// Adds up the frame's wheel events, so steps in opposite directions cancel out and a frame without
// wheel input gives zero.
float raw_wheel_sum(const ui::InputLog& input) {
  float sum = 0.0f;
  for (const ui::InputEvent& e : input.events()) {
    if (e.kind == ui::InputKind::Wheel) sum += e.y;
  }
  return sum;
}

// The sensor-window values a Ctrl-drag changes only while Ctrl stays down.
struct TemporarySlots {
  ImGuiID width, offset_x, offset_y;
};

// The value is stored under the ID and a "held" flag under the ID plus one. The flag is needed
// because a stored zero is a legitimate value and cannot mark an empty slot.
void hold_slot(ImGuiStorage& storage, ImGuiID id, float value) {
  storage.SetFloat(id, value);
  storage.SetBool(id + 1, true);
}

// Writes the held value back and clears the flag, so one hold is restored once. With nothing held
// it returns false and leaves the value untouched.
bool take_slot(ImGuiStorage& storage, ImGuiID id, float& value) {
  if (!storage.GetBool(id + 1, false)) return false;
  value = storage.GetFloat(id, value);
  storage.SetBool(id + 1, false);
  return true;
}

}  // namespace

// ---- arithmetic ----

float sensor_height_mm(const core::SensorWindow& w) {
  // The height follows from the format's pixel proportions: 1920 by 1080 with a width of 36 mm and
  // a height scale of 1 gives 20.25 mm. The floor under the pixel width prevents a division by
  // zero.
  return float(w.format_height_px) / std::max(float(w.format_width_px), 0.01f) * w.width_mm *
         w.height_scale;
}

// A plate with two non-zero sides decides the aspect; otherwise the sensor window does. A sensor
// height at or below kTiny falls back to a square image instead of dividing by almost nothing.
float image_aspect(const core::SensorWindow& window,
                   const std::optional<std::array<std::uint32_t, 2>>& plate) {
  if (plate && (*plate)[0] > 0 && (*plate)[1] > 0) return float((*plate)[0]) / float((*plate)[1]);
  const float h = sensor_height_mm(window);
  return h > kTiny ? window.width_mm / h : 1.0f;
}

// The view spans 2 / zoom units vertically, and its width follows the area's aspect. An area of
// 800 by 400 at zoom 2 gives half extents of 1 and 0.5. The zoom must not be zero; zoom_view and
// the panel's creation clamp it to the allowed range.
std::array<float, 2> view_half_extent(std::array<float, 2> area, float zoom) {
  const float a = area[1] > 0.0f ? area[0] / area[1] : 1.0f;
  return {a / zoom, 1.0f / zoom};
}

std::array<std::uint8_t, 4> linear_to_srgb8(const std::array<float, 3>& linear) {
  std::array<std::uint8_t, 4> out{0, 0, 0, 255};
  for (std::size_t i = 0; i < 3; ++i) {
    // Non-finite channels become zero before the clamp, because a NaN would pass through
    // std::clamp and make the later rounding to an integer meaningless.
    const float c = std::clamp(std::isfinite(linear[i]) ? linear[i] : 0.0f, 0.0f, 1.0f);
    // This is the sRGB transfer curve, linear near black and a power above that. A linear 0.5
    // comes out as about 0.735, which is stored as 188.
    const float s = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    out[i] = std::uint8_t(std::clamp(std::lround(s * 255.0f), 0L, 255L));
  }
  return out;
}

std::array<std::array<std::uint8_t, 4>, 3> view_background_colours(bool dark) {
  const float base = dark ? 19.0f : 223.0f;
  const float accent = dark ? 84.0f : 209.0f;
  const auto grey = [](float v) {
    const auto b = std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
    return std::array<std::uint8_t, 4>{b, b, b, 255};
  };
  const auto blend = [&](float t) {
    std::array<std::uint8_t, 4> out{0, 0, 0, 255};
    // The accent is bluer in the dark theme: its blue channel is 89, not 84.
    const float a[3] = {accent, accent, dark ? 89.0f : accent};
    for (int i = 0; i < 3; ++i)
      out[i] = std::uint8_t(std::clamp(std::lround(base + (a[i] - base) * t), 0L, 255L));
    return out;
  };
  // The first colour is half the base grey, and the other two mix the accent in by the given
  // share. In the dark theme the red channels are 10, 42 and 53; for the second, 19 + (84 - 19) *
  // 0.35 = 41.75 rounds to 42.
  return {grey(base * 0.5f), blend(dark ? 0.35f : 0.38f), blend(0.52f)};
}

// Maps a light position, with 0.5 as the image's middle, into view units, then to a share of the
// half extent, then to screen points around c. View y grows upwards and screen y downwards, hence
// the minus in the last line. With an 800 by 400 area at zoom 1, no pan and an image 2 units wide
// centred at zero, light x = 1 lands 200 points right of c.
std::array<float, 2> light_screen_point(const FlareViewState& view, std::array<float, 2> light,
                                        std::array<float, 2> c, std::array<float, 2> area) {
  const std::array<float, 2> half = view_half_extent(area, view.zoom);
  const float px = view.image_center[0] + (light[0] - 0.5f) * view.image_width;
  const float py = view.image_center[1] + (light[1] - 0.5f) * view.image_height;
  const float nx = (px - view.pan[0]) / std::max(half[0], kTiny);
  const float ny = (py - view.pan[1]) / std::max(half[1], kTiny);
  return {c[0] + area[0] * 0.5f * nx, c[1] - area[1] * 0.5f * ny};
}

// The full extent divided by the area's size in points. For 800 by 400 at zoom 1 both axes give
// 0.005, so a drag covers the same view distance in either direction. Sizes below one point count
// as one to avoid dividing by zero.
std::array<float, 2> view_units_per_point(std::array<float, 2> area, float zoom) {
  const float a = area[1] > 0.0f ? area[0] / area[1] : 1.0f;
  return {2.0f * a / (zoom * std::max(area[0], 1.0f)), 2.0f / (zoom * std::max(area[1], 1.0f))};
}

void pan_view(FlareViewState& view, std::array<float, 2> area, float dx, float dy) {
  const auto [kx, ky] = view_units_per_point(area, view.zoom);
  // The pan is the view's centre, so it moves against the pointer for the picture to move with it.
  // Dragging 10 points right at 0.005 units per point lowers pan x by 0.05. The y sign is flipped
  // because screen y grows downwards.
  view.pan[0] -= dx * kx;
  view.pan[1] += dy * ky;
}

void zoom_view(FlareViewState& view, float dx, float dy) {
  // Projects the drag onto the diagonal from bottom left to top right: moving right or up zooms
  // in, left or down zooms out. Ten points right and ten up give about 28.3, a factor of
  // exp(0.0566), or roughly 1.06.
  const float m = (2.0f * dx - 2.0f * dy) / std::sqrt(2.0f);
  // The exponential makes equal and opposite drags cancel and keeps the factor positive, as long
  // as the clamp is not reached.
  view.zoom = std::clamp(view.zoom * std::exp(0.002f * m), kMinZoom, kMaxZoom);
}

// A screen-space light is stored as a share of the image, so the view distance is divided by the
// image's size, which keeps the light under the pointer. The 3D light instead moves ten of its own
// units per view unit. In both cases a downward drag lowers y.
void move_light(core::RenderSettings& rs, const FlareViewState& view, std::array<float, 2> area,
                float dx, float dy) {
  const auto [kx, ky] = view_units_per_point(area, view.zoom);
  if (rs.light_type == core::LightType::ScreenSpaceLight) {
    rs.screen_light.x += dx * kx / std::max(view.image_width, kTiny);
    rs.screen_light.y -= dy * ky / std::max(view.image_height, kTiny);
  } else {
    rs.light_3d.x += 10.0f * dx * kx;
    rs.light_3d.y -= 10.0f * dy * ky;
  }
}

FlareViewCallback build_flare_view_callback(const FlareViewState& view,
                                            core::WorkingColorSpace working,
                                            std::array<float, 2> area, bool dark,
                                            DisplayTransform transform) {
  FlareViewCallback cb;
  const colour::Matrix3 m = colour::view_color_matrix(working, view.viewing_color_space);
  for (std::size_t r = 0; r < 3; ++r) {
    // Flattens the matrix row by row, so row 1, column 2 lands at index 5.
    for (std::size_t c = 0; c < 3; ++c) cb.view_matrix[r * 3 + c] = m[r][c];
  }
  cb.pan = view.pan;
  cb.half_extent = view_half_extent(area, view.zoom);
  cb.image_center = view.image_center;
  cb.image_size = {view.image_width, view.image_height};
  // A side of at least one keeps a collapsed area from giving a zero viewport. The plate and
  // format mixing fields are not set here; draw_flare_view fills them when a host session exists.
  cb.viewport_size = {std::max(area[0], 1.0f), std::max(area[1], 1.0f)};
  cb.background = view_background_colours(dark);
  cb.display_transform = transform;
  return cb;
}

// ---- session glue ----

ViewerColourState ocio_colour_management(const std::optional<std::string>& ocio,
                                         const OcioSessionSettings& saved) {
  // The saved transform, an OCIO one starting at a gamma curve until the artist picks OCIO again.
  ViewerColourState state = raw_colour_management(ocio, saved);
  // Only an unset variable means no configuration; an empty path is the bridge's to refuse.
  if (!ocio) return state;
  auto summary = colour::open_ocio_config_summary(*ocio);
  // A configuration that cannot be opened leaves the saved transform in place and adds the error
  // text. The configured flag is not set here, so flare_view_panel will not try to open that path.
  if (!summary) {
    state.error_text = colour::ocio_error_display(summary.error());
    core::log_warn(colour::kOcioLogTarget, "Failed to load OCIO config '{}': {}",
                   colour::lossy_utf8_text(*ocio), *state.error_text);
    return state;
  }
  const colour::OcioChoices choices = colour::ocio_choices_for_config(*summary, saved);
  state.configured = true;
  state.config_path = summary->config_path;
  // Empty choices become unset optionals, so later code has one way to test for a missing choice.
  // flare_view_panel turns them back into empty strings for its own OCIO state.
  const auto optional = [](const std::string& t) {
    return t.empty() ? std::nullopt : std::optional(t);
  };
  state.source_color_space = optional(choices.source_color_space);
  state.display = optional(choices.display);
  state.view = optional(choices.view);
  return state;
}

// Creates the panel on first use and seeds it from the session's framing and colour state. Later
// calls return the same panel unchanged, so changes to the framing after that do not reach it from
// here. The session owns the panel, and the reference is good for as long as it holds it.
FlareViewPanel& flare_view_panel(EditorSession& session) {
  if (!session.flare_view) {
    auto panel = std::make_shared<FlareViewPanel>();
    panel->view.image_width = session.framing.visible_width;
    // Just a starting value: draw_flare_view keeps the image width and recomputes the height from
    // the aspect on each call.
    panel->view.image_height = session.framing.visible_height;
    panel->view.zoom = std::clamp(session.framing.view_scale, kMinZoom, kMaxZoom);
    const ViewerColourState& c = session.colour;
    panel->ocio.display_transform = c.display_transform;
    panel->ocio.ocio_error = c.error_text;
    if (c.configured && c.config_path) {
      panel->ocio.ocio_config_path = c.config_path;
      panel->ocio.ocio_source_color_space = c.source_color_space.value_or("");
      panel->ocio.ocio_display = c.display.value_or("");
      panel->ocio.ocio_view = c.view.value_or("");
      if (auto summary = colour::open_ocio_config_summary(*c.config_path))
        panel->ocio_config = std::move(*summary);
    }
    session.flare_view = std::move(panel);
  }
  return *session.flare_view;
}

// Builds the GPU resources for prepare_flare_view to collect from the slot, and returns whether
// the warm-up draw succeeded. A failed warm-up is logged but does not discard the resources, so
// false does not mean that creation failed.
bool prepare_flare_view_resources(PreparedFlareView& slot, gpu::Device device, bool warm_up) {
  auto made = FlareViewResources::create(std::move(device), kFlareImageFormat);
  bool drew = false;
  if (made && warm_up) {
    if (auto warm = (*made)->warm_up(); warm) {
      drew = true;
    } else {
      core::log_warn("zelvik_gui::app", "The flare view's warm-up draw failed: {}", warm.error());
    }
  }
  // Taken after the GPU work is done, so a thread waiting on the slot is held up just for the
  // handover.
  std::lock_guard lock(slot.mutex);
  if (made) {
    slot.resources = std::move(*made);
  } else {
    slot.error = made.error();
  }
  return drew;
}

void prepare_flare_view(EditorSession& session, FlareViewPanel& panel) {
  // Either outcome is final for this panel: once it has resources or an error, later frames return
  // here and do not retry or log again.
  if (panel.gpu || panel.gpu_error) return;
  std::expected<std::shared_ptr<FlareViewResources>, std::string> made =
      std::unexpected(std::string());
  if (session.prepared_flare_view) {
    // Built on the preparation thread, which is done once the views are ready.
    std::lock_guard lock(session.prepared_flare_view->mutex);
    if (session.prepared_flare_view->resources) {
      // Moves the resources out, so the panel becomes their holder and the slot no longer keeps
      // them.
      made = std::move(session.prepared_flare_view->resources);
    } else {
      made = std::unexpected(
          session.prepared_flare_view->error.value_or("the preparation built nothing"));
    }
  } else if (!session.gpu_device) {
    panel.gpu_error = "no GPU device";
    return;
  } else {
    made = FlareViewResources::create(*session.gpu_device, kFlareImageFormat);
  }
  if (!made) {
    panel.gpu_error = made.error();
    core::log_error("zelvik_gui::app", "Failed to create the flare view's GPU resources: {}",
                    made.error());
    // The header then says why the views are missing; menus, saving and the prompts go on.
    session.gpu_view = GpuViewState::Failed;
    session.gpu_view_error = "flare view: " + made.error();
    return;
  }
  panel.gpu = std::move(*made);
  // Makes draw_flare_view skip painting on the first frame with these resources and ask for
  // another frame instead.
  panel.gpu_new = true;
  panel.gpu->show_placeholder();
  // New resources hold no plate yet, so the earlier upload no longer counts and follow_host_plate
  // has to run its upload again.
  panel.plate_checked = false;
  colour::OcioDisplayContext context = panel.gpu->ocio_context();
  // Applies the panel's OCIO settings to the new resources. The display transform is then copied
  // to the session so that both agree after the refresh.
  colour::refresh_ocio(panel.ocio, context);
  session.colour.display_transform = panel.ocio.display_transform;
}

// The document goes in as a reference, so draw_flare_view edits the session's own document through
// these inputs. The engine counters are a plain pointer without ownership. Use the result while
// the session is alive, ideally within the same frame.
FlareViewInputs flare_view_inputs(EditorSession& session) {
  return FlareViewInputs{.doc = session.doc,
                         .host_inputs = session.host_inputs,
                         .colour = session.colour,
                         .display_texture = session.display_texture,
                         .display_generation = session.engine_results,
                         .engine_problem = session.engine_problem,
                         .engine_counters = session.engine_counters.get(),
                         .pick_geometry = session.pick_geometry,
                         .preview_render_size = session.preview_render_size()};
}

void reupload_host_plate(EditorSession& session) {
  // Uploads nothing itself; the cleared flag makes follow_host_plate upload on the next draw. This
  // is needed when the pixels change but the request and the texture's address stay the same.
  if (session.flare_view) session.flare_view->plate_checked = false;
}

namespace {

// The plate follows the host's format clip: uploaded again when another request brings one.
void follow_host_plate(const std::optional<HostInputs>& host_inputs, FlareViewPanel& panel) {
  if (!panel.gpu) return;
  const std::optional<core::HostTexture>* clip =
      host_inputs ? &host_inputs->format_texture : nullptr;
  // The texture's address serves as its identity and is compared, not dereferenced. An address may
  // be reused by a later texture, which is why the request's ID is compared along with it.
  const void* identity = clip && *clip ? static_cast<const void*>(&**clip) : nullptr;
  const std::optional<std::uint64_t> request =
      host_inputs ? std::optional(host_inputs->session_id) : std::nullopt;
  if (panel.plate_checked && panel.uploaded_session == request && panel.uploaded_clip == identity)
    return;
  // Runs for a missing clip as well, passing an empty optional. The result is recorded below
  // either way, so having no clip does not cause an upload call on each frame.
  panel.format_warning = panel.gpu->upload_host_format_texture(clip ? *clip : std::nullopt);
  panel.plate_checked = true;
  panel.uploaded_session = request;
  panel.uploaded_clip = identity;
}

void draw_status_card(ui::Toolkit& toolkit, const FlareViewInputs& in, FlareViewPanel& panel,
                      ImVec2 min, ImVec2 size, bool dark) {
  const double now = toolkit.time();
  // A negative last time marks a card that has never been timed, so its first step is zero. The
  // maximum guards against a clock that goes backwards.
  const float dt = panel.last_time < 0 ? 0.0f : float(std::max(0.0, now - panel.last_time));
  panel.last_time = now;
  const bool shown = in.engine_problem.has_value();
  // The toolkit's boolean fade: a tenth of a second either way.
  panel.status_fade = std::clamp(panel.status_fade + (shown ? dt : -dt) / 0.1f, 0.0f, 1.0f);
  const float t = panel.status_fade;
  if (!(t > 0.0f) && !shown) return;
  if (size.x <= 0 || size.y <= 0) return;
  // Requested before the opacity test, because a problem that has just appeared may still have a
  // fade of zero. Nothing is drawn then, but the next frame has to come for the fade to rise.
  toolkit.request_repaint_after(std::chrono::milliseconds(16));
  if (!(t > 0.0f) || !in.engine_problem) return;
  const TraceInputProblem& problem = *in.engine_problem;

  // The card leaves 16 points on either side within its limits: an area 300 points wide gives a
  // card of 268. Below 252 points the minimum of 220 takes over.
  const float w = std::clamp(size.x - 32.0f, 220.0f, 420.0f);
  const ImVec2 centre(min.x + size.x * 0.5f, min.y + size.y * 0.5f);
  const ImVec2 card_min(centre.x - w * 0.5f, centre.y - 46.0f),
      card_max(centre.x + w * 0.5f, centre.y + 46.0f);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(card_min, card_max, IM_COL32(24, 10, 10, int(std::lround(210.0f * t))),
                      10.0f);
  draw->AddRect(card_min, card_max, scaled({220, 92, 92, 255}, 0.85f + 0.15f * t), 10.0f, 0, 1.0f);
  const ImVec2 saved = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(card_min.x + 12.0f, card_min.y + 12.0f));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(card_max.x - 12.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, scaled({220, 92, 92, 255}, 0.9f + 0.1f * t));
  ImGui::TextUnformatted(problem.title.c_str());
  ImGui::PopStyleColor();
  ui::probe_last_item(problem.title);
  ImGui::Dummy(ImVec2(0, 4.0f));
  const std::array<int, 4> detail =
      dark ? std::array<int, 4>{196, 196, 199, 255} : std::array<int, 4>{59, 59, 59, 255};
  ImGui::PushStyleColor(ImGuiCol_Text, scaled(detail, 0.75f + 0.25f * t));
  ImGui::TextUnformatted(problem.message.c_str());
  if (problem.element_index) {
    ImGui::Dummy(ImVec2(0, 4.0f));
    // The index counts from zero, while the text counts from one.
    const std::string line = fmt::format("Affected element: {}", *problem.element_index + 1);
    ImGui::TextUnformatted(line.c_str());
    ui::probe_last_item(line);
  }
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // Puts the layout cursor back, since the card is an overlay and must not push later items down.
  ImGui::SetCursorScreenPos(saved);
}

// Until the engine's first image the view says what it waits for.
void draw_engine_stage(const FlareViewInputs& in, ImVec2 min, ImVec2 size, bool dark) {
  if (in.display_texture || in.engine_problem || !in.engine_counters) return;
  if (size.x <= 0 || size.y <= 0) return;
  // Read once into a local, so the idle test and the text below use the same value even if the
  // engine moves on in between.
  const EngineStage stage = in.engine_counters->stage.load();
  // Between the engine's tasks before the first image it still prepares the first preview.
  const char* text = engine_stage_text(stage == EngineStage::Idle ? EngineStage::Preparing : stage);
  const ImVec2 extent = ImGui::CalcTextSize(text);
  const ImVec2 saved = ImGui::GetCursorScreenPos();
  // Whole coordinates keep the glyphs from being blurred across pixel boundaries.
  ImGui::SetCursorScreenPos(ImVec2(std::round(min.x + (size.x - extent.x) * 0.5f),
                                   std::round(min.y + (size.y - extent.y) * 0.5f)));
  ImGui::PushStyleColor(ImGuiCol_Text,
                        dark ? IM_COL32(196, 196, 199, 255) : IM_COL32(59, 59, 59, 255));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ui::probe_last_item(text);
  ImGui::SetCursorScreenPos(saved);
}

void draw_light_cursor(const FlareViewInputs& in, const FlareViewPanel& panel, ImVec2 min,
                       ImVec2 size) {
  const core::RenderSettings& rs = in.doc.render_settings;
  const core::PresetCursorSettings& cursor = in.doc.cursor_settings;
  if (rs.light_type != core::LightType::ScreenSpaceLight || !cursor.render) return;
  // A non-finite scale falls back to 1, and the range keeps the cursor visible and bounded. At
  // scale 1 the ring has a radius of 6 points.
  const float s = std::clamp(std::isfinite(cursor.scale) ? cursor.scale : 1.0f, 0.1f, 10.0f);
  const ImU32 colour = rgba(linear_to_srgb8(cursor.color));
  const auto p =
      light_screen_point(panel.view, {rs.screen_light.x, rs.screen_light.y},
                         {min.x + size.x * 0.5f, min.y + size.y * 0.5f}, {size.x, size.y});
  if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 c(p[0], p[1]);
  draw->AddCircle(c, 6.0f * s, colour, 0, 1.5f * s);
  // The four arms run from 3 to 13 points at scale 1, crossing the ring at 6 and leaving the exact
  // light position uncovered.
  const float a = 3.0f * s, b = 13.0f * s;
  draw->AddLine(ImVec2(c.x - a, c.y), ImVec2(c.x - b, c.y), colour, 1.5f * s);
  draw->AddLine(ImVec2(c.x + a, c.y), ImVec2(c.x + b, c.y), colour, 1.5f * s);
  draw->AddLine(ImVec2(c.x, c.y - a), ImVec2(c.x, c.y - b), colour, 1.5f * s);
  draw->AddLine(ImVec2(c.x, c.y + a), ImVec2(c.x, c.y + b), colour, 1.5f * s);
}

}  // namespace

// Draws the toolbar, the picture and the overlays, then handles input in a fixed order. Edits go
// straight into the document or the panel's view, and their preview requests are merged into one
// report. It needs a current ImGui window and returns without touching the session's preview
// itself; the caller must apply the report.
FlareViewReport draw_flare_view(ui::Toolkit& toolkit, const FlareViewInputs& in,
                                FlareViewPanel& panel, const FlareViewServices& services) {
  FlareViewReport report;
  const bool dark = toolkit.theme().dark();
  DocumentState& doc = in.doc;
  core::RenderSettings& rs = doc.render_settings;
  core::SensorWindow& sensor = rs.sensor_window;
  FlareViewState& view = panel.view;
  // Pass true when a saved document value changed, and false for selection or highlight changes,
  // which need a new image but do not mark the document as changed.
  const auto redraw = [&](bool document_edited) {
    report.change.merge(
        ChangeReport{.mark_changed = document_edited, .update = PreviewUpdate::Redraw});
  };

  // Has to come before the test for a held plate further down, or a newly arrived clip would be
  // reported as missing.
  follow_host_plate(in.host_inputs, panel);

  // 1. Image aspect and the preview size.
  const bool has_session = in.host_inputs.has_value();
  std::optional<std::array<std::uint32_t, 2>> plate;
  if (has_session && in.host_inputs->openfx.inherit_format_resolution &&
      in.host_inputs->format_texture) {
    const core::HostTexture& t = *in.host_inputs->format_texture;
    if (t.width > 0 && t.height > 0) plate = std::array<std::uint32_t, 2>{t.width, t.height};
  }
  const float aspect = image_aspect(sensor, plate);
  view.image_width = std::max(view.image_width, kTiny);
  // The width stays and the height follows the aspect: a width of 2 at 16:9 gives 1.125.
  view.image_height = view.image_width / std::max(aspect, kTiny);
  report.render_size = in.preview_render_size;

  // 2. The toolbar strip.
  const ImVec4 strip = dark ? ImVec4(27 / 255.0f, 27 / 255.0f, 27 / 255.0f, 1)
                            : ImVec4(250 / 255.0f, 250 / 255.0f, 248 / 255.0f, 1);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, strip);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 4));
  // One control height, or the icon buttons' 28-point cells when they are taller.
  const float strip_height = std::max(ImGui::GetFrameHeight(), 28.0f) + 8.0f;
  ImGui::BeginChild("##flare_view_toolbar", ImVec2(0, strip_height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_AlwaysUseWindowPadding);
  // BeginChild has already read the padding, so popping it here keeps it from reaching windows or
  // popups opened by the toolbar.
  ImGui::PopStyleVar();
  report.change.merge(draw_viewer_toolbar(toolkit, in, panel, services));
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // Read after the toolbar has run with the panel, so a transform chosen in this frame is both
  // reported and used for the paint below.
  report.display_transform = panel.ocio.display_transform;

  // 3. The view area: everything left, one region that senses clicks and drags.
  if (panel.gpu_error) {
    ImGui::TextDisabled("Flare view unavailable: %s", panel.gpu_error->c_str());
  }
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 area(std::max(avail.x, 0.0f), std::max(avail.y, 0.0f));
  const std::array<float, 2> area_size{area.x, area.y};
  const bool valid = area.x > 0 && area.y > 0;

  // 4 and 5. The matrix and the paint step, drawn before the area so that the area's overlays
  // sit on top of the picture.
  const bool plate_exists = panel.gpu && panel.gpu->has_format_texture();
  // Set when the host settings ask to show the plate but the view holds none.
  // apply_flare_view_report then switches that setting off.
  report.hide_format_texture =
      has_session && in.host_inputs->openfx.display_format_texture && !plate_exists;
  // The exchange clears the flag as it tests it, so the painting is skipped for one frame and the
  // requested repaint draws the picture.
  if (panel.gpu && std::exchange(panel.gpu_new, false)) {
    toolkit.request_repaint();
  } else if (valid && panel.gpu) {
    FlareViewCallback cb = build_flare_view_callback(view, rs.working_color_space, area_size, dark,
                                                     panel.ocio.display_transform);
    if (has_session) {
      const OpenFxViewSettings& fx = in.host_inputs->openfx;
      cb.format_mix = fx.format_mix_factor;
      cb.format_blend = static_cast<std::uint8_t>(fx.format_blend_mode);
      cb.plate = fx.display_format_texture && plate_exists ? 1 : 0;
    }
    if (in.display_texture) {
      const PreviewTexture& t = *in.display_texture;
      // The texture is bound again when its view or size differs from what the resources already
      // show, which avoids repeating that work on unchanged frames.
      if (!panel.gpu->displays(t.view) ||
          panel.gpu->display_size() != std::array{t.width, t.height}) {
        panel.gpu->set_display_texture(t.texture, t.view, t.width, t.height);
      }
    }
    const ImGuiIO& io = ImGui::GetIO();
    const float ppp = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0f;
    const auto pixels = [ppp](float points) {
      // Converts points to framebuffer pixels, so 800 points at a scale of 2 render 1600 pixels
      // wide. The clamp keeps each side at one pixel or more and bounds the size of the image.
      return std::uint32_t(std::clamp(std::lround(points * ppp), 1L, 16384L));
    };
    panel.gpu->display_content(in.display_generation);
    auto image = [&] {
      ui::FramePartTimer part("flare paint");
      return panel.gpu->render_to_image(cb, pixels(area.x), pixels(area.y));
    }();
    if (image) {
      if (void* id = toolkit.gpu_texture_id(*image)) {
        ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(id), min,
                                             ImVec2(min.x + area.x, min.y + area.y));
      }
    }
  }

  bool hovered = false, active = false, activated = false, deactivated = false;
  // ImGui does not accept an invisible button with a zero side, so a collapsed area gets no item
  // and the four flags stay false.
  if (valid) {
    ImGui::InvisibleButton(kViewAreaId, area,
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    ui::probe_last_item(kViewAreaId);
    // These queries refer to the last submitted item, so they must be read before the overlays
    // submit their text.
    hovered = ImGui::IsItemHovered();
    active = ImGui::IsItemActive();
    activated = ImGui::IsItemActivated();
    deactivated = ImGui::IsItemDeactivated();
  }
  const ImVec2 after = ImGui::GetCursorScreenPos();

  // 6 and 7. The light cursor and the status card.
  if (valid) draw_light_cursor(in, panel, min, area);
  if (valid) draw_engine_stage(in, min, area, dark);
  draw_status_card(toolkit, in, panel, min, area, dark);
  // The overlays move the cursor to place their text; this returns it to just below the view area
  // for whatever the window draws next.
  ImGui::SetCursorScreenPos(after);

  // 8. Modifiers, and the sensor values a Ctrl-drag changes for as long as Ctrl is held.
  ImGuiIO& io = ImGui::GetIO();
  const bool ctrl = io.KeyCtrl, shift = io.KeyShift, command = io.KeySuper;
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  const TemporarySlots slots{ImGui::GetID("##flare_ctrl_width_mm"),
                             ImGui::GetID("##flare_ctrl_offset_x_mm"),
                             ImGui::GetID("##flare_ctrl_offset_y_mm")};
  // The values are saved on the press, before the drag code further down can change them in this
  // frame.
  if (ctrl && activated) {
    hold_slot(storage, slots.width, sensor.width_mm);
    hold_slot(storage, slots.offset_x, sensor.offset_x_mm);
    hold_slot(storage, slots.offset_y, sensor.offset_y_mm);
  } else if (!ctrl) {
    bool restored = take_slot(storage, slots.width, sensor.width_mm);
    // take_slot stands on the left so that it always runs. The other way round, a restored width
    // would short-circuit the test and leave the offset unrestored with its flag still set.
    restored = take_slot(storage, slots.offset_x, sensor.offset_x_mm) || restored;
    restored = take_slot(storage, slots.offset_y, sensor.offset_y_mm) || restored;
    if (restored) {
      redraw(true);
      toolkit.request_repaint();
    }
  }

  // 9. Wheel steps, from the raw events (the toolkit turns a Shift-wheel sideways).
  const int wheel_step = picking::hover_wheel_step(raw_wheel_sum(toolkit.input()));

  // The pointer mapped into the image and onto the sensor, for the hit test.
  const auto hits_at = [&](ImVec2 q) -> std::optional<std::vector<core::GhostIdentity>> {
    // An empty optional means that no hit test was possible, which differs from a test that hit
    // nothing. A click is ignored in the first case, but in the second the empty list still goes
    // to click_pick.
    if (in.pick_geometry.empty() || !valid) return std::nullopt;
    picking::FlareViewGeometry geometry;
    geometry.area_center = {min.x + area.x * 0.5f, min.y + area.y * 0.5f};
    geometry.area_size = area_size;
    geometry.zoom = view.zoom;
    geometry.pan = view.pan;
    geometry.image_center = view.image_center;
    geometry.image_width = view.image_width;
    geometry.image_height = view.image_height;
    const auto uv = picking::view_point_to_image(geometry, {q.x, q.y});
    if (!uv) return std::nullopt;
    picking::SensorFrame frame{sensor.width_mm, sensor_height_mm(sensor), sensor.crop_x,
                               sensor.crop_y,   sensor.offset_x_mm,       sensor.offset_y_mm};
    const auto point = picking::image_point_to_sensor(frame, *uv);
    const core::Iris* iris = first_iris(doc.lens_system.elements);
    return picking::ghosts_at_view_point(
        in.pick_geometry, visible_ghost_setups(doc.selection, doc.ghost_setups),
        iris ? std::optional<core::Iris>(*iris) : std::nullopt, point);
  };
  // Evaluated afresh at each call, because the steps below change the selection and need its state
  // before and after.
  const auto selected = [&] { return effective_ghost_selection(doc.selection, doc.ghost_setups); };
  const ImVec2 pointer = io.MousePos;
  // ImGui reports an invalid position when there is no mouse, and such a point must not reach the
  // hit test.
  const bool pointer_known = ImGui::IsMousePosValid(&pointer);

  // 10. The Shift-hover preview.
  if (shift) {
    picking::HoverPickState hover = hover_state(doc.selection);
    if (ctrl || command || !hovered) {
      // The reset says whether there was something to clear, so holding Shift with Ctrl or outside
      // the area does not ask for a redraw on each frame. The state is stored in both cases, as
      // the pick may have changed its other fields.
      if (picking::reset_hover_pick(hover)) {
        store_hover(doc.selection, hover);
        redraw(false);
      } else {
        store_hover(doc.selection, hover);
      }
    } else if (pointer_known) {
      const auto hits = hits_at(pointer);
      if (!hits || hits->empty()) {
        if (picking::reset_hover_pick(hover)) {
          store_hover(doc.selection, hover);
          doc.selection.highlight_selected_ghost = true;
          redraw(false);
        } else {
          store_hover(doc.selection, hover);
        }
      } else if (picking::hover_pick(hover, {pointer.x, pointer.y}, *hits, wheel_step)) {
        store_hover(doc.selection, hover);
        // The preview is shown through the highlight, so it is switched on even if the user had
        // turned it off for the selected ghost.
        doc.selection.highlight_selected_ghost = true;
        redraw(false);
      } else {
        store_hover(doc.selection, hover);
      }
    }
  }

  const ImVec2 delta = io.MouseDelta;
  const bool moved =
      std::isfinite(delta.x) && std::isfinite(delta.y) && (delta.x != 0.0f || delta.y != 0.0f);
  const float dx = moved ? delta.x : 0.0f, dy = moved ? delta.y : 0.0f;

  // 11. Middle-button drag: the sensor offset with Ctrl, else the view pans.
  if (active && ImGui::IsMouseDown(ImGuiMouseButton_Middle) && moved) {
    if (ctrl) {
      // The offset changes by 0.2 % of the sensor width per point, so the drag feels alike on
      // small and large sensors. Ten points at a width of 36 mm move it by 0.72 mm.
      sensor.offset_x_mm -= 2.0f * dx * sensor.width_mm * 0.001f;
      sensor.offset_y_mm += 2.0f * dy * sensor.width_mm * 0.001f;
      redraw(true);
    } else {
      // Panning touches the panel's view and not the document, so nothing is added to the report.
      pan_view(view, area_size, dx, dy);
    }
  }

  // 13 and 14. Clicks: the primary one picks a ghost, the secondary one toggles the highlight.
  const auto clicked = [&](int button) {
    const float threshold = io.MouseDragThreshold;
    // A click needs a press that began on the area, a release of this button in this frame, and a
    // pointer that never strayed past the drag threshold in between. Squares are compared because
    // ImGui stores the squared distance: a threshold of 6 allows up to 36.
    return deactivated && released_this_frame(toolkit.input(), button) &&
           io.MouseDragMaxDistanceSqr[button] <= threshold * threshold;
  };
  if (clicked(0) && pointer_known) {
    if (auto hits = hits_at(pointer)) {
      picking::ClickPickState click = click_state(doc.selection);
      // The selection from before the click is passed along with the hits, so it has to be read
      // before select_ghost_by_identity changes it.
      const auto before = selected();
      const auto pick = picking::click_pick(click, {pointer.x, pointer.y}, *hits, before);
      store_click(doc.selection, click);
      if (select_ghost_by_identity(doc.selection, doc.ghost_setups, pick)) {
        // Picking a ghost turns the highlight on, and ending up with no selection turns it off.
        doc.selection.highlight_selected_ghost = selected().has_value();
        redraw(false);
      }
    }
  }
  if (clicked(1) && selected()) {
    doc.selection.highlight_selected_ghost = !doc.selection.highlight_selected_ghost;
    redraw(false);
  }

  // 15. Shift released: the candidate becomes the selection.
  if (!shift && doc.selection.hovered_ghost) {
    picking::HoverPickState hover = hover_state(doc.selection);
    const auto candidate = picking::take_hover_candidate(hover);
    store_hover(doc.selection, hover);
    if (select_ghost_by_identity(doc.selection, doc.ghost_setups, candidate)) {
      doc.selection.highlight_selected_ghost = selected().has_value();
    }
    // Redraws even when the selection did not change, because the image may still show the hover
    // preview that has just ended.
    redraw(false);
  }

  // 16. Primary drag: the light follows the pointer, traced at once.
  if (active && ImGui::IsMouseDown(ImGuiMouseButton_Left) && moved) {
    move_light(rs, view, area_size, dx, dy);
    // Moving the light asks for a retrace, whereas the sensor and selection edits above ask for a
    // redraw.
    report.change.merge(ChangeReport{.mark_changed = true, .update = PreviewUpdate::Retrace});
  }

  // 17. Secondary drag: the sensor width with Ctrl, else the zoom.
  if (active && ImGui::IsMouseDown(ImGuiMouseButton_Right) && moved) {
    if (ctrl) {
      // Uses the same diagonal as zoom_view, but adds instead of multiplying: ten points to the
      // right widen the sensor by about 1.41 mm.
      sensor.width_mm += 0.1f * (2.0f * dx - 2.0f * dy) / std::sqrt(2.0f);
      redraw(true);
    } else {
      zoom_view(view, dx, dy);
    }
  }
  return report;
}

// Carries the frame's results into the session. The preview size is passed on even when nothing
// changed, but an update is requested just for a non-empty change, and the merged report makes
// that one request per call.
void apply_flare_view_report(EditorSession& session, const FlareViewReport& report, Instant now) {
  session.colour.display_transform = report.display_transform;
  if (report.hide_format_texture && session.host_inputs)
    session.host_inputs->openfx.display_format_texture = false;
  session.follow_view_render_size(report.render_size);
  if (report.change.any()) session.request_preview_update(report.change, now);
}

void draw_editor_flare_view(ui::Toolkit& toolkit, EditorSession& session,
                            const FlareViewServices& services) {
  FlareViewPanel& panel = flare_view_panel(session);
  // Resources are prepared once the session's GPU side is ready. Until then, or after a failure,
  // the view is still drawn: the toolbar and the pointer input work without a picture.
  if (session.gpu_view == GpuViewState::Ready) prepare_flare_view(session, panel);
  apply_flare_view_report(session,
                          draw_flare_view(toolkit, flare_view_inputs(session), panel, services),
                          frame_instant(toolkit));
}

}  // namespace zelvik::gui::flare_view
