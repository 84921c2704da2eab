// The lens view on the software driver: the built-in preset drawn where its shapes say, picks,
// the scene cache, the ray overlay and the GPU preparation thread.

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <string>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/sim/lens/path_finder.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "gui/widgets/lens/preparation.hpp"
#include "gui/widgets/lens/tools/ray_paths.hpp"

namespace zelvik::gui::lens {
namespace {

std::vector<core::Element> builtin_elements() {
  auto bytes = assets::builtin_preset_container();
  auto preset = core::read_preset_container(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_TRUE(preset);
  return preset ? preset->lens_system.elements : std::vector<core::Element>{};
}

void write_png(const std::string& name, const std::vector<std::uint8_t>& rgba, std::uint32_t w,
               std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  const std::string path = std::string(ZELVIK_LENS_VIEW_PNG_DIR) + "/" + name;
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) << path;
}

class LensViewGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    auto instance = gpu::Instance::create({});
    ASSERT_TRUE(instance) << instance.error().message;
    instance_ = *instance;
    auto adapters = instance_.enumerate_adapters();
    ASSERT_FALSE(adapters.empty());
    auto made = adapters.front().request_device({});
    ASSERT_TRUE(made) << made.error().message;
    device = *made;
    auto resources = LensViewResources::create(device, gpu::TextureFormat::Rgba8Unorm);
    ASSERT_TRUE(resources) << resources.error();
    view = *resources;
    auto [sender, receiver] = PickChannel::create();
    this->sender = sender;
    this->receiver = std::move(receiver);
  }

  // The frame the widget would build for `elements` in a `w` x `h` view.
  LensViewCallback callback(const std::vector<core::Element>& elements, std::uint32_t w,
                            std::uint32_t h) {
    LensViewCallback cb;
    cb.pick_sender = sender;
    const LensScene scene = build_lens_scene(elements);
    cb.bodies = scene.bodies;
    cb.barrels = scene.barrels;
    cb.sensor = scene.sensor;
    cb.iris = scene.iris;
    cb.target_width = w;
    cb.target_height = h;
    cb.aspect = static_cast<float>(w) / static_cast<float>(h);
    fit_lens_view(state, scene, static_cast<float>(w), static_cast<float>(h));
    cb.camera = state;
    cb.barrel_opacity = state.barrel_opacity;
    cb.half_length = lens_half_length(elements);
    cb.element_count = static_cast<std::uint32_t>(elements.size());
    return cb;
  }

  // The composite of the last prepare at view size, as RGBA bytes.
  std::vector<std::uint8_t> image(std::uint32_t w, std::uint32_t h) {
    auto target = view->composite_to_image(w, h);
    EXPECT_TRUE(target) << target.error();
    const std::uint32_t row = (w * 4 + 255) / 256 * 256;
    auto readback =
        device.create_buffer({"test readback", std::uint64_t{row} * h,
                              gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false});
    EXPECT_TRUE(readback);
    gpu::CommandEncoder encoder = device.create_command_encoder({"test copy"});
    encoder.copy_texture_to_buffer({target->texture()}, {*readback, {0, row, h}}, {w, h, 1});
    device.queue().submit(encoder.finish().value());
    bool mapped = false;
    readback->map_async(gpu::MapMode::Read, 0, readback->size(),
                        [&](auto r) { mapped = r.has_value(); });
    device.poll(gpu::PollType::Wait);
    EXPECT_TRUE(mapped);
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    auto bytes = readback->get_mapped_range();
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(&out[y * w * 4], bytes.data() + y * row, w * 4);
    readback->unmap();
    return out;
  }

  void submit(const std::vector<gpu::CommandBuffer>& buffers) {
    device.queue().submit(buffers);
    device.poll(gpu::PollType::Wait);
  }

  // Where a scene point (mm, centred axis) of the fitted camera lands in a w x h view.
  std::array<float, 2> pixel_of(const LensViewCallback& cb, float z_centred, float y, float x) {
    Vec3f c;
    float rho;
    scene_centre_and_radius(cb, c, rho);
    const CameraBasis b = orbit_camera_basis(cb.camera.yaw, cb.camera.pitch);
    const Vec3f v{z_centred * 0.002f - c[0] - cb.camera.pan[0],
                  y * 0.002f - c[1] - cb.camera.pan[1], x * 0.002f - c[2] - cb.camera.pan[2]};
    const float nx =
        (v[0] * b.right[0] + v[1] * b.right[1] + v[2] * b.right[2]) / (cb.aspect * cb.camera.zoom);
    const float ny = (v[0] * b.up[0] + v[1] * b.up[1] + v[2] * b.up[2]) / cb.camera.zoom;
    return {(0.5f * nx + 0.5f) * static_cast<float>(cb.target_width),
            (0.5f - 0.5f * ny) * static_cast<float>(cb.target_height)};
  }

  PickedElementId pick(LensViewCallback cb, std::uint32_t x, std::uint32_t y) {
    cb.pick = PickRequest{x, y, cb.target_width, cb.target_height};
    submit(view->prepare(cb));
    auto got = receiver.try_receive();
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }

  gpu::Instance instance_;
  gpu::Device device;
  std::shared_ptr<LensViewResources> view;
  PickChannel::Sender sender;
  PickChannel::Receiver receiver;
  LensViewState state;
};

TEST_F(LensViewGpu, BuiltInPresetSilhouettesSitWhereTheShapesSay) {
  const auto elements = builtin_elements();
  ASSERT_FALSE(elements.empty());
  constexpr std::uint32_t W = 200, H = 100;
  LensViewCallback cb = callback(elements, W, H);
  ASSERT_GE(cb.bodies.size(), 3u);
  submit(view->prepare(cb));
  const auto rgba = image(W, H);
  write_png("lens_view_builtin.png", rgba, W, H);
  auto at = [&](std::array<float, 2> p) {
    const auto x = static_cast<std::uint32_t>(std::clamp(p[0], 0.0f, W - 1.0f));
    const auto y = static_cast<std::uint32_t>(std::clamp(p[1], 0.0f, H - 1.0f));
    return std::array<int, 3>{rgba[(y * W + x) * 4], rgba[(y * W + x) * 4 + 1],
                              rgba[(y * W + x) * 4 + 2]};
  };
  // Axial starts of the elements, centred like the shapes.
  std::vector<float> z_start;
  float z = 0;
  for (const auto& e : elements) {
    z_start.push_back(z);
    z += static_cast<float>(e.default_separation_mm);
  }
  for (float& v : z_start) v += z * -0.5f;
  for (const auto& body : cb.bodies) {
    // On the axis half way between the two vertices: glass blue.
    const float mid = (z_start[body.front_element] + z_start[body.back_element]) * 0.5f;
    const auto c = at(pixel_of(cb, mid, 0, 0));
    EXPECT_GT(c[2], 110) << "body " << body.front_element;
    EXPECT_GT(c[2], c[0] + 30) << "body " << body.front_element;
    // Beyond its rim (and every other rim) there is nothing.
    const auto outside = at(pixel_of(cb, mid, 0, body.max_aperture * 1.8f + 30.0f));
    EXPECT_LT(outside[2], 70) << "body " << body.front_element;
  }
  // The sensor sits at the back on the axis, green.
  ASSERT_TRUE(cb.sensor.present);
  const auto sensor = at(pixel_of(cb, cb.sensor.z, 0, 0));
  EXPECT_GT(sensor[1], sensor[2] + 20);
  EXPECT_GT(sensor[1], 60);
}

TEST_F(LensViewGpu, PicksFacesFrontThenBackAndClearsOnEmptySpace) {
  const auto elements = builtin_elements();
  constexpr std::uint32_t W = 200, H = 100;
  LensViewCallback cb = callback(elements, W, H);
  const LensBodyShape& body = cb.bodies[1];
  const auto p = pixel_of(cb, (body.z_front + body.z_back) * 0.5f, 0, 0);
  const auto px = static_cast<std::uint32_t>(p[0]), py = static_cast<std::uint32_t>(p[1]);
  EXPECT_EQ(pick(cb, px, py), body.front_element);
  cb.selected_element = body.front_element;
  EXPECT_EQ(pick(cb, px, py), body.back_element);
  cb.selected_element = body.back_element;
  EXPECT_EQ(pick(cb, px, py), body.front_element);
  // The corner of the view is empty space.
  EXPECT_EQ(pick(cb, 0, 0), std::nullopt);
  // The iris ring names its element directly.
  const auto ring =
      pixel_of(cb, cb.iris.z, 0, (cb.iris.inner_radius + cb.iris.outer_radius) * 0.5f);
  EXPECT_EQ(pick(cb, static_cast<std::uint32_t>(ring[0]), static_cast<std::uint32_t>(ring[1])),
            cb.iris.element_index);
}

TEST_F(LensViewGpu, LastRowAndColumnStillPick) {
  const auto elements = builtin_elements();
  constexpr std::uint32_t W = 61, H = 33;
  LensViewCallback cb = callback(elements, W, H);
  // Zoomed into the middle of the first body, so glass fills the whole view.
  const LensBodyShape& body = cb.bodies[0];
  Vec3f c;
  float rho;
  scene_centre_and_radius(cb, c, rho);
  cb.camera.zoom = 0.002f;
  cb.camera.pan = {(body.z_front + body.z_back) * 0.5f * 0.002f - c[0], -c[1], -c[2]};
  const PickRequest edge = pick_request_at({61.0f, 33.0f}, {0, 0}, {61.0f, 33.0f}, 1.0f);
  EXPECT_EQ(edge.x, 60u);
  EXPECT_EQ(edge.y, 32u);
  EXPECT_EQ(pick(cb, edge.x, edge.y), body.front_element);
  // A pixel beyond the target is limited to it.
  EXPECT_EQ(pick(cb, 1000, 1000), body.front_element);
}

TEST_F(LensViewGpu, FailedReadbackAndClosedChannelGiveAnEmptyPick) {
  const auto elements = builtin_elements();
  LensViewCallback cb = callback(elements, 40, 20);
  const auto centre = pixel_of(cb, (cb.bodies[0].z_front + cb.bodies[0].z_back) * 0.5f, 0, 0);
  const auto x = static_cast<std::uint32_t>(centre[0]), y = static_cast<std::uint32_t>(centre[1]);
  ASSERT_EQ(pick(cb, x, y), cb.bodies[0].front_element);
  for (gpu::MapFault fault : {gpu::MapFault::Fail, gpu::MapFault::Drop}) {
    device.inject_map_fault(fault);
    EXPECT_EQ(pick(cb, x, y), std::nullopt);
  }
  // Nobody listening any more: the pick is dropped, nothing else happens.
  { PickChannel::Receiver gone = std::move(receiver); }
  cb.pick = PickRequest{x, y, cb.target_width, cb.target_height};
  submit(view->prepare(cb));
}

TEST_F(LensViewGpu, StillViewRecordsNoCommandBuffer) {
  const auto elements = builtin_elements();
  LensViewCallback cb = callback(elements, 64, 40);
  const auto textures_before = device.object_counters().textures;
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(device.object_counters().textures, textures_before + 3);
  device.set_tracing(true);
  EXPECT_TRUE(view->prepare(cb).empty());
  int passes = 0, writes = 0;
  for (const auto& e : device.take_trace()) {
    passes += e.kind == gpu::TraceKind::BeginRenderPass;
    writes += e.kind == gpu::TraceKind::WriteBuffer;
  }
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(writes, 4);  // uniforms, bodies, sensor, iris: still written every frame
  device.set_tracing(false);

  cb.camera.zoom *= 1.5f;
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(device.object_counters().textures, textures_before + 3);
  // One pixel wider: new targets.
  cb.target_width += 1;
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(device.object_counters().textures, textures_before + 6);
  EXPECT_EQ(view->offscreen_size(), (std::array<std::uint32_t, 2>{130, 80}));
  // A NaN never matches the cached key.
  cb.camera.pan[0] = std::nanf("");
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(view->prepare(cb).size(), 1u);
}

TEST_F(LensViewGpu, SixtyFiveBodiesUploadSixtyFour) {
  std::vector<core::Element> many;
  for (int i = 0; i < 66; ++i) {
    core::Element e;
    e.default_separation_mm = 1;
    e.kind = core::LensSurface{core::SphericalLens{i % 2 ? -50.0 : 50.0, 5}};
    e.material_after = core::SimpleGlass{1.5, 60};
    many.push_back(e);
  }
  LensViewCallback cb = callback(many, 32, 16);
  ASSERT_EQ(cb.bodies.size(), 65u);
  device.set_tracing(true);
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  bool uploaded = false;
  for (const auto& e : device.take_trace())
    if (e.kind == gpu::TraceKind::WriteBuffer && e.label == "lens_sdf_bodies") {
      EXPECT_EQ(e.detail, "9216 bytes at 0");
      uploaded = true;
    }
  EXPECT_TRUE(uploaded);
  // The 65th body still belongs to the key.
  cb.bodies[64].max_aperture += 1;
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  device.set_tracing(false);
}

TEST_F(LensViewGpu, SelectedGhostRaysAreDrawn) {
  const auto elements = builtin_elements();
  constexpr std::uint32_t W = 240, H = 120;
  LensViewCallback cb = callback(elements, W, H);
  const auto surfaces = core::build_tracer_surfaces(elements);
  const auto paths = core::find_lens_paths(surfaces);
  ASSERT_GT(paths.size(), 3u);
  // The top view shows scene x upwards: the light sits off-axis in x, far in front.
  auto rays = testing::trace_ghost_rays(elements, paths[2], {40.0f, 0.0f, -2000.0f}, 650.0f, 9,
                                        {1.0f, 0.15f, 0.05f});
  ASSERT_FALSE(rays.empty());
  // Start the lines at the lens, not 2 m in front of it.
  for (auto& r : rays)
    if (r.points.size() > 2) r.points.erase(r.points.begin());
  // Without rays first, to compare.
  submit(view->prepare(cb));
  const auto plain = image(W, H);
  cb.ray_paths = rays;
  submit(view->prepare(cb));
  EXPECT_GE(view->ray_vertex_count(), 6u);
  const auto with_rays = image(W, H);
  write_png("lens_view_rays.png", with_rays, W, H);
  int reddened = 0;
  for (std::size_t i = 0; i < plain.size(); i += 4)
    reddened += with_rays[i] > plain[i] + 40 && with_rays[i + 2] <= plain[i + 2] + 20;
  EXPECT_GT(reddened, 50);
}

TEST_F(LensViewGpu, RayVertexBufferGrowsToPowersOfTwo) {
  const auto elements = builtin_elements();
  LensViewCallback cb = callback(elements, 64, 40);
  RayPath one{{{0, 0, 0}, {0, 0, 50}}, {1, 0, 0}, 1, true};
  cb.ray_paths = std::vector<RayPath>{one};
  view->prepare(cb);
  EXPECT_EQ(view->ray_vertex_count(), 6u);
  EXPECT_EQ(view->ray_vertex_capacity(), 6u);
  RayPath two{{{0, 0, 0}, {0, 0, 50}, {5, 0, 80}}, {1, 0, 0}, 1, true};
  cb.ray_paths = std::vector<RayPath>{two, RayPath{{{1, 1, 1}}, {1, 1, 1}, 1, true}};
  view->prepare(cb);
  EXPECT_EQ(view->ray_vertex_count(), 12u);
  EXPECT_EQ(view->ray_vertex_capacity(), 16u);
}

TEST_F(LensViewGpu, PreparationThreadDeliversTheResources) {
  LensViewPreparation preparation(device, gpu::TextureFormat::Bgra8Unorm);
  EXPECT_EQ(preparation.wait(), GpuViewPhase::Ready);
  ASSERT_TRUE(preparation.resources());
  EXPECT_EQ(preparation.resources()->target_format(), gpu::TextureFormat::Bgra8Unorm);
  // A session that ends before the thread is done just releases what it built.
  { LensViewPreparation abandoned(device, gpu::TextureFormat::Rgba8Unorm); }
}

TEST_F(LensViewGpu, UnknownShaderPathIsABug) {
  try {
    decode_shader_source(device, "x", "src/widgets/lens/missing.wgsl");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "encoded WGSL shader was not generated: src/widgets/lens/missing.wgsl");
  }
}

TEST(LensViewPickValues, Decoding) {
  LensBodyShape body;
  body.front_element = 3;
  body.back_element = 4;
  LensBodyShape broken;
  broken.front_element = 0x80000001u;
  const std::vector<LensBodyShape> bodies = {body, broken};
  struct Case {
    const char* name;
    std::uint32_t value;
    std::uint32_t selected;
    PickedElementId expected;
  };
  const std::vector<Case> cases = {
      {"empty space", 0, no_selection, std::nullopt},
      {"an element", 7, no_selection, 6},
      {"the last element", 10, no_selection, 9},
      {"beyond the element count", 11, no_selection, std::nullopt},
      {"top bit only", 0x80000000u, no_selection, std::nullopt},
      {"a body: its front face", 0x80000001u, no_selection, 3},
      {"a body whose front is selected: its back face", 0x80000001u, 3, 4},
      {"a body with a negative element index", 0x80000002u, no_selection, std::nullopt},
      {"a body beyond the list", 0x80000003u, no_selection, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_pick_value(c.value, bodies, c.selected, 10), c.expected) << c.name;
}

TEST(LensViewPickChannel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = PickChannel::create();
  EXPECT_TRUE(sender.send(2u));
  EXPECT_TRUE(sender.send(std::nullopt));
  EXPECT_EQ(receiver.try_receive(), PickedElementId{2u});
  const auto empty = receiver.try_receive();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_FALSE(receiver.try_receive().has_value());
  { PickChannel::Receiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1u));
}

}  // namespace
}  // namespace zelvik::gui::lens
