#include "gui/app/editor_panels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "core/sim/optics/color.hpp"
#include "core/util/log.hpp"
#include "gui/editing/ghost_selection.hpp"
#include "gui/ui/controls.hpp"
#include "gui/ui/frame_parts.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/widgets/flare_view/flare_view_panel.hpp"
#include "gui/widgets/lens/view.hpp"
#include "gui/widgets/lens_system_panel.hpp"
#include "gui/widgets/texture_inputs.hpp"

namespace zelvik::gui {
namespace {

// The engine's paths start at the light, far in front of the lens; the view draws them from the
// first surface on, as the light would only flatten the picture.
std::vector<lens::RayPath> view_rays(const std::vector<RayPath>& paths) {
  std::vector<lens::RayPath> out;
  out.reserve(paths.size());
  for (const RayPath& p : paths) {
    lens::RayPath r;
    const std::size_t first = p.points.size() > 2 ? 1 : 0;
    r.points.assign(p.points.begin() + static_cast<std::ptrdiff_t>(first), p.points.end());
    r.color = p.color;
    r.intensity = p.intensity;
    r.alive = p.alive;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<PixelSize> texture_size(const std::optional<core::HostTexture>& texture) {
  if (!texture) return std::nullopt;
  return PixelSize{texture->width, texture->height};
}

bool holds_clip_textures(const EditorSession& session) {
  return session.host_inputs && session.host_inputs->has_clip_textures();
}

template <class T>
void settings_window_step(bool& open_flag, render_settings::PostProcessWindow<T>& window, T& group,
                          core::RenderSettings& settings, ChangeReport& report,
                          ChangeReport (*draw)(render_settings::PostProcessWindow<T>&,
                                               core::RenderSettings&)) {
  if (open_flag) {
    window.open(group);  // the backup of the settings as the window first shows
    report.merge(draw(window, settings));
    open_flag = window.is_open();
  }
}

}  // namespace

EditorPanels::EditorPanels() {
  auto [sender, receiver] = lens::PickChannel::create();
  pick_sender = std::move(sender);
  pick_receiver = std::move(receiver);
}

namespace {
// Waits until the device has finished what was submitted, looking in every 2 ms rather than
// blocking on the device (which would hold off the window's frames meanwhile); gives up after
// 10 s.
void wait_for_idle_queue(gpu::Device device) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!device.poll(gpu::PollType::Poll) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
}  // namespace

std::shared_ptr<flare_view::PreparedFlareView> prepare_lens_view(
    EditorPanels& panels, const std::optional<LensViewGpu>& gpu, EditorSessionInputs& inputs) {
  panels.lens_gpu.reset();
  panels.lens_gpu_slot.reset();
  if (!gpu || !gpu->create || inputs.prepare_gpu_views) return nullptr;
  auto slot = std::make_shared<LensViewSlot>();
  panels.lens_gpu_slot = slot;
  // The flare view's pipeline, sampler, uniforms and fall-back texture are built on the same
  // thread, so the first frame after the notice has nothing left to compile.
  std::shared_ptr<flare_view::PreparedFlareView> flare;
  if (inputs.device) flare = std::make_shared<flare_view::PreparedFlareView>();
  // Both views draw once into small images here, so that the driver's compiles of their
  // fragment programs are done before the views are shown.
  inputs.prepare_gpu_views = [slot, flare, device = inputs.device,
                              create = gpu->create]() -> std::expected<void, std::string> {
    auto made = create();
    if (!made) return std::unexpected(made.error());
    bool drew = false;
    if (*made && device) {
      if (auto warm = (*made)->warm_up(); warm) {
        drew = true;
      } else {
        core::log_warn("zelvik_gui::app", "The lens view's warm-up draw failed: {}", warm.error());
      }
    }
    // The frames that first show the views draw every panel and the flare view too: the lens
    // view's first picture is spread over the frames after them.
    if (*made) (*made)->draw_first_picture_in_bands(true);
    {
      std::lock_guard lock(slot->mutex);
      slot->resources = std::move(*made);
    }
    if (flare) drew |= flare_view::prepare_flare_view_resources(*flare, *device, true);
    if (drew) wait_for_idle_queue(*device);
    return {};
  };
  return flare;
}

void draw_lens_system_side(ui::Toolkit& toolkit, EditorSession& session, EditorPanels& panels,
                           Instant now) {
  DocumentState& doc = session.doc;
  std::vector<widgets::GhostDrawSummary> summaries;
  summaries.reserve(session.draw_summaries.size());
  for (const DrawSummary& d : session.draw_summaries) {
    widgets::GhostDrawSummary s;
    s.path_id = d.path_id;
    s.kind = d.kind;
    if (d.barrel_element_index)
      s.barrel_element = static_cast<std::size_t>(*d.barrel_element_index);
    summaries.push_back(s);
  }
  widgets::LensSystemPanelContext ctx{doc.lens_system.elements,
                                      doc.ghost_setups,
                                      doc.selected_element,
                                      doc.selection,
                                      doc.render_settings.rendering.engine,
                                      summaries,
                                      panels.element_picked,
                                      panels.automatic_controls};
  const widgets::LensSystemKeys keys = widgets::lens_system_keys(
      toolkit.input(), ImGui::GetIO().WantTextInput, 0.18f * ImGui::GetContentRegionAvail().y);
  const widgets::LensSystemFrame frame = widgets::draw_automatic_controls_windows(ctx, keys);
  for (const core::GhostKind kind : frame.sort_requests) session.sort_ghosts_by_brightness(kind);
  session.request_preview_update(frame.report, now);
}

void draw_lens_view_area(ui::Toolkit& toolkit, EditorSession& session, EditorPanels& panels,
                         const std::optional<LensViewGpu>& gpu) {
  const DocumentState& doc = session.doc;
  // The frame that first shows the views paints every panel for the first time, the next one
  // the flare view: the lens view starts its first picture in the frame after those.
  if (!panels.lens_gpu && panels.lens_gpu_slot && session.gpu_view == GpuViewState::Ready) {
    std::lock_guard lock(panels.lens_gpu_slot->mutex);
    panels.lens_gpu = panels.lens_gpu_slot->resources;
    if (panels.lens_gpu) panels.lens_start_frames = 2;
  }
  const bool waits = panels.lens_start_frames > 0;
  if (waits) --panels.lens_start_frames;
  // The rays are converted once per result, not once per frame.
  if (session.ray_viz != panels.rays_from) {
    panels.rays_from = session.ray_viz;
    panels.rays = session.ray_viz ? view_rays(*session.ray_viz) : std::vector<lens::RayPath>{};
  }
  const bool has_ghost = effective_ghost_selection(doc.selection, doc.ghost_setups).has_value();

  lens::LensViewInputs in;
  in.elements = doc.lens_system.elements;
  if (doc.selected_element && *doc.selected_element < doc.lens_system.elements.size()) {
    in.selected_element = static_cast<std::uint32_t>(*doc.selected_element);
  }
  in.has_visible_selected_ghost = has_ghost;
  in.selected_ghost_rays = has_ghost && session.ray_viz ? &panels.rays : nullptr;
  in.pick_sender = panels.pick_sender;
  in.dark_mode = toolkit.theme().dark();
  in.wavelength_color_weights = core::wavelength_color_weights;
  const std::shared_ptr<lens::LensViewResources> resources = panels.lens_gpu;
  const auto composite = [&](std::uint32_t w, std::uint32_t h) {
    ui::FramePartTimer part("lens composite");
    auto image = resources->composite_to_image(w, h);
    panels.lens_image = image ? std::optional(*image) : std::nullopt;
    panels.lens_image_size = {w, h};
  };
  // Until the view's first picture is whole its panel stays empty.
  if (resources && gpu && gpu->show && !waits && resources->has_picture()) {
    in.image_for_size = [&](std::uint32_t w, std::uint32_t h) -> ImTextureID {
      if (!panels.lens_image || panels.lens_image_size != std::array{w, h}) composite(w, h);
      return panels.lens_image ? gpu->show(*panels.lens_image) : ImTextureID{};
    };
  }
  const lens::LensViewCallback callback =
      lens::draw_lens_view(panels.lens_view, session.ray_settings, in);
  if (resources && gpu && gpu->submit && waits) {
    toolkit.request_repaint();
  } else if (resources && gpu && gpu->submit) {
    std::vector<gpu::CommandBuffer> buffers;
    {
      ui::FramePartTimer part("lens passes");
      buffers = resources->prepare(callback);
    }
    // A still view renders nothing new: the image it shows stays as it is. Otherwise the image
    // shown this frame gets this frame's composite.
    const bool redrawn = !buffers.empty();
    if (redrawn) {
      ui::FramePartTimer part("lens submit");
      gpu->submit(std::move(buffers));
    }
    if (redrawn ||
        panels.lens_image_size != std::array{callback.target_width, callback.target_height}) {
      composite(callback.target_width, callback.target_height);
    }
    // A changed view is drawn at its own size first; the next frames draw it at twice the size.
    if (resources->refining()) toolkit.request_repaint();
  }
}

void open_requested_settings_windows(EditorSession& session, EditorPanels& panels) {
  if (!session.flare_view) return;
  flare_view::FlareViewPanel& toolbar = *session.flare_view;
  panels.starburst_window_open |= std::exchange(toolbar.starburst_window_open, false);
  panels.glow_window_open |= std::exchange(toolbar.glow_window_open, false);
  panels.openfx_window_open |= std::exchange(toolbar.openfx_window_open, false);
}

void draw_settings_windows(ui::Toolkit& toolkit, EditorSession& session, EditorPanels& panels,
                           Instant now) {
  core::RenderSettings& rs = session.doc.render_settings;
  ChangeReport report;
  settings_window_step(panels.starburst_window_open, panels.starburst, rs.starburst, rs, report,
                       &render_settings::starburst_window);
  settings_window_step(panels.glow_window_open, panels.glow, rs.glow, rs, report,
                       &render_settings::glow_window);
  // Called every frame, with empty flags while nothing changed.
  session.request_preview_update(report, now);

  if (!panels.openfx_window_open || !holds_clip_textures(session)) return;
  HostInputs& host = *session.host_inputs;
  widgets::TextureInputView view{
      host.snapshot_frame, texture_size(host.format_texture), texture_size(host.iris_texture),
      texture_size(host.dirtmap_texture), texture_size(host.barrel_texture)};
  core::SensorWindow& window = rs.sensor_window;
  widgets::TextureInputReports reports;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(340, 0), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("OpenFX", &open, ImGuiWindowFlags_NoCollapse)) {
    widgets::draw_texture_inputs_panel(view, host.openfx,
                                       {window.format_width_px, window.format_height_px}, reports);
  }
  ImGui::End();
  panels.openfx_window_open = open;
  if (reports.format_size_request) {
    window.format_width_px = reports.format_size_request->first;
    window.format_height_px = reports.format_size_request->second;
  }
  if (reports.inputs_changed) {
    // The plate shown under the preview follows the window's display and blend switches.
    flare_view::reupload_host_plate(session);
    const bool retrace = reports.format_size_request.has_value() || reports.iris_changed;
    session.request_preview_update(
        ChangeReport{.mark_changed = true,
                     .update = retrace ? PreviewUpdate::Retrace : PreviewUpdate::Redraw},
        now);
  } else if (reports.display_changed) {
    // The plate is composited by the flare view each frame; only a new frame is needed.
    toolkit.request_repaint();
  }
}

void take_lens_view_pick(EditorSession& session, EditorPanels& panels) {
  // Every pick that came in since the last frame, in order: the newest one decides.
  DocumentState& doc = session.doc;
  while (auto picked = panels.pick_receiver.try_receive()) {
    const lens::PickedElementId& id = *picked;
    if (id && *id < doc.lens_system.elements.size()) {
      doc.selected_element = static_cast<std::size_t>(*id);
      doc.selection.ghost_focus = false;
      panels.element_picked = true;
    } else {
      doc.selected_element.reset();
    }
  }
}

void request_selected_ghost_rays(ui::Toolkit& toolkit, EditorSession& session) {
  const std::optional<SelectedGhostVizRequest> wanted = session.wanted_ray_viz();
  if (!wanted) {
    session.ray_viz.reset();
    session.ray_viz_request.reset();
    session.link.pending_ray_viz.reset();
    return;
  }
  // An answer without rays (the ghost reaches nothing) is an answer too: asked once.
  if (session.ray_viz_request == wanted) return;
  if (session.link.pending_ray_viz && session.link.pending_ray_viz->second == wanted) return;
  if (session.engine_stopped()) return;
  if (!session.link.in_flight()) session.send_job(jobs::ComputeSelectedRayViz{*wanted});
  toolkit.request_repaint_after(std::chrono::milliseconds(16));
}

}  // namespace zelvik::gui
