/*
 * Serves the window's render tasks on a worker thread. engine_worker_loop lowers the thread's
 * priority, may start a warming thread, builds a PreviewEngine and enters its loop; the loop hands
 * each task to run_task, which sets the scene, checks the ghost lists and then dispatches on the
 * kind of job. Results go back through a channel, and the bool that travels up from each send
 * tells the loop whether anybody still listens. State is kept between tasks to save work: the
 * scene inputs, the texture keys, the target size, an owed pick trace and a newer task already
 * taken from the channel. Each of these has to be cleared or updated when the renderer's own state
 * changes, or a later task skips work it needs.
 */
#include "gui/engine/engine.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/gpu/instance.hpp"

#include "core/sim/fatal.hpp"
#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/sim/mesh/iris_clip.hpp"
#include "core/sim/optics/color.hpp"
#include "core/util/log.hpp"

namespace zelvik::gui {
namespace {

constexpr const char* kRenderSizeTitle = "Render size is too large";
constexpr const char* kTextureTitle = "OpenFX texture injection failed";
constexpr const char* kUnavailableTitle = "Standard renderer unavailable";
constexpr const char* kUnavailableMessage =
    "The current trace scene could not be prepared for the Standard renderer.";
constexpr const char* kOverflowTitle = "Standard renderer output capacity exceeded";
constexpr const char* kOverflowMessage =
    "The current Standard renderer batch produced more primitives than fit in its output buffer. "
    "Rendering was stopped to avoid displaying an incomplete result. Reduce Batch Size or "
    "Quality.";
constexpr const char* kThumbnailTitle = "Thumbnail export failed";
constexpr const char* kGhostListTitle = "Invalid ghost setups";

// A list the tracer does not have stays without a count, which is not the same as a count of 0:
// check_task_ghost_setups resolves nothing when both counts are missing.
core::GhostPathCounts path_counts(const core::GhostTracer& tracer) {
  core::GhostPathCounts counts;
  if (tracer.lens_paths) counts.lens = tracer.lens_paths->size();
  if (tracer.lens_body_paths) counts.lens_body = tracer.lens_body_paths->size();
  return counts;
}

bool is_legacy(const core::RenderSettings& settings) {
  return settings.rendering.engine == core::RenderEngine::Legacy;
}

// Codes the kind as 0 for a lens ghost and 1 for a body ghost, the same coding that score_ghosts
// reads back from a draw range.
core::SelectedGhost draw_selection(const std::optional<core::GhostIdentity>& ghost) {
  if (!ghost) return {};
  return {ghost->path_id, static_cast<std::uint8_t>(ghost->kind == core::GhostKind::Lens ? 0 : 1)};
}

core::GpuPreviewSettings preview_settings(const WorkerTask& task) {
  const StandardPreviewParams& p = task.standard_preview_params;
  core::GpuPreviewSettings s;
  s.trace_budget = task.pixel_budget;
  s.ghost_batch_size = task.ghost_batch_size;
  s.spectral_interpolation_steps = task.spectral_interpolation_steps;
  s.scout_grid_limit = p.scout_grid_limit;
  s.scout_samples_per_cell = p.scout_samples_per_cell;
  s.adaptive_mode = p.adaptive_mode;
  s.subdivision_limit = p.subdivision_limit;
  s.trace_param_a = p.trace_param_a;
  s.trace_param_b = p.trace_param_b;
  s.trace_param_c = p.trace_param_c;
  s.intensity_scale = p.intensity_scale;
  s.trace_threshold = static_cast<float>(p.trace_threshold_bits);
  s.trace_mode = p.trace_mode;
  s.additional_refinement = task.additional_refinement;
  return s;
}

// The ghosts of the lens the ray request names, looked up in the task's resolved lists.
std::optional<std::vector<RayPath>> preview_ray_viz(const core::GhostTracer& tracer,
                                                    const core::GhostSetups& lists,
                                                    const SelectedGhostVizRequest& request) {
  const auto& list =
      request.kind == core::GhostKind::Lens ? lists.lens_ghosts : lists.lens_body_ghosts;
  const bool listed = std::any_of(list.begin(), list.end(), [&](const core::GhostSetup& s) {
    return s.kind == request.kind && s.path_id == request.path_id;
  });
  // A request can name a ghost that the lists no longer hold. It then gets no rays, and the tracer
  // is not asked for that path.
  if (!listed) return std::nullopt;
  return trace_single_ghost(tracer, request.path_id, request.kind, request.spectrum,
                            request.draw_dead_rays, static_cast<float>(request.wavelength_nm),
                            request.show_single_alive_ray);
}

// How often a progressive render hands the viewer an image copied between devices: each copy
// waits for the batch to finish and moves the whole image, so not every batch is shown.
constexpr std::chrono::milliseconds kCopyInterval{90};

// The steps of one task as they finish, for a time line in the log ("scene 3.1 ms, GPU 80.2
// ms, ..."; the steps' times add up to the whole).
class StepClock {
 public:
  // Gives the step the time since the previous mark, or since construction for the first one. Work
  // between two marks therefore counts for the later one, even if its name does not mention it.
  void mark(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    if (!text_.empty()) text_ += ", ";
    text_ += fmt::format("{} {:.1f} ms", step, ms);
    total_ += ms;
    // Takes the reading from above instead of a new one, so the time spent on formatting falls
    // into the next step and the steps still add up to the whole.
    last_ = now;
  }
  std::string text() const { return fmt::format("{:.1f} ms: {}", total_, text_); }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double total_ = 0.0;
  std::string text_;
};

// With trace logging the renderer times a preview's stages (each waited for on its own, which
// makes the preview a little slower) and the log gives them with the GPU tracer's passes.
class StageLog {
 public:
  explicit StageLog(core::FrameRenderer& renderer)
      : renderer_(renderer), on_(core::log_enabled(engine_log_target, core::LogLevel::Trace)) {
    // The renderer keeps a pointer to timings_ from here on, so this object has to live until the
    // render it measures is over.
    if (on_) renderer_.measure_stages(&timings_);
  }
  // Takes the pointer back before timings_ goes, on early returns too. Otherwise the next render
  // would write into a dead object.
  ~StageLog() {
    if (on_) renderer_.measure_stages(nullptr);
  }
  // A copy would withdraw the renderer's pointer when it is destroyed, while the first object
  // still measures.
  StageLog(const StageLog&) = delete;
  StageLog& operator=(const StageLog&) = delete;
  void log(std::string_view what, std::uint64_t task_id) {
    if (!on_) return;
    std::string text = fmt::format("scene draw {:.1f} ms, image passes {:.1f} ms",
                                   timings_.draw * 1e3, timings_.post_process * 1e3);
    if (const auto& g = timings_.gpu_passes) {
      text += "; GPU passes:";
      for (std::size_t i = 0; i < core::kGpuPreviewPassCount; ++i) {
        // Passes that took no time are left out, to keep the log line short.
        if (g->seconds[i] <= 0.0) continue;
        text += fmt::format(" {} {:.1f}", core::gpu_preview_pass_name(core::GpuPreviewPass(i)),
                            g->seconds[i] * 1e3);
      }
      text += fmt::format(
          " ms; {} batches, {} CPU rays ({:.1f} ms), {} records, {} splats, "
          "{} mesh and {} reduced triangles",
          g->batches, g->cpu_rays, g->cpu_seconds * 1e3, g->triangles, g->splats, g->mesh_triangles,
          g->reduced_triangles);
    }
    core::log(core::LogLevel::Trace, engine_log_target, "{} {} stages: {}", what, task_id, text);
  }

 private:
  core::FrameRenderer& renderer_;
  bool on_ = false;
  core::FrameTimings timings_;
};

// FNV-1a with 64 bits: each byte is mixed in by XOR before the multiplication. The start value
// comes from the caller, so a hash can be carried on over several blocks, and an empty block
// returns it unchanged.
std::uint64_t fnv1a(std::uint64_t hash, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

// Null for Idle and for a value outside the enum, so a caller has to test the pointer before it
// uses it as text.
const char* engine_stage_text(EngineStage stage) {
  switch (stage) {
    case EngineStage::Preparing:
      return "Preparing";
    case EngineStage::CompilingShaders:
      return "Compiling shaders";
    case EngineStage::Rendering:
      return "Rendering";
    case EngineStage::Idle:
      break;
  }
  return nullptr;
}

DisplayCopies::DisplayCopies(gpu::Device render_device, DisplayDevice display)
    : render_(std::move(render_device)), display_(std::move(display)) {}

// Moves the image through the CPU: texture to read-back buffer on the rendering device, then from
// the mapped bytes into a texture of the window's device. It blocks until the rendering device has
// finished the copy. The target is never the slot published last, so the image on show is not
// overwritten.
std::expected<PreviewTexture, std::string> DisplayCopies::publish(const gpu::Texture& source,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height) {
  // A size of 0 becomes 1, as the renderer's targets do in ensure_render_size; the GPU accepts no
  // empty texture.
  const std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
  const std::uint64_t texel = gpu::block_copy_size(source.format());
  const std::uint64_t align = gpu::COPY_BYTES_PER_ROW_ALIGNMENT;
  // Rounds the row up to the alignment that texture-to-buffer copies demand. With 100 texels of 8
  // bytes and an alignment of 256, 800 becomes (800 + 255) / 256 * 256 = 1024. The same padded row
  // has to be given when the bytes are written to the other device.
  const std::uint64_t row = (std::uint64_t{w} * texel + align - 1) / align * align;
  const std::uint64_t bytes = row * h;
  if (row > 0xFFFFFFFFull)
    return std::unexpected(std::string("the preview image is too wide to copy"));
  // The buffer only grows, so it may be larger than this image needs; mapping and reading are
  // therefore limited to the first `bytes` bytes. If creation fails, the old buffer and its size
  // stay a matching pair.
  if (readback_bytes_ < bytes) {
    auto buffer =
        render_.create_buffer({"zelvik_editor_display_readback", bytes,
                               gpu::BufferUsage::CopyDst | gpu::BufferUsage::MapRead, false});
    if (!buffer) return std::unexpected(buffer.error().message);
    readback_ = *buffer;
    readback_bytes_ = bytes;
  }
  gpu::CommandEncoder encoder = render_.create_command_encoder({"zelvik_editor_display_copy"});
  encoder.copy_texture_to_buffer({source, 0, {}},
                                 {readback_, {0, static_cast<std::uint32_t>(row), h}}, {w, h, 1});
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(commands.error().message);
  render_.queue().submit(*commands);
  // The result has two levels: nothing at all when the request was dropped, and inside it the
  // error of a mapping that failed. The wait also covers the copy submitted just before.
  const auto mapped = gpu::map_and_wait(readback_, render_, 0, bytes);
  if (!mapped) return std::unexpected(std::string("the preview image read-back was dropped"));
  if (!*mapped) return std::unexpected(mapped->error().message);

  // Picked only after the read-back succeeded, so a failure up to here leaves the slots as they
  // were.
  const std::size_t index = slot_for(w, h, source.format());
  std::optional<PreviewTexture>& slot = slots_[index];
  if (!slot || slot->width != w || slot->height != h || slot->texture.format() != source.format()) {
    slot.reset();  // its memory goes back before the new texture takes as much
    auto texture =
        display_.device.create_texture({"zelvik_editor_display_image",
                                        {w, h, 1},
                                        1,
                                        1,
                                        gpu::TextureDimension::D2,
                                        source.format(),
                                        gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst |
                                            gpu::TextureUsage::TextureBinding});
    // From the mapping on, each way out has to unmap the buffer: a buffer still mapped cannot be
    // the target of the next copy. The slot was emptied above, which slot_for treats as a normal
    // state.
    if (!texture) {
      readback_.unmap();
      return std::unexpected(texture.error().message);
    }
    auto view = texture->create_view();
    if (!view) {
      readback_.unmap();
      return std::unexpected(view.error().message);
    }
    // The slot is filled once both texture and view exist, so a failure leaves it empty and not
    // half made.
    slot = PreviewTexture{*texture, *view, w, h};
  }
  // The window's device copies the image into its staging memory without holding its lock.
  display_.queue.write_texture({slot->texture, 0, {}}, readback_.get_mapped_range(0, bytes),
                               {0, static_cast<std::uint32_t>(row), h}, {w, h, 1});
  // The bytes are in the window's staging memory by now, and the next publish needs the buffer
  // unmapped.
  readback_.unmap();
  // A texture write waits in the queue for the next submission. Submitting no command buffers
  // sends it on its way now, without depending on when the window next draws.
  display_.queue.submit(std::span<const gpu::CommandBuffer>{});
  // The stamps grow with each publish, so the smallest one marks the slot whose image is oldest.
  written_[index] = ++publishes_;
  // Set only at the very end: if a publish fails on the way, the slot the viewer still shows stays
  // protected from reuse.
  last_ = index;
  return *slot;
}

// Picks the slot to overwrite, never the one published last, so there must be at least one slot
// besides it. Between two slots that both match the size, with stamps 4 and 5, the one with 4 is
// taken; an empty slot is preferred to replacing a texture of another size.
std::size_t DisplayCopies::slot_for(std::uint32_t width, std::uint32_t height,
                                    gpu::TextureFormat format) const {
  std::optional<std::size_t> best;
  // Of a kind: 0 a texture of this size, 1 an empty slot, 2 another size; then the oldest.
  const auto kind = [&](std::size_t i) {
    const auto& s = slots_[i];
    if (!s) return 1;
    return s->width == width && s->height == height && s->texture.format() == format ? 0 : 2;
  };
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (last_ == i) continue;  // the viewer shows it
    if (!best || kind(i) < kind(*best) || (kind(i) == kind(*best) && written_[i] < written_[*best]))
      best = i;
  }
  return *best;
}

// Builds the key by which aperture_inputs tells whether an image is already on the GPU. All pixel
// bytes are hashed on each call, which costs a pass over the image but spares an upload when
// nothing changed.
std::expected<HostTextureKey, std::string> host_texture_key(const core::HostTexture& texture) {
  if (texture.width == 0 || texture.height == 0) {
    return std::unexpected(std::string("host texture has empty dimensions"));
  }
  HostTextureKey key;
  key.width = texture.width;
  key.height = texture.height;
  key.hash =
      fnv1a(0xcbf29ce484222325ull, texture.pixels.data(), texture.pixels.size() * sizeof(float));
  // A missing mapping counts as the default one, so an image without a mapping and one that spells
  // out the default get the same key.
  const core::HostTextureMapping m = texture.mapping.value_or(core::HostTextureMapping{});
  // Compares the mapping by bits and not by value: a NaN then equals itself and does not force an
  // upload each time, while 0.0 and -0.0 count as different.
  key.mapping_bits = {
      std::bit_cast<std::uint32_t>(m.scale_x), std::bit_cast<std::uint32_t>(m.scale_y),
      std::bit_cast<std::uint32_t>(m.offset_x), std::bit_cast<std::uint32_t>(m.offset_y)};
  return key;
}

// Returns either the lists to work with or a GhostRefreshRequired, which run_task sends in place
// of doing the job. A stored path id that does not fit the scene's path counts thus stops the task
// before it reaches the tracer.
GhostCheck check_task_ghost_setups(const core::GhostPathCounts& paths, const WorkerTask& task) {
  core::GhostSetups lists = task.ghost_setups();
  const bool has_paths = paths.lens.has_value() || paths.lens_body.has_value();
  // Builds fresh lists for the current path counts and merges the stored ones into them. A missing
  // count is taken as 0 here.
  const auto resolve = [&] {
    return core::merge_with_stored(
        core::fresh_ghost_setups(paths.lens.value_or(0), paths.lens_body.value_or(0)), lists);
  };
  if (std::holds_alternative<jobs::RefreshGhosts>(task.job)) {
    // Without paths there is nothing to resolve against: the task's lists stand.
    return has_paths ? resolve() : lists;
  }
  if (const auto* preview = std::get_if<jobs::RenderPreview>(&task.job);
      preview && preview->update != PreviewUpdate::Retrace) {
    // An update that does not retrace keeps its lists as they are, even if their ids no longer
    // fit. The other kinds of job go on to the test below.
    return lists;
  }
  // Ids that fit leave the task's lists untouched, and so does a scene without paths, as there is
  // nothing to measure them against.
  if (!has_paths || core::ghost_ids_fit(lists, paths)) return lists;
  results::GhostRefreshRequired refresh;
  refresh.task_id = task.task_id;
  refresh.setups = resolve();
  refresh.lens_ghosts_before = lists.lens_ghosts.size();
  refresh.lens_ghosts_after = refresh.setups.lens_ghosts.size();
  refresh.body_ghosts_before = lists.lens_body_ghosts.size();
  refresh.body_ghosts_after = refresh.setups.lens_body_ghosts.size();
  refresh.requested_refresh = false;
  // The job was not carried out; it travels with the answer, so the receiver knows which one this
  // was.
  refresh.job = task.job;
  return refresh;
}

// A ghost's score is the largest colour channel among the vertices its draw range indexes. There
// is one score for each range, in the order of the ranges; a range with no usable vertex scores 0.
// With an iris given, vertices whose rays it cuts off do not count.
std::vector<GhostScore> score_ghosts(const core::GhostMeshBatch& batch,
                                     const std::optional<core::IrisParameters>& iris) {
  std::vector<GhostScore> scores;
  scores.reserve(batch.draw_ranges.size());
  for (const core::GhostDrawRange& range : batch.draw_ranges) {
    float best = 0.0f;
    // The sum is made in std::size_t so that it cannot wrap at 32 bits, then cut to the index
    // buffer. A range starting at 4 with 6 indices in a buffer of 8 reads 4 to 7.
    const std::size_t end = std::min<std::size_t>(
        std::size_t{range.first_index} + range.index_count, batch.indices.size());
    for (std::size_t i = range.first_index; i < end; ++i) {
      const std::uint32_t index = batch.indices[i];
      if (index >= batch.vertices.size()) continue;
      const core::GhostVertex& v = batch.vertices[index];
      if (iris) {
        std::vector<core::TraceEvent> crossings;
        // At most three crossings are read from a vertex, whatever number the range states.
        for (std::uint32_t k = 0; k < std::min<std::uint32_t>(range.iris_crossings, 3); ++k) {
          const auto p = core::unpack_half2(v.iris_positions[k]);
          crossings.push_back(core::IrisEvent{{p[0], p[1]}});
        }
        if (core::ray_clipped_by_iris(iris, crossings)) continue;
      }
      const auto a = core::unpack_half3(v.color);
      const auto b = core::unpack_half3(v.previous_color);
      // Both colours of the vertex count, so a ghost that is bright in just one of them still
      // ranks high.
      for (float c : {a[0], a[1], a[2], b[0], b[1], b[2]}) {
        if (c > best) best = c;  // a NaN never wins
      }
    }
    scores.push_back(
        {range.path_id, best, range.kind == 0 ? core::GhostKind::Lens : core::GhostKind::LensBody});
  }
  return scores;
}

// Sorting needs a strict order, which a plain float comparison does not give once a NaN turns up;
// integer keys do.
bool compare_ghost_scores(const GhostScore& a, const GhostScore& b) {
  // Descending in the total order of floats: flip the bits of negatives so that integers sort
  // like the floats (a positive NaN above every number).
  const auto key = [](float f) {
    // The shift gives a mask of 0 for positive numbers and 0x7FFFFFFF for negative ones. So 1.0
    // keeps 0x3F800000, -1.0 turns from 0xBF800000 into 0xC07FFFFF and -2.0 from 0xC0000000 into
    // 0xBFFFFFFF; as signed integers these sort as 1, -1, -2.
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  const auto ka = key(a.score), kb = key(b.score);
  if (ka != kb) return ka > kb;
  // Equal scores go by ascending path id, so the same brightness gives the same order on each run.
  return a.path_id < b.path_id;
}

// Puts the scored ghosts at the front, in the order of `sorted`, by swapping within the list;
// nothing is added or lost. With the list 1, 2, 3 and the scores 3, 1, the first swap gives 3, 2,
// 1 and the second 3, 1, 2. Ghosts without a score end up behind, not necessarily in their old
// order.
void reorder_by_scores(std::vector<core::GhostSetup>& list, const std::vector<GhostScore>& sorted) {
  std::size_t p = 0;
  for (const GhostScore& s : sorted) {
    if (p >= list.size()) break;
    // The search starts at the next free place, so ghosts already placed do not move again, and a
    // path id that occurs twice finds its next entry.
    const auto found =
        std::find_if(list.begin() + static_cast<std::ptrdiff_t>(p), list.end(),
                     [&](const core::GhostSetup& g) { return g.path_id == s.path_id; });
    // A score without a ghost in the list uses up no place.
    if (found == list.end()) continue;
    std::iter_swap(list.begin() + static_cast<std::ptrdiff_t>(p), found);
    ++p;
  }
}

// Encodes a linear value with the inverse gamma: 0.5 with gamma 2.2 gives about 0.73, times 255
// and rounded 186. Values above 1, infinity included, end at 255. Gamma has to be a positive
// number.
std::uint8_t encode_thumbnail_channel(float linear, float gamma) {
  // std::clamp lets a NaN through, and converting a NaN to an integer is undefined, so it becomes
  // black first.
  if (std::isnan(linear)) return 0;
  const float c = std::clamp(linear, 0.0f, 1.0f);
  const float v = std::round(std::pow(c, 1.0f / gamma) * 255.0f);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// The comma expression sets the stage to CompilingShaders before the renderer is built, so that
// the window can show it during that long step. It reads counters_, which therefore has to be
// declared before renderer_ in the class.
PreviewEngine::PreviewEngine(gpu::Device device, gpu::Queue queue, Receiver<WorkerTask> jobs,
                             Sender<EngineResult> results, std::shared_ptr<EngineCounters> counters,
                             std::optional<DisplayDevice> display)
    : jobs_(std::move(jobs)),
      results_(std::move(results)),
      counters_(counters ? std::move(counters) : std::make_shared<EngineCounters>()),
      renderer_((counters_->stage = EngineStage::CompilingShaders, device), std::move(queue)) {
  // The renderer was given the device without a move, so it can be moved on here. Whether copies_
  // exists decides later how images reach the window: as copies, or as the renderer's own output
  // texture.
  if (display) copies_.emplace(std::move(device), std::move(*display));
  counters_->stage = EngineStage::Idle;
}

// None for a task that does not draw with the Standard engine; a thumbnail is among these, as it
// is drawn with Legacy whatever its settings say. The light's y is turned round on the preset's
// copy alone: 0.25 from the bottom becomes 0.75 from the top.
std::optional<core::RenderPreset> standard_warm_preset(const WorkerTask& task) {
  if (std::holds_alternative<jobs::GenerateThumbnail>(task.job) || is_legacy(task.render_settings))
    return std::nullopt;
  core::RenderPreset preset;
  preset.lens_system = {task.elements, task.label};
  preset.render_settings = task.render_settings;
  // The editor's screen light counts y from the bottom; the preset's from the top.
  if (preset.render_settings.light_type == core::LightType::ScreenSpaceLight)
    preset.render_settings.screen_light.y = 1.0f - preset.render_settings.screen_light.y;
  preset.ghost_setups = task.ghost_setups();
  return preset;
}

// The engine's main loop. It ends when the job channel is closed and empty or when a send finds no
// receiver. Between tasks it uses the idle time, first for the starburst of the first preview and
// then for an owed pick trace, and both look for a waiting task before they start.
void PreviewEngine::run(std::optional<WorkerTask> first, std::jthread warming) {
  next_ = std::move(first);
  warming_ = std::move(warming);
  // Work submitted without a wait (a starburst made ahead) is finished before the renderer
  // goes.
  struct FinishGpu {
    core::FrameRenderer& renderer;
    ~FinishGpu() { renderer.device().poll(gpu::PollType::Wait); }
  } finish_gpu{renderer_};
  for (;;) {
    std::optional<WorkerTask> task;
    // next_ holds a task taken from the channel during earlier work. It is older than whatever the
    // channel holds now, so it goes first.
    if (next_) {
      task = std::move(next_);
      // An optional stays engaged after a move from it. Without the reset, the emptied task would
      // be served again in the next round.
      next_.reset();
    } else {
      task = jobs_.receive();
    }
    if (!task) return;  // the GUI dropped its job sender
    ++counters_->tasks;
    counters_->stage = EngineStage::Rendering;
    bool open = false;
    try {
      open = run_task(std::move(*task));
    } catch (const core::FatalError& e) {
      core::log_error(engine_log_target, "Engine task failed: {}", e.what());
      // The exception left no answer about the channel, so it is asked directly. As long as the
      // GUI listens, one failed task does not end the engine.
      open = !results_.disconnected();
    }
    counters_->stage = EngineStage::Idle;
    if (!open) return;
    try {
      prepare_first_preview();
    } catch (const core::FatalError& e) {
      core::log_error(engine_log_target, "Engine preparation failed: {}", e.what());
    }
    // With nothing else to do, the owed pick geometry.
    if (!next_ && owed_pick_ && scene_is_document_) {
      // A newer task goes before the owed trace. The trace also needs the document's scene in the
      // renderer, so it does not run right after a thumbnail, which sets a scene of its own.
      if (auto waiting = jobs_.try_receive()) {
        next_ = std::move(waiting);
        continue;
      }
      try {
        open = trace_owed_pick();
      } catch (const core::FatalError& e) {
        core::log_error(engine_log_target, "Engine pick trace failed: {}", e.what());
        // Dropped, since the trace would otherwise be tried again, and could fail again, after
        // each later task.
        owed_pick_.reset();
        open = !results_.disconnected();
      }
      if (!open) return;
    }
  }
}

// Traces the ghosts of the last settled preview slice by slice, joins the meshes and sends the
// pick geometry. True means the engine goes on, also when the trace was put off: owed_pick_ then
// stays set and a later call starts again from the first slice, because the joined batch is local.
// False means the results have no receiver.
bool PreviewEngine::trace_owed_pick() {
  if (!owed_pick_ || next_) return true;
  core::GhostMeshBatch batch;
  core::GhostMeshBatch part;
  // A newer task waits for the ghosts under way, and between slices for none: with debug
  // logging, the longest slice is logged.
  const bool timed = core::log_enabled(engine_log_target, core::LogLevel::Debug);
  double longest_ms = 0.0;
  std::size_t done = 0;
  const auto log_slices = [&](const char* outcome) {
    if (timed) {
      core::log_debug(engine_log_target,
                      "Pick trace of task {} {} after {} slices, longest {:.1f} ms",
                      owed_pick_->task_id, outcome, done, longest_ms);
    }
  };
  for (const core::GhostSetups& slice : ghost_trace_slices(owed_pick_->ghosts, kPickTraceSlice)) {
    if (auto waiting = jobs_.try_receive()) {
      next_ = std::move(waiting);
      log_slices("put off");
      return true;
    }
    const auto slice_start = std::chrono::steady_clock::now();
    // Within the slice too: a newer task waits only for the ghosts under way.
    auto traced = renderer_.trace_ghosts(slice, part, [this] { return jobs_.waiting(); });
    if (!traced) {
      // The id is copied first, as the reset destroys the object that holds it. The debt is
      // dropped because the same ghosts would meet the same error again.
      const std::uint64_t id = owed_pick_->task_id;
      owed_pick_.reset();
      return send(results::Failed{id, engine_problem(kRenderSizeTitle, traced.error())});
    }
    // A trace that succeeds but yields false was broken off by the callback; its part is
    // incomplete and must not join the batch.
    if (!*traced) {
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - slice_start)
                                            .count());
      log_slices("put off within a slice");
      // The newer task is served next (none: the GUI closed the channel, which ends the engine).
      if (auto waiting = jobs_.try_receive()) next_ = std::move(waiting);
      return true;
    }
    try {
      core::append_ghost_mesh(batch, std::move(part));
    } catch (const core::MeshLimitError& e) {
      const std::uint64_t id = owed_pick_->task_id;
      owed_pick_.reset();
      return send(results::Failed{id, engine_problem(kRenderSizeTitle, e.what())});
    }
    // The part is used again for the next slice and was moved from just now, so it is put into a
    // known empty state.
    core::clear_ghost_mesh_batch(part);
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - slice_start)
                                          .count());
    ++done;
  }
  log_slices("finished");
  // Built only after the last slice, so the window never gets pick geometry for just some of the
  // ghosts.
  results::GhostPickGeometry pick{owed_pick_->task_id, build_ghost_pick_meshes(batch),
                                  summarize_draw_ranges(batch.draw_ranges)};
  owed_pick_.reset();
  return send(std::move(pick));
}

// Cuts the ghosts that are to be rendered into lists of at most ghosts_per_slice, with lens and
// body ghosts never mixed in one slice. Five lens ghosts and three body ghosts with a size of 2
// give slices of 2, 2, 1 and then 2, 1.
std::vector<core::GhostSetups> ghost_trace_slices(const core::GhostSetups& ghosts,
                                                  std::size_t ghosts_per_slice) {
  // With a size of 0 the loop below would not move forward.
  const std::size_t per = std::max<std::size_t>(ghosts_per_slice, 1);
  std::vector<core::GhostSetups> slices;
  const auto cut = [&](const std::vector<core::GhostSetup>& list, std::uint64_t render_count,
                       bool body) {
    // A render count above the list's length takes the whole list; a smaller one leaves out the
    // ghosts at its end.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(render_count, static_cast<std::uint64_t>(list.size())));
    for (std::size_t first = 0; first < n; first += per) {
      const std::size_t last = std::min(n, first + per);
      core::GhostSetups slice;
      // Cleared by hand, so that a slice holds its own ghosts and nothing else, whatever a new
      // GhostSetups starts with.
      slice.lens_ghosts.clear();
      slice.lens_body_ghosts.clear();
      std::vector<core::GhostSetup>& into = body ? slice.lens_body_ghosts : slice.lens_ghosts;
      into.assign(list.begin() + static_cast<std::ptrdiff_t>(first),
                  list.begin() + static_cast<std::ptrdiff_t>(last));
      // The count of the other kind has to be 0 and this one the slice's full size, since the
      // counts decide how much of each list is rendered.
      slice.lens_ghost_render_count = body ? 0 : into.size();
      slice.body_ghost_render_count = body ? into.size() : 0;
      slices.push_back(std::move(slice));
    }
  };
  // Lens ghosts come before body ghosts and each list keeps its order, so the joined mesh follows
  // the order of the lists.
  cut(ghosts.lens_ghosts, ghosts.lens_ghost_render_count, false);
  cut(ghosts.lens_body_ghosts, ghosts.body_ghost_render_count, true);
  return slices;
}

// Waits while the results channel is full and returns false once the GUI has dropped its end. The
// callers pass that false up to the main loop, which then ends.
bool PreviewEngine::send(EngineResult result) {
  return results_.send(std::move(result));
}

// Returns what the send returned, not whether the task worked: true after a reported failure keeps
// the engine running.
bool PreviewEngine::fail(const WorkerTask& task, std::string title, std::string message) {
  return send(results::Failed{task.task_id, engine_problem(std::move(title), std::move(message))});
}

// Without copies_ the window gets the renderer's own texture; with it, this call waits for the GPU
// and makes a copy. size_ has to match the targets by then, so ensure_render_size comes before.
std::expected<PreviewTexture, std::string> PreviewEngine::shown_output() {
  if (!copies_)
    return PreviewTexture{renderer_.output_texture(), renderer_.output_view(), size_[0], size_[1]};
  auto copy = copies_->publish(renderer_.output_texture(), size_[0], size_[1]);
  if (copy) ++counters_->display_copies;
  return copy;
}

bool PreviewEngine::preview_failed(const WorkerTask& task, const core::PreviewError& error) {
  switch (error.kind) {
    case core::PreviewError::Kind::Unavailable:
      return fail(task, kUnavailableTitle, kUnavailableMessage);
    case core::PreviewError::Kind::Overflow:
      return fail(task, kOverflowTitle, kOverflowMessage);
    case core::PreviewError::Kind::Failed:
      // Left to the general return below, which passes the renderer's own message on; the kinds
      // above have fixed texts.
      break;
  }
  return fail(task, kRenderSizeTitle, error.message);
}

// True when the targets were remade, false when they already had this size. After true, a window
// that shares the target holds an outdated one, so the callers send the output again.
std::expected<bool, std::string> PreviewEngine::ensure_render_size(std::uint32_t width,
                                                                   std::uint32_t height) {
  const std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
  if (size_[0] == w && size_[1] == h) return false;
  if (auto ok = renderer_.resize(w, h); !ok) return std::unexpected(ok.error());
  // Noted only after success, so the next task tries a resize that failed once more.
  size_ = {w, h};
  return true;
}

// Brings the iris, dirt and barrel images to the renderer and uploads just those whose key differs
// from the cached one. Each upload is counted, while clearing a texture is not.
std::expected<void, std::string> PreviewEngine::aperture_inputs(const WorkerTask& task) {
  const auto slot = [&](const std::optional<core::HostTexture>& input,
                        std::optional<HostTextureKey>& cached,
                        core::InputTexture which) -> std::expected<void, std::string> {
    if (!input) {
      // Clears the texture only if one was set before, so tasks without this image cost nothing.
      if (cached) {
        cached.reset();
        renderer_.clear_texture(which);
      }
      return {};
    }
    auto key = host_texture_key(*input);
    if (!key) return std::unexpected(key.error());
    if (cached && *cached == *key) return {};
    if (auto ok = renderer_.set_texture(which, input); !ok) return ok;
    // The key is stored after the upload succeeded; stored earlier, a failed upload would pass for
    // done in the next task.
    cached = *key;
    ++counters_->texture_uploads;
    return {};
  };
  if (auto ok = slot(task.iris_texture, cache_.iris, core::InputTexture::Iris); !ok) return ok;
  if (auto ok = slot(task.dirtmap_texture, cache_.dirtmap, core::InputTexture::DirtMap); !ok) {
    return ok;
  }
  // The editor's tasks carry a host barrel image or fall back to the built-in texture.
  if (!task.barrel_texture) {
    // barrel_known separates "the default is set" from "nothing was set yet": the first task has
    // to set the built-in texture even though no image has changed.
    if (cache_.barrel_known && cache_.barrel == ApertureInputCache::Barrel::Default) return {};
    if (auto ok = renderer_.set_default_barrel_texture(); !ok) return ok;
    cache_.barrel = ApertureInputCache::Barrel::Default;
    cache_.barrel_key.reset();
    cache_.barrel_known = true;
    ++counters_->texture_uploads;
    return {};
  }
  auto key = host_texture_key(*task.barrel_texture);
  if (!key) return std::unexpected(key.error());
  if (cache_.barrel_known && cache_.barrel == ApertureInputCache::Barrel::Custom &&
      cache_.barrel_key == *key) {
    return {};
  }
  if (auto ok = renderer_.set_texture(core::InputTexture::Barrel, task.barrel_texture); !ok) {
    return ok;
  }
  cache_.barrel = ApertureInputCache::Barrel::Custom;
  cache_.barrel_key = *key;
  cache_.barrel_known = true;
  ++counters_->texture_uploads;
  return {};
}

std::expected<core::GhostSetups, std::string> PreviewEngine::expanded_ghosts(
    const WorkerTask& task, const core::GhostSetups& lists) {
  return renderer_.expand_ghost_setups(lists, task.selected_ghost, task.ghost_visibility_filter);
}

// The order matters: the scene comes first because the path counts for the ghost check are those
// of the tracer it sets up, and the lists are checked before any job uses them. A false return
// ends the engine; a task that failed and was reported returns true.
bool PreviewEngine::run_task(WorkerTask task) {
  const bool thumbnail = std::holds_alternative<jobs::GenerateThumbnail>(task.job);
  // What the warming thread works out, the renders find done (a refresh needs none of it).
  if (warming_.joinable() && !std::holds_alternative<jobs::RefreshGhosts>(task.job)) {
    const auto start = std::chrono::steady_clock::now();
    // After the join the thread is no longer joinable, so this wait happens for one task at most.
    warming_.join();
    core::log_debug(
        engine_log_target, "Task {} waited {:.1f} ms for the warming thread", task.task_id,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // Stays false if setting the scene fails or throws, which keeps the idle work of the main loop
  // from using a scene that is not the document's.
  scene_is_document_ = false;
  if (auto ok = set_task_scene(task); !ok) {
    return send(results::Failed{task.task_id, describe_trace_input_error(ok.error())});
  }
  // A thumbnail uses its own format, so what the renderer holds after it is not the document's
  // scene.
  scene_is_document_ = !thumbnail;
  // An owed pick trace answers the window's latest task.
  if (owed_pick_ && !thumbnail) owed_pick_->task_id = task.task_id;
  if (const auto* preview = std::get_if<jobs::RenderPreview>(&task.job)) {
    previewed_ = true;
    // A retrace makes the old debt pointless. A settled retrace of the Standard engine sets a new
    // one after its image.
    if (preview->update == PreviewUpdate::Retrace) owed_pick_.reset();
  }
  // The sort sends pick geometry of its own, made from a full trace.
  if (std::holds_alternative<jobs::SortGhostsByBrightness>(task.job)) owed_pick_.reset();
  GhostCheck check = check_task_ghost_setups(path_counts(renderer_.tracer()), task);
  if (auto* refresh = std::get_if<results::GhostRefreshRequired>(&check)) {
    return send(std::move(*refresh));
  }
  const core::GhostSetups& lists = std::get<core::GhostSetups>(check);
  if (thumbnail) {
    // Copied out, because the task is changed on the next line and handed on as modifiable.
    const jobs::GenerateThumbnail job = std::get<jobs::GenerateThumbnail>(task.job);
    task.set_ghost_setups(lists);
    return render_thumbnail(task, job);
  }

  struct Dispatch {
    PreviewEngine& engine;
    WorkerTask& task;
    const core::GhostSetups& lists;
    bool operator()(const jobs::RefreshGhosts&) {
      return engine.send(results::GhostsRefreshed{task.task_id, lists});
    }
    bool operator()(const jobs::RenderPreview& job) {
      // A progressive request with the Legacy engine is drawn as a settled preview instead, in one
      // go.
      if (job.intent == PreviewIntent::ProgressiveInteractive && !is_legacy(task.render_settings)) {
        return engine.render_progressive(task, lists);
      }
      return engine.render_settled(task, lists);
    }
    bool operator()(const jobs::SortGhostsByBrightness& job) {
      return engine.sort_ghosts(task, lists, job.kind);
    }
    bool operator()(const jobs::ComputeSelectedRayViz& job) {
      auto viz = preview_ray_viz(engine.renderer_.tracer(), lists, job.request);
      return engine.send(results::SelectedRayViz{task.task_id, std::move(viz), job.request});
    }
    bool operator()(const jobs::GenerateThumbnail&) { return true; }  // handled above
  };
  // The handlers get the task as modifiable, so the visit works on a copy of the job and not on a
  // part of that task.
  const EngineJob job = task.job;
  return std::visit(Dispatch{*this, task, lists}, job);
}

// Skips the set-up when elements, settings and the presence of an iris image equal those of the
// last scene. For the iris its presence is enough, because set_scene learns no more than that; the
// image itself is compared in aperture_inputs.
std::expected<void, core::TraceInputError> PreviewEngine::set_task_scene(const WorkerTask& task) {
  const bool iris = task.iris_texture.has_value();
  if (scene_inputs_ && scene_inputs_->iris_texture == iris &&
      scene_inputs_->settings == task.render_settings && scene_inputs_->elements == task.elements) {
    return {};
  }
  // Forgotten before the attempt: if set_scene fails or throws, the next task must not take the
  // renderer's scene for the one noted here.
  scene_inputs_.reset();
  // The editor's screen light counts y from the bottom, as the document stores it.
  if (auto ok = renderer_.set_scene(task.elements, task.render_settings,
                                    core::ScreenLightOrigin::Bottom, iris);
      !ok) {
    return ok;
  }
  ++counters_->scene_sets;
  scene_inputs_ = SceneInputs{task.elements, task.render_settings, iris};
  return {};
}

// Records the starburst before the first preview is asked for, when another task, such as a ghost
// refresh, has already set the document's scene. A task that waits goes first; the work is then
// put off, not given up.
void PreviewEngine::prepare_first_preview() {
  if (previewed_ || !scene_is_document_ || !scene_inputs_ || next_) return;
  if (auto waiting = jobs_.try_receive()) {
    next_ = std::move(waiting);
    return;
  }
  // Set before the attempt, so it is made once at most, whether or not it succeeds.
  previewed_ = true;
  const auto start = std::chrono::steady_clock::now();
  auto made = renderer_.prepare_starburst(scene_inputs_->elements);
  if (!made) {
    // The preview makes it itself, and says what failed.
    core::log_warn(engine_log_target, "The starburst was not made ahead: {}", made.error());
    return;
  }
  if (!*made) return;
  ++counters_->starbursts_prepared;
  core::log_debug(
      engine_log_target, "The first preview's starburst recorded ahead in {:.1f} ms ({})",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
      jobs_.waiting() ? "a task came meanwhile" : "no task waiting");
}

// Draws the quick image in batches and sends it while it grows. The callback decides after each
// batch whether to go on, and a newer task stops the render early, though not before a first image
// was sent.
bool PreviewEngine::render_progressive(WorkerTask& task, const core::GhostSetups& lists) {
  const auto& job = std::get<jobs::RenderPreview>(task.job);
  // With debug logging the first image's time line is logged: each step's milliseconds, the
  // GPU's finishing of the batch told apart from the copy to the window's device.
  const bool timed = core::log_enabled(engine_log_target, core::LogLevel::Debug);
  StepClock steps;
  auto expanded = expanded_ghosts(task, lists);
  if (!expanded) return fail(task, kGhostListTitle, expanded.error());
  steps.mark("ghost lists");
  std::optional<std::vector<RayPath>> ray_viz;
  if (job.update == PreviewUpdate::Retrace && task.ray_viz) {
    ray_viz = preview_ray_viz(renderer_.tracer(), lists, *task.ray_viz);
    steps.mark("selected ghost's rays");
  }
  if (!renderer_.prepare_standard_scene())
    return fail(task, kUnavailableTitle, kUnavailableMessage);
  steps.mark("scene");
  if (auto ok = aperture_inputs(task); !ok) return fail(task, kTextureTitle, ok.error());
  if (auto size = ensure_render_size(task.render_width, task.render_height); !size) {
    return fail(task, kRenderSizeTitle, size.error());
  }
  steps.mark("inputs and size");
  // The debt is kept but now follows this preview's ghosts, whose selection or filter may differ
  // from those of the preview that left it.
  if (owed_pick_) owed_pick_->ghosts = *expanded;
  core::GpuPreviewSettings settings = preview_settings(task);
  // The quick image draws its large smooth triangles at the coarsest reduced target: their
  // outlines blur over a few more of the scene's pixels, and the driver fills far fewer.
  settings.reduced_factor = core::kMaxReducedFactor;
  // Its bands split as the settled preview's: the same ghosts look the same in both, and the
  // settled preview finds the decision made.
  if (task.settled_width > 0 && task.settled_height > 0) {
    if (auto padded = renderer_.padded_size(task.settled_width, task.settled_height))
      settings.split_target = *padded;
  }
  // The request points into `expanded`, which must stay alive and unchanged until the render
  // returns.
  const core::PreviewRequest request{task.elements, &*expanded,
                                     draw_selection(task.highlighted_ghost), settings};
  StageLog stages(renderer_);
  // The callback can only say "go on" or "stop". Whether the results channel is still alive is
  // carried out of it through this variable.
  bool open = true;
  std::optional<std::chrono::steady_clock::time_point> last_copy;
  const auto batch_done = [&](bool last) {
    // A newer task cuts the render short; it is served next.
    const auto newer = [&] {
      if (auto waiting = jobs_.try_receive()) {
        next_ = std::move(waiting);
        return true;
      }
      return false;
    };
    const auto now = std::chrono::steady_clock::now();
    // Copies are spaced out, but the first and the last image are exempt. With batches done at 0,
    // 40, 80 and 120 ms, the images of 0 and 120 are sent. A batch that is not shown still looks
    // for a newer task.
    if (copies_ && !last && last_copy && now - *last_copy < kCopyInterval) return !newer();
    results::Preview preview;
    preview.task_id = task.task_id;
    const bool first_image = !last_copy;
    if (timed && first_image) {
      steps.mark("recording and submission");
      // The copy waits for the GPU anyway; a shared target is not waited for.
      if (copies_) {
        renderer_.device().poll(gpu::PollType::Wait);
        steps.mark("GPU");
      }
    }
    auto shown = shown_output();
    if (!shown) {
      // The failure is reported and the render stopped; `open` tells the main loop whether the
      // report found a receiver.
      open = fail(task, kRenderSizeTitle, shown.error());
      return false;
    }
    if (timed && first_image) {
      steps.mark(copies_ ? "copy to the window" : "output");
      core::log_debug(engine_log_target, "Quick preview {}: first image after {}", task.task_id,
                      steps.text());
      stages.log("Quick preview", task.task_id);
    }
    // Uses the time from before the copy, so the copy itself counts towards the interval.
    last_copy = now;
    preview.output = std::move(*shown);
    preview.complete = last ? 1 : 0;
    preview.pick_geometry_pending = job.update == PreviewUpdate::Retrace;
    preview.image_rendered = true;
    // The rays go with the final image alone, so they are moved out only once; a render cut short
    // sends none.
    if (last) preview.ray_viz = std::move(ray_viz);
    if (!send(std::move(preview))) {
      open = false;
      return false;
    }
    // After the last batch there is nothing left to cut short, so a waiting task stays in the
    // channel for the main loop.
    if (last) return false;
    return !newer();
  };
  if (auto ok = renderer_.render_progressive_preview(request, batch_done); !ok) {
    return preview_failed(task, ok.error());
  }
  return open;
}

// Draws the preview in one go and sends a single Preview result. With Legacy, the pick geometry is
// part of it; with Standard, a retrace marks it as pending, and after a final settle it is traced
// once the image has been sent.
bool PreviewEngine::render_settled(WorkerTask& task, const core::GhostSetups& lists) {
  const auto& job = std::get<jobs::RenderPreview>(task.job);
  const core::RenderSettings& rs = renderer_.scene_settings();
  const bool legacy = is_legacy(rs);
  const bool timed = core::log_enabled(engine_log_target, core::LogLevel::Debug);
  StepClock steps;
  auto expanded = expanded_ghosts(task, lists);
  if (!expanded) return fail(task, kGhostListTitle, expanded.error());
  if (owed_pick_) owed_pick_->ghosts = *expanded;
  results::Preview preview;
  preview.task_id = task.task_id;
  preview.pick_geometry_pending = !legacy && job.update == PreviewUpdate::Retrace;
  // A Legacy preview retraces when asked to, and also when the uploaded geometry is not its own.
  const bool retrace = legacy && (job.update == PreviewUpdate::Retrace ||
                                  (legacy_geometry_stale_ && job.update != PreviewUpdate::None));
  if (retrace) {
    auto traced = renderer_.trace_ghosts(*expanded);
    if (!traced) return fail(task, kRenderSizeTitle, traced.error());
    const core::GhostMeshBatch copy = *traced;
    preview.pick_geometry = build_ghost_pick_meshes(copy);
    preview.draw_summaries = summarize_draw_ranges(copy.draw_ranges);
    renderer_.upload_geometry(copy);
    // The uploaded geometry is this preview's own again, so later Legacy previews can use it
    // without a retrace.
    legacy_geometry_stale_ = false;
  }
  auto size = ensure_render_size(task.render_width, task.render_height);
  if (!size) return fail(task, kRenderSizeTitle, size.error());
  // No drawing was asked for. The output goes along only if the size changed and the targets were
  // remade.
  if (job.update == PreviewUpdate::None) {
    preview.image_rendered = false;
    if (*size) {
      auto shown = shown_output();
      if (!shown) return fail(task, kRenderSizeTitle, shown.error());
      preview.output = std::move(*shown);
    }
    return send(std::move(preview));
  }
  // Running just the image passes needs a scene image that still holds. New targets have none, and
  // a Legacy retrace makes the old one outdated, so both force a full draw.
  const bool post_only = job.update == PreviewUpdate::PostProcess && !*size && !(legacy && retrace);
  if (auto ok = aperture_inputs(task); !ok) return fail(task, kTextureTitle, ok.error());
  const core::PreviewRequest request{
      task.elements, &*expanded, draw_selection(task.highlighted_ghost), preview_settings(task)};
  steps.mark(retrace ? "trace and set-up" : "set-up");
  StageLog stages(renderer_);
  if (auto ok = renderer_.render_settled_preview(
          request, legacy ? core::RenderEngine::Legacy : core::RenderEngine::Standard, post_only);
      !ok) {
    return preview_failed(task, ok.error());
  }
  if (timed) {
    steps.mark("recording and submission");
    // The copy waits for the GPU anyway; a shared target is not waited for.
    if (copies_) {
      renderer_.device().poll(gpu::PollType::Wait);
      steps.mark("GPU");
    }
  }
  // A shared target shows the new image by itself; a copy has to be made and sent.
  if (*size || copies_) {
    auto shown = shown_output();
    if (!shown) return fail(task, kRenderSizeTitle, shown.error());
    preview.output = std::move(*shown);
    steps.mark(copies_ ? "copy to the window" : "output");
  }
  if (job.update == PreviewUpdate::Retrace && task.ray_viz) {
    // Looks the ghost up in the checked lists and not in `expanded`, so the visibility filter does
    // not decide whether its rays are shown.
    preview.ray_viz = preview_ray_viz(renderer_.tracer(), lists, *task.ray_viz);
    steps.mark("selected ghost's rays");
  }
  if (timed) {
    core::log_debug(engine_log_target, "{} preview {} ({}): image after {}",
                    legacy ? "Legacy" : "Standard", task.task_id, debug_name(job.update),
                    steps.text());
  }
  stages.log(legacy ? "Legacy preview" : "Standard preview", task.task_id);
  if (!send(std::move(preview))) return false;
  // Other intents leave the pick geometry to the settled preview that follows. The ghosts are
  // moved out below, which is possible only now that the render, whose request pointed to them, is
  // over.
  if (!legacy && job.update == PreviewUpdate::Retrace && job.intent == PreviewIntent::FinalSettle) {
    // The pick geometry follows the image; a newer task waiting goes first.
    owed_pick_ = OwedPick{task.task_id, std::move(*expanded)};
    return trace_owed_pick();
  }
  return true;
}

// Traces the ghosts of both kinds, scores them and sorts one list by brightness. The mesh also
// serves as the result's pick geometry, so no separate pick trace is owed afterwards.
bool PreviewEngine::sort_ghosts(WorkerTask& task, const core::GhostSetups& lists,
                                core::GhostKind kind) {
  core::GhostSetups all = lists;
  // The counts are raised to the full length so that ghosts beyond the render limit get a score
  // too and can move up into it. The lists sent back start from the originals and keep their own
  // counts.
  all.lens_ghost_render_count = all.lens_ghosts.size();
  all.body_ghost_render_count = all.lens_body_ghosts.size();
  // Every ghost of both lists is traced; the visibility filter plays no part.
  auto checked =
      renderer_.expand_ghost_setups(all, std::nullopt, core::GhostVisibilityFilter::None);
  if (!checked) return fail(task, kGhostListTitle, checked.error());
  auto traced = renderer_.trace_ghosts(*checked);
  if (!traced) return fail(task, kRenderSizeTitle, traced.error());
  const core::GhostMeshBatch copy = *traced;
  // With an iris image, the blade shape does not decide what gets through, so no vertex is left
  // out on its account.
  const std::optional<core::IrisParameters> iris =
      task.iris_texture ? std::nullopt : renderer_.tracer().iris;
  std::vector<GhostScore> scores = score_ghosts(copy, iris);
  // reorder_by_scores matches by path id alone, and both kinds may use the same id, so the other
  // kind's scores have to go first.
  std::erase_if(scores, [&](const GhostScore& s) { return s.kind != kind; });
  std::stable_sort(scores.begin(), scores.end(), compare_ghost_scores);
  core::GhostSetups sorted = lists;
  reorder_by_scores(kind == core::GhostKind::Lens ? sorted.lens_ghosts : sorted.lens_body_ghosts,
                    scores);
  results::GhostsSorted result;
  result.task_id = task.task_id;
  result.setups = std::move(sorted);
  result.pick_geometry = build_ghost_pick_meshes(copy);
  result.draw_summaries = summarize_draw_ranges(copy.draw_ranges);
  renderer_.upload_geometry(copy);
  legacy_geometry_stale_ = true;  // the full trace is not what the preview shows
  auto size = ensure_render_size(task.render_width, task.render_height);
  if (!size) return fail(task, kRenderSizeTitle, size.error());
  if (*size) {
    auto shown = shown_output();
    if (!shown) return fail(task, kRenderSizeTitle, shown.error());
    result.output = std::move(*shown);
  }
  return send(std::move(result));
}

// Draws with the Legacy engine in the thumbnail's own format and returns RGBA bytes. It replaces
// the renderer's scene, geometry and possibly target size, so the notes on each are dropped or
// updated along the way.
bool PreviewEngine::render_thumbnail(WorkerTask& task, const jobs::GenerateThumbnail& job) {
  if (auto ok = aperture_inputs(task); !ok) return fail(task, kTextureTitle, ok.error());
  const float gamma = thumbnail_gamma(job.display_transform);
  const std::uint32_t w = std::max(job.width, 1u), h = std::max(job.height, 1u);
  core::RenderSettings rs = task.render_settings;
  rs.sensor_window.format_width_px = w;
  rs.sensor_window.format_height_px = h;
  const auto thumbnail_failed = [&](const std::string& message) {
    return fail(task, kThumbnailTitle, message);
  };
  // The thumbnail's own format: the next task sets the document's scene again.
  scene_inputs_.reset();
  if (auto ok = renderer_.set_scene(task.elements, rs, core::ScreenLightOrigin::Bottom,
                                    task.iris_texture.has_value());
      !ok) {
    return thumbnail_failed("thumbnail trace inputs are invalid: " +
                            core::debug_string(ok.error()));
  }
  // Reconciled again because the path counts now come from the tracer of the scene just set.
  const core::GhostSetups lists =
      core::reconcile_ghost_setups(task.ghost_setups(), path_counts(renderer_.tracer()));
  auto expanded =
      renderer_.expand_ghost_setups(lists, task.selected_ghost, task.ghost_visibility_filter);
  if (!expanded) return thumbnail_failed(expanded.error());
  // Set before the render, so that a render that fails half-way also makes the next Legacy preview
  // trace anew.
  legacy_geometry_stale_ = true;
  const core::LensSystem lens{task.elements, task.label};
  core::FrameRequest request;
  request.engine = core::RenderEngine::Legacy;
  request.ghosts = &*expanded;
  request.lens_system = &lens;
  request.selected = draw_selection(task.highlighted_ghost);
  request.width = w;
  request.height = h;
  auto image = renderer_.render_frame(request);
  // Whatever happened, the targets may now have the thumbnail's size.
  size_ = renderer_.output_size();
  if (!image) return thumbnail_failed(image.error().message);
  // Computed in 64 bits, where the product of two 32-bit sizes still fits for any image below the
  // limit. A thumbnail of 256 by 128 takes 131072 bytes, and the renderer must have delivered
  // 98304 half floats, three for each pixel.
  const std::uint64_t bytes = std::uint64_t{w} * h * 4;
  if (bytes > (std::uint64_t{1} << 32) || image->pixels.size() != std::uint64_t{w} * h * 3) {
    return thumbnail_failed(
        "failed to build thumbnail: thumbnail image dimensions are inconsistent");
  }
  results::Thumbnail thumbnail{task.task_id, w, h, {}};
  thumbnail.rgba.resize(bytes);
  // Turns three half floats per pixel into four bytes, in the same pixel order, with alpha fully
  // opaque.
  for (std::uint64_t p = 0; p < std::uint64_t{w} * h; ++p) {
    for (int c = 0; c < 3; ++c) {
      thumbnail.rgba[p * 4 + c] =
          encode_thumbnail_channel(core::half_to_float(image->pixels[p * 3 + c]), gamma);
    }
    thumbnail.rgba[p * 4 + 3] = 255;
  }
  return send(std::move(thumbnail));
}

// Opens a device on a new instance for the adapter that matches `like` in name, vendor, device and
// driver. Of several equal adapters the first one is taken, and if it refuses the device, that
// error is returned without trying another.
std::expected<gpu::Device, std::string> device_on_own_instance(
    const gpu::AdapterInfo& like,
    const std::function<gpu::DeviceDescriptor(const gpu::Adapter&)>& descriptor) {
  auto instance = gpu::Instance::create();
  if (!instance) return std::unexpected(instance.error().message);
  for (const gpu::Adapter& adapter : instance->enumerate_adapters()) {
    const gpu::AdapterInfo info = adapter.info();
    if (info.name != like.name || info.vendor_id != like.vendor_id ||
        info.device_id != like.device_id || info.driver != like.driver) {
      continue;
    }
    // The device holds its adapter and instance.
    auto device = adapter.request_device(descriptor(adapter));
    if (!device) return std::unexpected(device.error().message);
    return *device;
  }
  return std::unexpected(fmt::format("a new instance offers no adapter named {}", like.name));
}

// Null or empty text gives the default, and text that is not a whole number from 0 to 19 gives
// none: "5" is 5, "5x" and "20" are refused. errno is cleared first because strtol sets it on
// overflow but does not reset it.
std::optional<int> engine_nice_from(const char* text) {
  if (text == nullptr || *text == '\0') return kEngineNice;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 19) return std::nullopt;
  return static_cast<int>(value);
}

// Raises the nice value of the calling thread alone, since Linux takes a thread id here. On
// failure errno is left for the caller, who logs it.
bool lower_thread_priority(int nice) {
  if (nice <= 0) return true;
  const auto tid = static_cast<id_t>(::gettid());
  // -1 is also a valid priority, so errno alone tells an error apart and has to be cleared first.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  // The value is added to the current one and capped at 19, the lowest priority: 5 plus 10 gives
  // 15, 15 plus 10 gives 19.
  return ::setpriority(PRIO_PROCESS, tid, std::min(current + nice, 19)) == 0;
}

// The body of the worker thread; it returns when the engine's loop ends. The engine uses a device
// of its own if the factory delivers one and otherwise the window's.
void engine_worker_loop(gpu::Device device, gpu::Queue queue, Receiver<WorkerTask> jobs,
                        Sender<EngineResult> results, std::shared_ptr<EngineCounters> counters,
                        EngineDeviceFactory own_device) {
  if (!counters) counters = std::make_shared<EngineCounters>();
  counters->stage = EngineStage::Preparing;
  // Previews are the window's background work: this thread, and the driver's and the pool's
  // threads started from it, give way to the window's.
  const char* setting = std::getenv("ZELVIK_EDITOR_ENGINE_NICE");
  const std::optional<int> asked = engine_nice_from(setting);
  if (!asked) {
    core::log_warn(
        engine_log_target,
        "ZELVIK_EDITOR_ENGINE_NICE is not a whole number from 0 to 19 (\"{}\"): using {}", setting,
        kEngineNice);
  }
  const int nice = asked.value_or(kEngineNice);
  // Has to happen before the warming thread and the device are made: on Linux a new thread
  // inherits the nice value of its creator, and later changes here do not reach it.
  if (!lower_thread_priority(nice)) {
    core::log_warn(engine_log_target, "The preview engine keeps the window's priority: {}",
                   std::strerror(errno));
  }
  // The editor sends the opened document's first task as it starts the engine: taken before the
  // device and the pipelines are made, it has another thread work out what the document's first
  // previews compute on the CPU meanwhile.
  std::optional<WorkerTask> first = jobs.try_receive();
  std::jthread warming;
  // Can be called again at each point where the first task may have arrived; it does nothing
  // without a task or when the thread already runs.
  const auto start_warming = [&] {
    if (!first || warming.joinable()) return;
    if (auto preset = standard_warm_preset(*first)) {
      // The thread owns copies of all it needs, since the task is moved into the engine while it
      // may still be running.
      warming = std::jthread([preset = std::move(*preset), iris = first->iris_texture.has_value(),
                              w = first->settled_width, h = first->settled_height] {
        const auto start = std::chrono::steady_clock::now();
        // Only a cache is filled: a document the trace refuses leaves it as it was, and its
        // previews say why.
        try {
          core::warm_standard_frame(preset, iris, w, h);
        } catch (const std::exception& e) {
          // An exception that left the thread's function would end the whole program, so it stops
          // here.
          core::log_warn(engine_log_target, "The opened document was not warmed: {}", e.what());
          return;
        }
        core::log_debug(
            engine_log_target, "The opened document's band factors and splits took {:.1f} ms",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      });
    }
  };
  // With debug logging the start's time line is logged.
  StepClock steps;
  // Reads whether the thread is joinable, so it has to be called before `warming` is moved into
  // the engine's loop.
  const auto log_start = [&] {
    steps.mark("renderer");
    core::log_debug(engine_log_target, "Engine started after {} (first task {})", steps.text(),
                    warming.joinable() ? "warming" : "not warmed");
  };
  start_warming();
  if (own_device) {
    if (auto made = own_device()) {
      steps.mark("device");
      // The document's first task may have come in while the device was being made.
      if (!first) first = jobs.try_receive();
      start_warming();
      gpu::Queue own_queue = made->queue();
      PreviewEngine engine(*made, std::move(own_queue), std::move(jobs), std::move(results),
                           std::move(counters), DisplayDevice{std::move(device), std::move(queue)});
      log_start();
      engine.run(std::move(first), std::move(warming));
      // The channels, the counters and the window's device were moved into this engine, so the
      // code below must not run after it.
      return;
    } else {
      core::log_warn(engine_log_target, "The preview engine renders on the window's device: {}",
                     made.error());
    }
  }
  // Reached without a factory or when it failed. No DisplayDevice is passed here, so the window
  // gets the renderer's output texture itself and nothing is copied.
  if (!first) first = jobs.try_receive();
  start_warming();
  PreviewEngine engine(std::move(device), std::move(queue), std::move(jobs), std::move(results),
                       std::move(counters));
  log_start();
  engine.run(std::move(first), std::move(warming));
}

}  // namespace zelvik::gui
