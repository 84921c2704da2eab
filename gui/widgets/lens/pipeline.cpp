/*
 * Draws the lens scene, its grid and its rays into offscreen textures, keeps them between frames
 * and composites them into a pass or an image. For each frame, prepare uploads the scene, compares
 * it with the cached key and records one piece of work: a redraw, a band of the first picture, or
 * a band of the twice-size picture that refines a scene at rest. paint then draws the composite
 * group that is ready to show. Picks take a separate one-texel pass, and their answer travels back
 * through the pick channel. The caller has to submit what prepare returns before the painting pass
 * runs.
 */
#include "gui/widgets/lens/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/util/log.hpp"
#include "lens_view_shaders.hpp"

namespace zelvik::gui::lens {
namespace {

constexpr const char* log_target = "zelvik_gui::widgets::lens";

// The span views the object in place, so it must not outlive `value`.
template <class T>
std::span<const std::byte> bytes_of(const T& value) {
  return std::as_bytes(std::span(&value, 1));
}

float dot3(Vec3f a, Vec3f b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Written as a negated equality so that a NaN makes the arrays differ, even against itself. A NaN
// in the scene therefore leads to a redraw on each frame, while 0 and -0 count as equal.
bool floats_equal(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Integer order that matches the floats' total order (negative values, zeros, NaNs included).
std::int32_t total_order(float f) {
  const auto i = std::bit_cast<std::int32_t>(f);
  // For a negative float the mask is 0x7FFFFFFF, which flips all bits but the sign and so reverses
  // the order of the magnitudes; for others the mask is 0. For example, -2 (0xC0000000) becomes
  // 0xBFFFFFFF and -1 (0xBF800000) becomes 0xC07FFFFF, so -2 sorts below -1.
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

// Records compare field by field as numbers (a NaN never equals), integers as integers.
bool surface_equal(const SurfaceShape& a, const SurfaceShape& b) {
  return a.plane_z == b.plane_z && a.center_z == b.center_z && a.radius == b.radius &&
         a.axis_sin == b.axis_sin && a.axis_cos == b.axis_cos && a.kind == b.kind &&
         a.offset_x == b.offset_x && a.offset_y == b.offset_y;
}
// These comparisons decide whether the cached picture is reused. A new shape field that affects
// the drawing has to be added here too, or a change in it alone would leave the old picture on
// screen.
bool body_equal(const LensBodyShape& a, const LensBodyShape& b) {
  return surface_equal(a.front, b.front) && surface_equal(a.back, b.back) &&
         a.rim_origin_x == b.rim_origin_x && a.rim_origin_y == b.rim_origin_y &&
         a.rim_origin_z == b.rim_origin_z && a.rim_dir_x == b.rim_dir_x &&
         a.rim_dir_y == b.rim_dir_y && a.rim_dir_z == b.rim_dir_z && a.rim_radius == b.rim_radius &&
         a.rim_half_angle == b.rim_half_angle && a.rim_is_cone == b.rim_is_cone &&
         a.z_front == b.z_front && a.z_back == b.z_back && a.max_aperture == b.max_aperture &&
         a.refractive_index == b.refractive_index && a.front_element == b.front_element &&
         a.back_element == b.back_element;
}
bool barrel_equal(const BarrelShape& a, const BarrelShape& b) {
  return a.offset_x == b.offset_x && a.offset_y == b.offset_y && a.center_z == b.center_z &&
         a.radius == b.radius && a.forward_extent == b.forward_extent &&
         a.backward_extent == b.backward_extent && a.element_index == b.element_index;
}
bool sensor_equal(const SensorShape& a, const SensorShape& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.half_width == b.half_width &&
         a.half_height == b.half_height && a.half_thickness == b.half_thickness &&
         a.present == b.present && a.visible == b.visible && a.element_index == b.element_index;
}
bool iris_equal(const IrisShape& a, const IrisShape& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.inner_radius == b.inner_radius &&
         a.outer_radius == b.outer_radius && a.half_thickness == b.half_thickness &&
         a.present == b.present && a.element_index == b.element_index;
}

// Reads each vertex as seven packed floats: x, y, depth and four colour channels. The factor 7 has
// to follow RayVertex, as must the 28 byte stride of the ray pipeline.
bool vertices_equal(const std::vector<RayVertex>& a, const std::vector<RayVertex>& b) {
  if (a.size() != b.size()) return false;
  return floats_equal(std::span(reinterpret_cast<const float*>(a.data()), a.size() * 7),
                      std::span(reinterpret_cast<const float*>(b.data()), b.size() * 7));
}

std::expected<gpu::Texture, std::string> offscreen_texture(gpu::Device& device, const char* label,
                                                           std::uint32_t w, std::uint32_t h,
                                                           gpu::TextureFormat format,
                                                           gpu::TextureUsage usage) {
  gpu::TextureDescriptor desc;
  desc.label = label;
  desc.size = {w, h, 1};
  desc.format = format;
  desc.usage = usage;
  auto texture = device.create_texture(desc);
  if (!texture) return std::unexpected(texture.error().message);
  return *texture;
}

// The first row of a band of the first picture (the height at band `first_picture_bands`).
std::uint32_t first_band_row(std::uint32_t height, std::uint32_t band) {
  // The product is taken in 64 bits so that a large height cannot overflow. Each band ends where
  // the next begins, with no gap or overlap: 10 rows in 4 bands would start at 0, 2, 5 and 7 and
  // end at 10.
  return static_cast<std::uint32_t>(std::uint64_t{height} * band / first_picture_bands);
}

std::string err(const gpu::GpuError& e) {
  return e.message;
}

}  // namespace

// ---- pick channel ---------------------------------------------------------------------------

std::pair<PickChannel::Sender, PickChannel::Receiver> PickChannel::create() {
  // Both ends hold the same shared state, so it lives until the last of them is gone and neither
  // has to outlast the other.
  auto shared = std::make_shared<Shared>();
  Sender s;
  s.shared_ = shared;
  Receiver r;
  r.shared_ = shared;
  return {s, std::move(r)};
}

bool PickChannel::Sender::send(PickedElementId id) const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  // The flag is read under the lock that the receiver's destructor takes, so no id is queued after
  // the receiver has closed. False covers both a closed receiver and a sender that was never
  // connected.
  if (!shared_->receiver_alive) return false;
  shared_->queue.push_back(id);
  return true;
}

PickChannel::Receiver::~Receiver() {
  // A receiver that holds no state has no channel to close and must leave the flag alone.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = false;
}

// Takes the oldest id first and does not wait. The result has two levels: an empty outer optional
// means nothing was queued, while an id that is itself empty is the answer of a pick that selected
// nothing.
std::optional<PickedElementId> PickChannel::Receiver::try_receive() {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  if (shared_->queue.empty()) return std::nullopt;
  PickedElementId id = shared_->queue.front();
  shared_->queue.erase(shared_->queue.begin());
  return id;
}

// ---- pure pieces ----------------------------------------------------------------------------

bool LensSceneKey::operator==(const LensSceneKey& o) const {
  // The sizes are compared first because the loops index both sides with one counter.
  if (bodies.size() != o.bodies.size() || barrels.size() != o.barrels.size()) return false;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    if (!body_equal(bodies[i], o.bodies[i])) return false;
  for (std::size_t i = 0; i < barrels.size(); ++i)
    if (!barrel_equal(barrels[i], o.barrels[i])) return false;
  // The camera enters the key as its basis, zoom and pan, the values the drawing uses. Ray paths
  // are absent from the key, so prepare compares the ray vertices separately.
  const float mine[] = {
      basis.forward[0], basis.forward[1], basis.forward[2], basis.right[0], basis.right[1],
      basis.right[2],   basis.up[0],      basis.up[1],      basis.up[2],    zoom,
      pan[0],           pan[1],           pan[2],           aspect,         barrel_opacity,
      half_length};
  const float theirs[] = {o.basis.forward[0], o.basis.forward[1],
                          o.basis.forward[2], o.basis.right[0],
                          o.basis.right[1],   o.basis.right[2],
                          o.basis.up[0],      o.basis.up[1],
                          o.basis.up[2],      o.zoom,
                          o.pan[0],           o.pan[1],
                          o.pan[2],           o.aspect,
                          o.barrel_opacity,   o.half_length};
  return width == o.width && height == o.height && sensor_equal(sensor, o.sensor) &&
         iris_equal(iris, o.iris) && floats_equal(mine, theirs) &&
         selected_element == o.selected_element && cross_section == o.cross_section &&
         dark_mode == o.dark_mode;
}

// Gives the centre of the scene's bounding box and the radius of the sphere through its corners.
// An empty scene gets a unit sphere at the origin, because there is no box to measure.
void scene_centre_and_radius(const LensViewCallback& cb, Vec3f& centre, float& rho) {
  if (cb.bodies.empty() && cb.barrels.empty() && cb.sensor.present == 0 && cb.iris.present == 0) {
    centre = {0, 0, 0};
    rho = 1.0f;
    return;
  }
  const SceneBounds b = lens_view_scene_bounds(cb.bodies, cb.barrels, cb.sensor, cb.iris);
  Vec3f lo, hi;
  for (int i = 0; i < 3; ++i) {
    centre[i] = (b.min[i] + b.max[i]) * 0.5f;
    lo[i] = centre[i] - b.min[i];
    hi[i] = centre[i] - b.max[i];
  }
  // The floor keeps tiny scenes from collapsing the depth range: a box from -0.1 to 0.1 on each
  // axis has a half diagonal of about 0.173, so rho becomes 0.25. std::fmax also drops a NaN
  // operand in favour of the floor.
  rho = std::fmax(std::fmax(std::sqrt(dot3(lo, lo)), std::sqrt(dot3(hi, hi))), 0.25f);
}

// Turns each path segment into a flat quad of six vertices, already in clip space, so the ray
// shader needs no camera. Widths are set in pixels of the w2 by h2 picture; the same vertices also
// serve the view-size picture, where the rays come out half as many pixels wide.
std::vector<RayVertex> build_ray_vertices(std::span<const RayPath> paths, const CameraBasis& basis,
                                          Vec3f c, float rho, Vec3f pan, float zoom, float aspect,
                                          float half_length, std::uint32_t w2, std::uint32_t h2) {
  struct Segment {
    float key;
    std::array<RayVertex, 6> v;
  };
  std::vector<Segment> segments;
  // The tiny floors keep the divisions in project away from zero, and std::fmax replaces a NaN by
  // the floor as well.
  const float zoom_ = std::fmax(zoom, 0x1p-23f), aspect_ = std::fmax(aspect, 0x1p-23f);
  const float depth_scale = std::fmax(4.0f + 2.0f * rho, 0x1p-23f);
  const float W = static_cast<float>(w2), H = static_cast<float>(h2);
  for (const RayPath& path : paths) {
    // Clamping the intensity keeps the factor between about 0.63 and 0.89 for live paths. For the
    // others the 0.15 brings it down to about 0.09 to 0.13.
    const float b = (path.alive ? 1.0f : 0.15f) * std::sqrt(std::clamp(path.intensity, 0.4f, 0.8f));
    const float colour[4] = {path.color[0] * b, path.color[1] * b, path.color[2] * b, 0.0f};
    if (path.points.size() < 2) continue;
    auto project = [&](const Vec3f& p, float& x, float& y, float& d) {
      // Path axes are swapped on the way into the scene: path z, less half_length, becomes scene
      // x, and path x becomes scene z. With half_length 50, the point (5, 0, 60) lands at (0.02,
      // 0, 0.01).
      const Vec3f s{(p[2] - half_length) * 0.002f, p[1] * 0.002f, p[0] * 0.002f};
      const Vec3f v{s[0] - c[0] - pan[0], s[1] - c[1] - pan[1], s[2] - c[2] - pan[2]};
      x = dot3(v, basis.right) / (aspect_ * zoom_);
      y = dot3(v, basis.up) / zoom_;
      // Larger means farther. The offset and scale place the scene's sphere inside 0 to 1 when pan
      // has no part along forward: with rho 0.25 the centre gets 1.75 / 4.5, about 0.39, and the
      // sphere runs from about 0.33 to 0.44.
      d = std::clamp((dot3(v, basis.forward) + 1.5f + rho) / depth_scale, 0.0f, 1.0f);
    };
    for (std::size_t i = 0; i + 1 < path.points.size(); ++i) {
      float x0, y0, d0, x1, y1, d1;
      project(path.points[i], x0, y0, d0);
      project(path.points[i + 1], x1, y1, d1);
      // A NaN or infinite point drops just the segments that touch it, and the rest of the path is
      // still drawn.
      if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        continue;
      // Goes to pixels before widening, so that a ray is equally thick in both directions whatever
      // the aspect. Rows count downwards, hence the flipped y: clip y of 1 is row 0.
      const float px0 = (0.5f * x0 + 0.5f) * W, py0 = (0.5f - 0.5f * y0) * H;
      const float px1 = (0.5f * x1 + 0.5f) * W, py1 = (0.5f - 0.5f * y1) * H;
      const float dx = px1 - px0, dy = py1 - py0;
      const float len2 = dx * dx + dy * dy;
      // Below a thousandth of a pixel the segment has no usable direction, and dividing by its
      // length would blow up the normal.
      if (len2 < 1e-6f) continue;
      const float len = std::sqrt(len2);
      // This is the unit normal times 2, applied on both sides of the line, which makes the quad 4
      // pixels wide.
      const float nx = -dy / len * 2.0f, ny = dx / len * 2.0f;
      auto corner = [&](float px, float py, float d) {
        RayVertex v;
        v.x = 2.0f * px / W - 1.0f;
        v.y = 1.0f - 2.0f * py / H;
        v.depth = d;
        std::memcpy(v.color, colour, sizeof colour);
        return v;
      };
      const RayVertex A = corner(px0 - nx, py0 - ny, d0), B = corner(px0 + nx, py0 + ny, d0);
      const RayVertex C = corner(px1 - nx, py1 - ny, d1), D = corner(px1 + nx, py1 + ny, d1);
      // The triangles A B C and C B D share the edge from B to C. The mean depth of the two ends
      // is the sort key for the whole quad.
      segments.push_back({(d0 + d1) * 0.5f, {A, B, C, C, B, D}});
    }
  }
  // Far to near, so nearer rays land last.
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    // Comparing the floats directly would break the strict ordering the sort requires as soon as a
    // key was NaN; total_order gives even those a fixed place. The stable sort keeps path order
    // among segments of equal depth, so equal input gives equal vertices and the cache can match.
    return total_order(a.key) > total_order(b.key);
  });
  std::vector<RayVertex> out;
  out.reserve(segments.size() * 6);
  for (const auto& s : segments) out.insert(out.end(), s.v.begin(), s.v.end());
  return out;
}

// Decodes the integer written by the pick shader. Zero is a miss, a value with the top bit clear
// is an element index plus one, and a value with the top bit set is a position in `bodies` plus
// one.
PickedElementId decode_pick_value(std::uint32_t v, std::span<const LensBodyShape> bodies,
                                  std::uint32_t selected_element, std::uint32_t element_count) {
  if (v == 0) return std::nullopt;
  if ((v & 0x80000000u) == 0) {
    // A stale or broken value beyond the lens must not become a selection.
    if (v - 1 >= element_count) return std::nullopt;
    return v - 1;
  }
  const std::uint32_t n = v & 0x7FFFFFFFu;
  // The position is checked against the current bodies before indexing: 0x80000003 gives n = 3 and
  // reads bodies[2], so it needs at least three bodies.
  if (n == 0 || n - 1 >= bodies.size()) return std::nullopt;
  const LensBodyShape& body = bodies[n - 1];
  // An index that is negative when read as signed marks a body side without an element, and such a
  // body cannot be selected.
  if (static_cast<std::int32_t>(body.front_element) < 0 ||
      static_cast<std::int32_t>(body.back_element) < 0)
    return std::nullopt;
  // Picking a body whose front element is already selected moves on to its back element. With
  // front 4 and back 5, a selection of 4 gives 5, and any other selection gives 4.
  return body.front_element == selected_element ? body.back_element : body.front_element;
}

// Reports failure by throwing: a logic_error when the path is not among the embedded shaders, a
// runtime_error when the device refuses the module. LensViewResources::create catches both and
// returns the text as its error.
gpu::ShaderModule decode_shader_source(gpu::Device& device, const std::string& label,
                                       std::string_view path) {
  const gpu::EmbeddedShader* shader = gpu::find_embedded_shader(lens_view_shaders(), path);
  if (!shader)
    throw std::logic_error(fmt::format("encoded WGSL shader was not generated: {}", path));
  auto module = device.create_shader_module(gpu::shader_module_descriptor(label, *shader));
  if (!module) throw std::runtime_error(module.error().message);
  return *module;
}

// ---- resources ------------------------------------------------------------------------------

std::expected<std::shared_ptr<LensViewResources>, std::string> LensViewResources::create(
    gpu::Device device, gpu::TextureFormat format) {
  // The object is handed out only at the very end, so an early return discards a partly built one.
  std::shared_ptr<LensViewResources> r(new LensViewResources());
  r->device_ = device;
  r->queue_ = device.queue();
  r->format_ = format;
  try {
    r->sdf_module_ = decode_shader_source(device, "lens_sdf", "src/widgets/lens/shader.wgsl");
    r->ray_module_ =
        decode_shader_source(device, "lens_ray_overlay", "src/widgets/lens/ray_overlay.wgsl");
    r->composite_module_ =
        decode_shader_source(device, "lens_composite", "src/widgets/lens/composite.wgsl");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  using gpu::BufferBindingLayout, gpu::BufferBindingType, gpu::ShaderStage;
  const ShaderStage frag = ShaderStage::Fragment;
  // The shapes are uniform blocks: every pixel reads them, and the software driver reads a
  // uniform block far faster than a storage buffer.
  auto sdf_layout = device.create_bind_group_layout(
      {"lens_sdf",
       {{0, frag, BufferBindingLayout{BufferBindingType::Uniform, false, 112}},
        {1, frag, BufferBindingLayout{BufferBindingType::Uniform, false, 64 * 144}},
        {2, frag, BufferBindingLayout{BufferBindingType::Uniform, false, 40}},
        {3, frag, BufferBindingLayout{BufferBindingType::Uniform, false, 40}},
        {4, frag, BufferBindingLayout{BufferBindingType::Uniform, false, 64 * 32}}}});
  if (!sdf_layout) return std::unexpected(err(sdf_layout.error()));
  r->sdf_layout_ = *sdf_layout;
  auto sdf_pipeline_layout = device.create_pipeline_layout({"lens_sdf", {r->sdf_layout_}});
  if (!sdf_pipeline_layout) return std::unexpected(err(sdf_pipeline_layout.error()));

  // The scene, grid and pick pipelines share one layout and module and differ in fragment entry
  // and target format. That is what lets a single bind group, sdf_group_, serve all three.
  auto pipeline = [&](const char* label, const gpu::PipelineLayout& layout,
                      const gpu::ShaderModule& module, const char* fragment_entry,
                      gpu::ColorTargetState target,
                      std::vector<gpu::VertexBufferLayout> buffers = {}) {
    gpu::RenderPipelineDescriptor desc;
    desc.label = label;
    desc.layout = layout;
    desc.vertex = {module, "vs_main", std::move(buffers)};
    desc.fragment = gpu::FragmentState{module, fragment_entry, {target}};
    return device.create_render_pipeline(desc);
  };
  // With no blend state the fragments replace what is in the target. The format is the one given
  // to create, so a pass that paint draws into has to use that format as well.
  gpu::ColorTargetState plain{format, std::nullopt, gpu::ColorWrite::All};
  auto scene = pipeline("lens_sdf_scene", *sdf_pipeline_layout, r->sdf_module_, "fs_main", plain);
  auto grid =
      pipeline("lens_grid_overlay", *sdf_pipeline_layout, r->sdf_module_, "fs_grid_main", plain);
  auto pick = pipeline("lens_sdf_pick", *sdf_pipeline_layout, r->sdf_module_, "fs_pick_main",
                       {gpu::TextureFormat::R32Uint, std::nullopt, gpu::ColorWrite::All});
  if (!scene) return std::unexpected(err(scene.error()));
  if (!grid) return std::unexpected(err(grid.error()));
  if (!pick) return std::unexpected(err(pick.error()));
  r->scene_pipeline_ = *scene;
  r->grid_pipeline_ = *grid;
  r->pick_pipeline_ = *pick;

  // The layout has no bind groups because the vertices arrive fully projected. A camera change
  // therefore needs new vertices, not just new uniforms.
  auto ray_layout = device.create_pipeline_layout({"lens_ray_overlay", {}});
  if (!ray_layout) return std::unexpected(err(ray_layout.error()));
  // Colours of overlapping rays add up, so the order does not matter to them beyond rounding and
  // clamping. Alpha keeps the smallest value written, starting from the 1 the ray pass clears to.
  gpu::BlendState ray_blend{
      {gpu::BlendFactor::One, gpu::BlendFactor::One, gpu::BlendOperation::Add},
      {gpu::BlendFactor::One, gpu::BlendFactor::One, gpu::BlendOperation::Min}};
  // The vertex layout mirrors RayVertex: position at byte 0, depth at 8 and colour at 12, whose 16
  // bytes end at the stride of 28.
  auto ray = pipeline("lens_ray_overlay", *ray_layout, r->ray_module_, "fs_main",
                      {format, ray_blend, gpu::ColorWrite::All},
                      {{28,
                        gpu::VertexStepMode::Vertex,
                        {{gpu::VertexFormat::Float32x2, 0, 0},
                         {gpu::VertexFormat::Float32, 8, 1},
                         {gpu::VertexFormat::Float32x4, 12, 2}}}});
  if (!ray) return std::unexpected(err(ray.error()));
  r->ray_pipeline_ = *ray;

  auto composite_layout = device.create_bind_group_layout(
      {"lens_composite",
       {{0, frag, gpu::TextureBindingLayout{}},
        {1, frag, gpu::TextureBindingLayout{}},
        {2, frag, gpu::TextureBindingLayout{}},
        {3, frag, gpu::SamplerBindingLayout{gpu::SamplerBindingType::Filtering}},
        {4, frag, BufferBindingLayout{BufferBindingType::Uniform, false, 16}}}});
  if (!composite_layout) return std::unexpected(err(composite_layout.error()));
  r->composite_layout_ = *composite_layout;
  auto composite_pipeline_layout =
      device.create_pipeline_layout({"lens_composite", {r->composite_layout_}});
  if (!composite_pipeline_layout) return std::unexpected(err(composite_pipeline_layout.error()));
  auto composite = pipeline("lens_composite", *composite_pipeline_layout, r->composite_module_,
                            "fs_main", plain);
  if (!composite) return std::unexpected(err(composite.error()));
  r->composite_pipeline_ = *composite;

  using gpu::BufferUsage;
  auto buffer = [&](const char* label, std::uint64_t size,
                    BufferUsage usage) -> std::expected<gpu::Buffer, std::string> {
    auto b = device.create_buffer({label, size, usage, false});
    if (!b) return std::unexpected(err(b.error()));
    return *b;
  };
  const float weights[4] = {0.35f, 0.85f, 0.28f, 0.0f};
  // The weights are filled in at creation. Without CopyDst the buffer cannot be rewritten by a
  // queue write later.
  auto composite_uniforms = device.create_buffer_init(
      {"lens_composite_uniforms", std::as_bytes(std::span(weights)), BufferUsage::Uniform});
  if (!composite_uniforms) return std::unexpected(err(composite_uniforms.error()));
  r->composite_uniforms_ = *composite_uniforms;
  // Despite the name, these are uniform buffers, as the sdf layout requires; CopyDst lets prepare
  // rewrite them.
  const BufferUsage storage = BufferUsage::Uniform | BufferUsage::CopyDst;
  // The sizes repeat those declared in the sdf layout and have to change together with them: 64
  // bodies of 144 bytes make 9216, and 64 barrels of 32 bytes make 2048.
  auto uniforms = buffer("lens_sdf_uniforms", 112, BufferUsage::Uniform | BufferUsage::CopyDst);
  auto bodies = buffer("lens_sdf_bodies", 64 * 144, storage);
  auto barrels = buffer("lens_sdf_body_barrels", 64 * 32, storage);
  auto sensor = buffer("lens_sdf_sensor", 40, storage);
  auto iris = buffer("lens_sdf_iris", 40, storage);
  // Room for one segment, six vertices of 28 bytes; prepare replaces the buffer when more are
  // needed.
  auto rays = buffer("lens_ray_vertices", 168, BufferUsage::Vertex | BufferUsage::CopyDst);
  for (auto* b : {&uniforms, &bodies, &barrels, &sensor, &iris, &rays})
    if (!*b) return std::unexpected(b->error());
  r->uniforms_ = *uniforms;
  r->bodies_ = *bodies;
  r->barrels_ = *barrels;
  r->sensor_ = *sensor;
  r->iris_ = *iris;
  r->ray_vertices_ = *rays;
  // The group refers to these five buffers themselves. prepare rewrites their contents but does
  // not replace them, so the group stays valid; the ray buffer, which can be replaced, is bound in
  // the pass instead.
  auto group = device.create_bind_group({"lens_sdf",
                                         r->sdf_layout_,
                                         {{0, gpu::BufferBinding{r->uniforms_}},
                                          {1, gpu::BufferBinding{r->bodies_}},
                                          {2, gpu::BufferBinding{r->sensor_}},
                                          {3, gpu::BufferBinding{r->iris_}},
                                          {4, gpu::BufferBinding{r->barrels_}}}});
  if (!group) return std::unexpected(err(group.error()));
  r->sdf_group_ = *group;
  gpu::SamplerDescriptor sampler;
  sampler.label = "lens_composite_sampler";
  // At twice the size, a sample taken at a view pixel's centre falls between four texels, and
  // linear filtering averages them. This is how the refined picture smooths edges.
  sampler.mag_filter = gpu::FilterMode::Linear;
  sampler.min_filter = gpu::FilterMode::Linear;
  sampler.mipmap_filter = gpu::FilterMode::Nearest;
  auto made_sampler = device.create_sampler(sampler);
  if (!made_sampler) return std::unexpected(err(made_sampler.error()));
  r->composite_sampler_ = *made_sampler;
  return r;
}

// Writes the current scene to the GPU on each call, then records at most one command buffer. Queue
// writes take effect ahead of later submits, so the returned buffer should be submitted before the
// next prepare, or its band would be drawn with the next call's values.
std::vector<gpu::CommandBuffer> LensViewResources::prepare(const LensViewCallback& cb) {
  std::vector<gpu::CommandBuffer> result;
  const CameraBasis basis = orbit_camera_basis(cb.camera.yaw, cb.camera.pitch);

  LensViewUniforms u;
  // Shapes past the limits are left out. The clamped counts also bound the uploads below, and
  // entries beyond a count may still hold shapes from an earlier scene.
  u.body_count =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(cb.bodies.size()), max_gpu_bodies);
  u.barrel_count =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(cb.barrels.size()), max_gpu_barrels);
  u.zoom = cb.camera.zoom;
  u.aspect = cb.aspect;
  for (int i = 0; i < 3; ++i) {
    u.forward[i] = basis.forward[i];
    u.right[i] = basis.right[i];
    u.up[i] = basis.up[i];
    u.pan[i] = cb.camera.pan[i];
  }
  u.selected_element = cb.selected_element;
  u.cross_section = cb.cross_section != 0 ? 1u : 0u;
  u.barrel_opacity = std::clamp(cb.barrel_opacity, 0.0f, 1.0f);
  u.light_theme = cb.dark_mode != 0 ? 0.0f : 1.0f;
  Vec3f centre;
  float rho;
  // The same centre and radius go to the uniforms and to build_ray_vertices, so both work from one
  // depth range.
  scene_centre_and_radius(cb, centre, rho);
  for (int i = 0; i < 3; ++i) u.scene_centre[i] = centre[i];
  u.scene_radius = rho;
  queue_.write_buffer(uniforms_, 0, bytes_of(u));
  if (!cb.bodies.empty())
    queue_.write_buffer(bodies_, 0, std::as_bytes(std::span(cb.bodies).first(u.body_count)));
  if (!cb.barrels.empty())
    queue_.write_buffer(barrels_, 0, std::as_bytes(std::span(cb.barrels).first(u.barrel_count)));
  queue_.write_buffer(sensor_, 0, bytes_of(cb.sensor));
  queue_.write_buffer(iris_, 0, bytes_of(cb.iris));

  auto doubled = [](std::uint32_t v) {
    // Doubling in 64 bits lets the cap work: 0x80000000 would wrap to 0 in 32 bits but becomes
    // 0xFFFFFFFF here. A zero side counts as 1 and gives 2.
    const std::uint64_t d = 2ull * std::max<std::uint32_t>(v, 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(d, 0xFFFFFFFFull));
  };
  const std::uint32_t w1 = std::max<std::uint32_t>(cb.target_width, 1),
                      h1 = std::max<std::uint32_t>(cb.target_height, 1);
  const std::uint32_t w2 = doubled(cb.target_width), h2 = doubled(cb.target_height);
  if (moving_.size != std::array<std::uint32_t, 2>{w1, h1} || !moving_.composite) {
    // The twice-size picture's targets follow with its first band.
    if (!make_targets(moving_, w1, h1)) {
      core::log_record(log_target, core::LogLevel::Error, "Failed to create the lens view targets");
      // Empty targets fail the size test above, so the next call tries to create them again.
      moving_ = {};
      still_ = {};
      return result;
    }
    // New targets hold no picture yet, so the key is dropped to force a redraw even when the scene
    // is the same.
    cached_key_.reset();
  }

  std::vector<RayVertex> vertices;
  // Built on every call, even for a scene at rest, because comparing the result is how a change in
  // the ray paths is noticed.
  if (cb.ray_paths)
    vertices = build_ray_vertices(*cb.ray_paths, basis, centre, rho, cb.camera.pan, cb.camera.zoom,
                                  cb.aspect, cb.half_length, w2, h2);

  LensSceneKey key{cb.bodies,
                   cb.barrels,
                   cb.target_width,
                   cb.target_height,
                   cb.sensor,
                   cb.iris,
                   basis,
                   cb.camera.zoom,
                   cb.camera.pan,
                   cb.aspect,
                   cb.selected_element,
                   cb.barrel_opacity,
                   cb.cross_section,
                   cb.dark_mode,
                   cb.half_length};
  const bool unchanged =
      cached_key_ && *cached_key_ == key && vertices_equal(cached_vertices_, vertices);
  if (!unchanged) {
    const auto count = static_cast<std::uint32_t>(vertices.size());
    if (count > ray_capacity_) {
      // Rounding up to a power of two avoids a new buffer for each small increase: 18 vertices
      // reserve 32, which is 896 bytes.
      const std::uint32_t capacity = std::max<std::uint32_t>(std::bit_ceil(count), 6);
      auto grown =
          device_.create_buffer({"lens_ray_vertices", 28ull * capacity,
                                 gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst, false});
      if (grown) {
        ray_vertices_ = *grown;
        ray_capacity_ = capacity;
      }
    }
    // If the larger buffer could not be made, the old one stays in use and the list is cut to fit.
    // The vertices run from far to near, so the nearest rays are the ones lost.
    ray_count_ = std::min(count, ray_capacity_);
    if (ray_count_ != 0)
      queue_.write_buffer(ray_vertices_, 0, std::as_bytes(std::span(vertices).first(ray_count_)));
    gpu::CommandEncoder encoder = device_.create_command_encoder({"lens_view_offscreen"});
    // Once a picture has been shown, a changed scene is redrawn whole at the view's own size, so a
    // moving view does not show half-drawn frames.
    if (shown_any_ || !first_in_bands_) {
      record_passes(encoder, moving_, 0, h1);
      shown_any_ = true;
    } else {
      // Nothing shown yet: the first band now, the others in the next frames.
      first_bands_done_ = 1;
      record_passes(encoder, moving_, 0, first_band_row(h1, 1));
      shown_any_ = has_picture();
    }
    // The twice-size picture belongs to the previous scene now, so its bands start again from
    // zero.
    still_bands_done_ = 0;
    cached_key_ = std::move(key);
    cached_vertices_ = std::move(vertices);
    auto finished = encoder.finish();
    if (finished)
      result.push_back(*finished);
    else
      core::log_record(log_target, core::LogLevel::Error, finished.error().message);
  } else if (!has_picture()) {
    // The uniforms written above are this scene's: the next band of the first picture.
    const std::uint32_t band = first_bands_done_++;
    gpu::CommandEncoder encoder = device_.create_command_encoder({"lens_view_offscreen"});
    record_passes(encoder, moving_, first_band_row(h1, band), first_band_row(h1, band + 1));
    shown_any_ = has_picture();
    auto finished = encoder.finish();
    if (finished)
      result.push_back(*finished);
    else
      core::log_record(log_target, core::LogLevel::Error, finished.error().message);
  } else if (refining()) {
    // The large targets are made only when a scene has come to rest, so a view that keeps changing
    // size does not allocate them each time.
    if (still_.size != std::array<std::uint32_t, 2>{w2, h2} || !still_.composite) {
      if (!make_targets(still_, w2, h2)) {
        core::log_record(log_target, core::LogLevel::Error,
                         "Failed to create the lens view targets");
        still_ = {};
        still_bands_done_ = still_picture_bands;  // the view keeps its own size's picture
        return result;
      }
    }
    // The uniforms written above are this scene's: the next band of the twice-size picture.
    const std::uint32_t band = still_bands_done_++;
    const auto row = [&](std::uint32_t b) {
      return static_cast<std::uint32_t>(std::uint64_t{h2} * b / still_picture_bands);
    };
    gpu::CommandEncoder encoder = device_.create_command_encoder({"lens_view_offscreen"});
    record_passes(encoder, still_, row(band), row(band + 1));
    auto finished = encoder.finish();
    if (finished)
      result.push_back(*finished);
    else
      core::log_record(log_target, core::LogLevel::Error, finished.error().message);
  }

  if (cb.pick) {
    // Has to follow the uploads above, since the pick pass draws from the same bind group. A miss
    // is sent as well, so the receiver learns that a click selected nothing.
    const PickedElementId picked = run_pick(cb, *cb.pick);
    if (!cb.pick_sender.send(picked))
      core::log_record(
          log_target, core::LogLevel::Error,
          fmt::format("Failed to send picked element ID: {}", "the receiving end is closed"));
  }
  return result;
}

// Replaces `t` only once every part exists, so a false return leaves it as it was, and the callers
// clear it themselves. A texture or bind group that cannot be made gives false, whereas a missing
// view throws.
bool LensViewResources::make_targets(Targets& t, std::uint32_t w, std::uint32_t h) {
  if (t.size == std::array<std::uint32_t, 2>{w, h} && t.composite) return true;
  const auto usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding;
  auto scene = offscreen_texture(device_, "lens_scene_color", w, h, format_, usage);
  auto grid = offscreen_texture(device_, "lens_grid_color", w, h, format_, usage);
  auto ray = offscreen_texture(device_, "lens_ray_color", w, h, format_, usage);
  if (!scene || !grid || !ray) return false;
  auto sv = scene->create_view(), gv = grid->create_view(), rv = ray->create_view();
  if (!sv) throw std::logic_error("lens color view");
  if (!gv) throw std::logic_error("grid color view");
  if (!rv) throw std::logic_error("ray color view");
  // Slots 0, 1 and 2 are scene, grid and rays, in the order the composite shader's bindings expect
  // them to stay.
  auto group = device_.create_bind_group({"lens_composite",
                                          composite_layout_,
                                          {{0, *sv},
                                           {1, *gv},
                                           {2, *rv},
                                           {3, composite_sampler_},
                                           {4, gpu::BufferBinding{composite_uniforms_}}}});
  if (!group) return false;
  t = {{w, h}, *sv, *gv, *rv, *group};
  return true;
}

// Draws rows y0 up to but not including y1 of all three pictures. The bands of one picture have to
// be recorded from the top down, because the one starting at row 0 wipes the targets.
void LensViewResources::record_passes(gpu::CommandEncoder& encoder, const Targets& t,
                                      std::uint32_t y0, std::uint32_t y1) const {
  // The first band clears the whole target; later ones keep what the earlier ones drew.
  const gpu::LoadOp load = y0 == 0 ? gpu::LoadOp::Clear : gpu::LoadOp::Load;
  const std::uint32_t width = t.size[0], rows = y1 - y0;
  // A picture with fewer rows than bands has empty ones: 3 rows in 4 bands start at 0, 0, 1 and 2.
  // The clear still happens, because it depends on y0 and not on the band's index.
  if (rows == 0) return;
  // The scene and the grid: one full-target triangle pair over the band's rows.
  const auto shaded_band = [&](const char* label, const auto& target, float clear_alpha,
                               const auto& pipeline) {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {label, {{target, load, gpu::StoreOp::Store, {0, 0, 0, clear_alpha}}}});
    pass.set_scissor_rect(0, y0, width, rows);
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, sdf_group_);
    pass.draw(6, 1);
  };
  shaded_band("lens_scene_pass", t.scene, 0.0f, scene_pipeline_);
  shaded_band("lens_grid_pass", t.grid, 1.0f, grid_pipeline_);
  {
    // The pass is opened even without rays, because its clear removes those of the previous scene.
    // Each band draws the whole vertex list and relies on the scissor to keep to its rows.
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"lens_ray_pass", {{t.ray, load, gpu::StoreOp::Store, {0, 0, 0, 1}}}});
    if (ray_count_ != 0) {
      pass.set_scissor_rect(0, y0, width, rows);
      pass.set_pipeline(ray_pipeline_);
      pass.set_vertex_buffer(0, ray_vertices_);
      pass.draw(ray_count_, 1);
    }
  }
}

// Draws the scene's ids, copies back the texel under the pointer and blocks until the GPU has
// delivered it. Any failure on the way returns nullopt, the same as a miss.
PickedElementId LensViewResources::run_pick(const LensViewCallback& cb, const PickRequest& pick) {
  const std::uint32_t tw = std::max<std::uint32_t>(pick.width, 1),
                      th = std::max<std::uint32_t>(pick.height, 1);
  // The target has the view's full size although one texel is used, so that the texel's position
  // matches the clicked pixel.
  auto target = offscreen_texture(device_, "lens_pick_target", tw, th, gpu::TextureFormat::R32Uint,
                                  gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc);
  if (!target) return std::nullopt;
  auto view = target->create_view();
  // Four bytes are needed, but WebGPU requires the row pitch of a texture copy to be a multiple of
  // 256.
  auto readback = device_.create_buffer(
      {"lens_pick_readback", 256, gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false});
  if (!view || !readback) return std::nullopt;
  // A scissor outside the target is invalid, so the pixel is held to the last column and row.
  const std::uint32_t x = std::min(pick.x, tw - 1), y = std::min(pick.y, th - 1);
  gpu::CommandEncoder encoder = device_.create_command_encoder({"lens_pick_encoder"});
  {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"lens_pick_pass", {{*view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {0, 0, 0, 0}}}});
    pass.set_pipeline(pick_pipeline_);
    pass.set_bind_group(0, sdf_group_);
    // Only the one texel is read back, so only it is shaded.
    pass.set_scissor_rect(x, y, 1, 1);
    pass.draw(6, 1);
  }
  encoder.copy_texture_to_buffer({*target, 0, {x, y, 0}}, {*readback, {0, 256, 1}}, {1, 1, 1});
  auto finished = encoder.finish();
  if (!finished) return std::nullopt;
  queue_.submit(*finished);

  const auto status = gpu::map_and_wait(*readback, device_, 0, 256);
  if (!status || !*status) return std::nullopt;
  const auto mapped = readback->get_mapped_range(0, 4);
  if (mapped.size() < 4) return std::nullopt;
  std::uint32_t value;
  // The value is copied out before unmap, which ends access to the mapped range.
  std::memcpy(&value, mapped.data(), 4);
  readback->unmap();
  return decode_pick_value(value, cb.bodies, cb.selected_element, cb.element_count);
}

// Draws nothing while no composite group is ready, leaving the pass as the caller cleared it.
void LensViewResources::paint(gpu::RenderPass& pass) const {
  const std::optional<gpu::BindGroup>& group = shown_composite();
  if (!group) return;
  pass.set_pipeline(composite_pipeline_);
  pass.set_bind_group(0, *group);
  pass.draw(6, 1);
}

// Paints into a texture owned by this object and submits at once, so buffers from prepare must
// already be submitted. The returned view is reused while the size stays the same, and the next
// call draws over its contents.
std::expected<gpu::TextureView, std::string> LensViewResources::composite_to_image(
    std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (!image_ || image_.width() != width || image_.height() != height) {
    auto made =
        offscreen_texture(device_, "lens_view_image", width, height, format_,
                          gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding |
                              gpu::TextureUsage::CopySrc);
    if (!made) return std::unexpected(made.error());
    auto view = made->create_view();
    if (!view) return std::unexpected(view.error().message);
    // Stored only after both the texture and its view were made, so a failure keeps the previous
    // image.
    image_ = *made;
    image_view_ = *view;
  }
  gpu::CommandEncoder encoder = device_.create_command_encoder({"lens_view_image"});
  {
    gpu::RenderPass pass = encoder.begin_render_pass(
        {"lens_composite_pass",
         {{image_view_, gpu::LoadOp::Clear, gpu::StoreOp::Store, {0, 0, 0, 1}}}});
    paint(pass);
  }
  auto finished = encoder.finish();
  if (!finished) return std::unexpected(finished.error().message);
  queue_.submit(*finished);
  return image_view_;
}

std::expected<void, std::string> LensViewResources::warm_up() {
  // The driver's programs differ for textures whose sides are powers of two: the view's sides
  // seldom are, and neither are these.
  LensViewCallback cb;
  cb.target_width = 7;
  cb.target_height = 5;
  cb.aspect = 7.0f / 5.0f;
  // A single ray is enough, but one is needed: without it the ray pipeline would not be exercised
  // and the check below would return an error.
  cb.ray_paths = std::vector<RayPath>{RayPath{{Vec3f{0, 0, 0}, Vec3f{0, 0, 10}}}};
  const auto submit = [&](std::vector<gpu::CommandBuffer> buffers) {
    for (const gpu::CommandBuffer& b : buffers) queue_.submit(b);
  };
  // Each batch is submitted before the next prepare, so its uniforms are still the right ones. The
  // unchanged callback keeps the key equal, which lets the loop below advance the refinement band
  // by band until it is done.
  submit(prepare(cb));
  if (!moving_.composite || ray_count_ == 0)
    return std::unexpected(std::string("the lens view's warm-up drew nothing"));
  while (refining()) submit(prepare(cb));
  (void)run_pick(cb, PickRequest{1, 1, cb.target_width, cb.target_height});
  auto image = composite_to_image(cb.target_width, cb.target_height);
  if (!image) return std::unexpected(image.error());
  // The first frame draws its own scene at its own size, as a fresh view's.
  moving_ = {};
  still_ = {};
  // Both counters are set to finished so that nothing tries to continue on the dropped targets.
  // With the key gone, the next prepare takes the redraw branch, which restarts the refinement
  // and, when banding applies, the first picture's bands.
  still_bands_done_ = still_picture_bands;
  first_bands_done_ = first_picture_bands;
  shown_any_ = false;
  cached_key_.reset();
  cached_vertices_.clear();
  ray_count_ = 0;
  image_ = {};
  image_view_ = {};
  return {};
}

}  // namespace zelvik::gui::lens
