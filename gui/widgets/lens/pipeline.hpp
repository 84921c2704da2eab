#pragma once
// The lens view on the GPU: the resources built once per session, the per-frame prepare step
// (uploads, the offscreen targets re-rendered only when the scene changed, the one-pixel pick)
// and the paint step that composites the targets into the view's rectangle.
//
// A changed scene (an orbit step, an edit) is drawn at once at the view's own size, so that the
// view answers within a frame on the software driver; the frames after it, while nothing
// changes, draw the same scene at twice the size in horizontal bands, one band a frame, and the
// composite shows that smoother picture once its last band is in. A view told to may draw its
// very first picture in bands at its own size too, showing nothing until it is whole.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/widgets/lens/camera.hpp"
#include "gui/widgets/lens/shapes.hpp"
#include "platform/gpu/gpu.hpp"

namespace zelvik::gui::lens {

inline constexpr std::uint32_t max_gpu_bodies = 64;
inline constexpr std::uint32_t max_gpu_barrels = 64;
inline constexpr std::uint32_t no_selection = 0xFFFFFFFFu;
// The bands of the twice-size picture, one drawn per still frame: each band has half the pixels
// of a frame whose camera moved, so that a still frame costs no more than a moving one.
inline constexpr std::uint32_t still_picture_bands = 8;
// With `draw_first_picture_in_bands`, the first picture of a view that has shown none is drawn
// at the view's size in this many bands, one a frame, and shown once whole (the editor's frame
// that first shows its views also draws the flare view and every panel for the first time).
inline constexpr std::uint32_t first_picture_bands = 4;

// One traced ray of the selected ghost: points in millimetres (z along the axis from the first
// element), drawn as consecutive segments.
struct RayPath {
  std::vector<Vec3f> points;
  std::array<float, 3> color{1, 1, 1};
  float intensity = 1.0f;
  bool alive = true;
};

// The element a click picked, or none (empty space, a failed pick).
using PickedElementId = std::optional<std::uint32_t>;

// Unbounded multi-producer channel from the view to the editor frame. A send fails once the
// receiving end is gone.
class PickChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create();

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<PickedElementId> queue;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    // False when the receiver is gone.
    bool send(PickedElementId id) const;

   private:
    friend class PickChannel;
    std::shared_ptr<Shared> shared_;
  };
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver();
    // The oldest waiting pick, without blocking.
    std::optional<PickedElementId> try_receive();

   private:
    friend class PickChannel;
    std::shared_ptr<Shared> shared_;
  };
};

// Everything the GPU side needs of one frame of the view.
struct LensViewCallback {
  PickChannel::Sender pick_sender;
  std::vector<LensBodyShape> bodies;
  std::vector<BarrelShape> barrels;
  std::optional<std::vector<RayPath>> ray_paths;
  SensorShape sensor;
  IrisShape iris;
  std::uint32_t target_width = 1;
  std::uint32_t target_height = 1;
  std::optional<PickRequest> pick;
  LensViewState camera;
  float barrel_opacity = 0.5f;
  float aspect = 1.0f;
  float half_length = 0.0f;
  std::uint32_t selected_element = no_selection;
  std::uint8_t cross_section = 0;
  std::uint8_t dark_mode = 1;
  // Picks naming an element at or beyond this count select nothing.
  std::uint32_t element_count = 0;
};

struct LensViewUniforms {
  std::uint32_t body_count = 0;
  std::uint32_t barrel_count = 0;
  float zoom = 0;
  float aspect = 1;
  float forward[4] = {};
  float right[4] = {};
  float up[4] = {};
  float pan[3] = {};
  std::uint32_t selected_element = no_selection;
  std::uint32_t cross_section = 0;
  float scene_centre[3] = {};  // scene_centre_and_radius, for every pixel of the passes
  float barrel_opacity = 0;
  float light_theme = 0;
  float scene_radius = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(LensViewUniforms) == 112);

struct RayVertex {
  float x = 0, y = 0;
  float depth = 0;
  float color[4] = {};
};
static_assert(sizeof(RayVertex) == 28);

// Fixes ray quads in the offscreen targets (given at twice the view size: a line is four of
// those pixels wide, two of the view's).
std::vector<RayVertex> build_ray_vertices(std::span<const RayPath> paths, const CameraBasis& basis,
                                          Vec3f centre, float rho, Vec3f pan, float zoom,
                                          float aspect, float half_length, std::uint32_t target_w2,
                                          std::uint32_t target_h2);

// The element a pick value names, given the bodies of the frame and the selected element.
PickedElementId decode_pick_value(std::uint32_t value, std::span<const LensBodyShape> bodies,
                                  std::uint32_t selected_element, std::uint32_t element_count);

// Scene centre and radius (scene units) for the camera target and ray depths.
void scene_centre_and_radius(const LensViewCallback& callback, Vec3f& centre, float& rho);

// The shader module of one of the lens or flare view's program paths. Throws std::logic_error
// for any other path: the programs are compiled into the editor, so a missing one is a bug.
gpu::ShaderModule decode_shader_source(gpu::Device& device, const std::string& label,
                                       std::string_view path);

// What the offscreen targets show; equal keys mean nothing to re-render.
struct LensSceneKey {
  std::vector<LensBodyShape> bodies;
  std::vector<BarrelShape> barrels;
  std::uint32_t width = 0, height = 0;
  SensorShape sensor;
  IrisShape iris;
  CameraBasis basis;
  float zoom = 0;
  Vec3f pan{};
  float aspect = 0;
  std::uint32_t selected_element = 0;
  float barrel_opacity = 0;
  std::uint8_t cross_section = 0, dark_mode = 0;
  float half_length = 0;
  bool operator==(const LensSceneKey& other) const;
};

class LensViewResources {
 public:
  // Builds every pipeline and fixed buffer; `target_format` is the GUI target's colour format.
  static std::expected<std::shared_ptr<LensViewResources>, std::string> create(
      gpu::Device device, gpu::TextureFormat target_format);

  // Uploads the frame, re-renders the offscreen targets when the scene changed or draws the next
  // band of the twice-size picture while it is unfinished (the returned list then holds that
  // command buffer; it is empty otherwise) and answers the pick, if any.
  std::vector<gpu::CommandBuffer> prepare(const LensViewCallback& callback);
  // True while still frames have bands of the first or the twice-size picture left to draw:
  // the window should draw another frame.
  bool refining() const {
    return first_bands_done_ < first_picture_bands || still_bands_done_ < still_picture_bands;
  }
  // Off by default: the first picture is drawn at once, as every changed scene is.
  void draw_first_picture_in_bands(bool on) { first_in_bands_ = on; }
  // False until the first picture is whole: the composite then shows nothing.
  bool has_picture() const { return first_bands_done_ >= first_picture_bands; }
  // Records the composite into a pass over the view's rectangle.
  void paint(gpu::RenderPass& pass) const;

  // For the editor's window and the tests: the composite drawn into a texture of the view's
  // size (created or re-created as the size changes), ready to show as a toolkit image.
  std::expected<gpu::TextureView, std::string> composite_to_image(std::uint32_t width,
                                                                  std::uint32_t height);

  // Draws with every pipeline once into small targets, as the window's frames draw, and leaves
  // the resources as `create` made them. The software driver compiles a pipeline's fragment
  // program at its first draw, on its queue's thread: run on the thread that prepares the view,
  // the compiles are done before the first frame that shows it.
  std::expected<void, std::string> warm_up();

  gpu::TextureFormat target_format() const { return format_; }
  std::uint32_t ray_vertex_capacity() const { return ray_capacity_; }
  std::uint32_t ray_vertex_count() const { return ray_count_; }
  // The size of the twice-size picture's targets.
  std::array<std::uint32_t, 2> offscreen_size() const { return still_.size; }

 private:
  LensViewResources() = default;
  PickedElementId run_pick(const LensViewCallback& callback, const PickRequest& pick);

  gpu::Device device_;
  gpu::Queue queue_;
  gpu::TextureFormat format_ = gpu::TextureFormat::Rgba8Unorm;
  gpu::ShaderModule sdf_module_, ray_module_, composite_module_;
  gpu::BindGroupLayout sdf_layout_, composite_layout_;
  gpu::RenderPipeline scene_pipeline_, grid_pipeline_, pick_pipeline_, ray_pipeline_,
      composite_pipeline_;
  gpu::Sampler composite_sampler_;
  gpu::Buffer uniforms_, composite_uniforms_, bodies_, barrels_, sensor_, iris_;
  gpu::BindGroup sdf_group_;
  gpu::Buffer ray_vertices_;
  std::uint32_t ray_capacity_ = 6;
  std::uint32_t ray_count_ = 0;
  // The scene, grid and ray targets at one size and the composite's bind group over them.
  struct Targets {
    std::array<std::uint32_t, 2> size{0, 0};
    gpu::TextureView scene, grid, ray;
    std::optional<gpu::BindGroup> composite;
  };
  bool make_targets(Targets& targets, std::uint32_t width, std::uint32_t height);
  // Records the three passes into `targets`, limited to rows [y0, y1) (the clears included).
  void record_passes(gpu::CommandEncoder& encoder, const Targets& targets, std::uint32_t y0,
                     std::uint32_t y1) const;
  const std::optional<gpu::BindGroup>& shown_composite() const {
    static const std::optional<gpu::BindGroup> nothing;
    if (!has_picture()) return nothing;
    return still_bands_done_ < still_picture_bands || !still_.composite ? moving_.composite
                                                                        : still_.composite;
  }
  Targets moving_, still_;  // the view's size and twice it (made at the first still band)
  // Bands of the first picture drawn (from 0 once a view that has shown nothing gets a scene).
  std::uint32_t first_bands_done_ = first_picture_bands;
  bool shown_any_ = false;
  bool first_in_bands_ = false;
  std::uint32_t still_bands_done_ = still_picture_bands;
  std::optional<LensSceneKey> cached_key_;
  std::vector<RayVertex> cached_vertices_;
  gpu::Texture image_;
  gpu::TextureView image_view_;
};

}  // namespace zelvik::gui::lens
