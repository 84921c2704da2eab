// The lens view on the software driver: the built-in preset drawn where its shapes say, picks,
// the scene cache, the ray overlay and the GPU preparation thread.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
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

TEST_F(LensViewGpu, StillViewRefinesInBandsThenRecordsNoCommandBuffer) {
  const auto elements = builtin_elements();
  LensViewCallback cb = callback(elements, 64, 40);
  const auto textures_before = device.object_counters().textures;
  // A new scene: the view-size picture at once and its targets; the twice-size picture's
  // targets come with its first band.
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(device.object_counters().textures, textures_before + 3);
  EXPECT_TRUE(view->refining());
  // The still frames after it draw the twice-size picture, one band (three passes) each.
  device.set_tracing(true);
  for (std::uint32_t band = 0; band < still_picture_bands; ++band) {
    EXPECT_EQ(view->prepare(cb).size(), 1u) << "band " << band;
    EXPECT_EQ(device.object_counters().textures, textures_before + 6) << "band " << band;
  }
  int passes = 0;
  for (const auto& e : device.take_trace()) passes += e.kind == gpu::TraceKind::BeginRenderPass;
  EXPECT_EQ(passes, 3 * static_cast<int>(still_picture_bands));
  EXPECT_FALSE(view->refining());
  // Then nothing is drawn, and only the buffers are written.
  EXPECT_TRUE(view->prepare(cb).empty());
  int writes = 0;
  passes = 0;
  for (const auto& e : device.take_trace()) {
    passes += e.kind == gpu::TraceKind::BeginRenderPass;
    writes += e.kind == gpu::TraceKind::WriteBuffer;
  }
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(writes, 4);  // uniforms, bodies, sensor, iris: still written every frame
  device.set_tracing(false);

  // A change during the refinement starts over at the view's size.
  cb.camera.zoom *= 1.5f;
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_TRUE(view->refining());
  cb.camera.zoom /= 1.5f;
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_TRUE(view->refining());
  EXPECT_EQ(device.object_counters().textures, textures_before + 6);
  // One pixel wider: new targets, the twice-size ones at the first still band.
  cb.target_width += 1;
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(device.object_counters().textures, textures_before + 9);
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(device.object_counters().textures, textures_before + 12);
  EXPECT_EQ(view->offscreen_size(), (std::array<std::uint32_t, 2>{130, 80}));
  // A NaN never matches the cached key.
  cb.camera.pan[0] = std::nanf("");
  EXPECT_EQ(view->prepare(cb).size(), 1u);
  EXPECT_EQ(view->prepare(cb).size(), 1u);
}

TEST_F(LensViewGpu, TheFinishedPictureShowsTheSameSceneInEveryBand) {
  const auto elements = builtin_elements();
  constexpr std::uint32_t W = 160, H = 90;
  LensViewCallback cb = callback(elements, W, H);
  cb.camera.yaw += 0.4f;
  cb.camera.pitch -= 0.5f;
  submit(view->prepare(cb));
  const auto moving = image(W, H);
  while (view->refining()) submit(view->prepare(cb));
  const auto still = image(W, H);
  write_png("lens_view_still.png", still, W, H);
  // Row by row the two pictures differ only in their edges' smoothing: no band is missing,
  // shifted or left from an older scene.
  double total = 0;
  int lens_pixels = 0;
  for (std::uint32_t y = 0; y < H; ++y) {
    double row = 0;
    for (std::uint32_t x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (std::size_t{y} * W + x) * 4 + c;
        row += std::abs(int(moving[i]) - int(still[i]));
        lens_pixels += c == 2 && still[i] > 150;
      }
    row /= 3.0 * W;
    EXPECT_LT(row, 16.0) << "row " << y;
    total += row;
  }
  EXPECT_LT(total / H, 5.0);
  EXPECT_GT(lens_pixels, 500);  // and the picture holds the lens
}

// A view told to draw its first picture in bands shows nothing until the last band is in,
// then the picture a view drawing it at once shows, and draws every later scene at once.
TEST_F(LensViewGpu, AFirstPictureInBandsShowsNothingUntilWholeThenTheSamePicture) {
  const auto elements = builtin_elements();
  constexpr std::uint32_t W = 160, H = 90;
  LensViewCallback cb = callback(elements, W, H);
  cb.camera.yaw += 0.3f;
  submit(view->prepare(cb));
  const auto at_once = image(W, H);
  while (view->refining()) submit(view->prepare(cb));
  const auto at_once_still = image(W, H);

  auto made = LensViewResources::create(device, gpu::TextureFormat::Rgba8Unorm);
  ASSERT_TRUE(made) << made.error();
  view = *made;
  view->draw_first_picture_in_bands(true);
  const std::vector<std::uint8_t> nothing = [&] {
    std::vector<std::uint8_t> black(std::size_t{W} * H * 4, 0);
    for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    return black;
  }();
  device.set_tracing(true);
  for (std::uint32_t band = 0; band < first_picture_bands; ++band) {
    const auto buffers = view->prepare(cb);
    EXPECT_EQ(buffers.size(), 1u) << "band " << band;
    submit(buffers);
    EXPECT_TRUE(view->refining()) << "band " << band;
    const bool whole = band + 1 == first_picture_bands;
    EXPECT_EQ(view->has_picture(), whole) << "band " << band;
    if (!whole) {
      EXPECT_TRUE(image(W, H) == nothing) << "band " << band << " showed a part";
    }
  }
  int passes = 0;
  for (const auto& e : device.take_trace()) passes += e.kind == gpu::TraceKind::BeginRenderPass;
  EXPECT_GE(passes, 3 * static_cast<int>(first_picture_bands));
  device.set_tracing(false);
  const auto banded = image(W, H);
  write_png("lens_view_first_picture_in_bands.png", banded, W, H);
  EXPECT_TRUE(banded == at_once) << "the banded first picture differs from the one drawn at once";
  while (view->refining()) submit(view->prepare(cb));
  EXPECT_TRUE(image(W, H) == at_once_still);
  // Once a picture was shown, a changed scene is drawn at once again.
  cb.camera.zoom *= 1.2f;
  submit(view->prepare(cb));
  EXPECT_TRUE(view->has_picture());
  EXPECT_FALSE(image(W, H) == at_once);
}

TEST_F(LensViewGpu, AWarmedUpViewStartsFromNothingAndDrawsAsAFreshOne) {
  auto made = LensViewResources::create(device, gpu::TextureFormat::Rgba8Unorm);
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<LensViewResources> warmed = *made;
  ASSERT_TRUE(warmed->warm_up());
  device.poll(gpu::PollType::Wait);
  EXPECT_EQ(warmed->offscreen_size(), (std::array<std::uint32_t, 2>{0, 0}));
  EXPECT_EQ(warmed->ray_vertex_count(), 0u);
  EXPECT_FALSE(warmed->refining());

  const auto elements = builtin_elements();
  constexpr std::uint32_t W = 160, H = 90;
  const LensViewCallback cb = callback(elements, W, H);
  // The moved frame and the finished picture, first by the fresh view, then by the warmed one.
  const auto draw = [&] {
    std::vector<std::vector<std::uint8_t>> pictures;
    const auto first = view->prepare(cb);
    EXPECT_EQ(first.size(), 1u);  // the first frame draws its own scene
    submit(first);
    pictures.push_back(image(W, H));
    while (view->refining()) submit(view->prepare(cb));
    pictures.push_back(image(W, H));
    return pictures;
  };
  const auto fresh = draw();
  view = warmed;
  const auto warm = draw();
  ASSERT_EQ(warm.size(), fresh.size());
  for (std::size_t i = 0; i < warm.size(); ++i) EXPECT_EQ(warm[i], fresh[i]) << "picture " << i;
  int lens_pixels = 0;
  for (std::size_t i = 2; i < warm[1].size(); i += 4) lens_pixels += warm[1][i] > 150;
  EXPECT_GT(lens_pixels, 500);
  write_png("lens_view_after_warm_up.png", warm[1], W, H);
  // Nor does the warm-up's pick answer on the view's channel.
  EXPECT_FALSE(receiver.try_receive().has_value());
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

// A lens with every kind of part: a meniscus (front inside its sphere, back outside its own)
// whose faces differ in aperture (a cone rim), the iris, a cylindrical face with a tilted axis
// and a flat one, a barrel around the glass and the sensor.
std::vector<core::Element> every_part_lens() {
  auto face = [](core::LensSurface s, double sep, core::Material after) {
    core::Element e;
    e.kind = s;
    e.default_separation_mm = sep;
    e.material_after = after;
    return e;
  };
  std::vector<core::Element> lens = {
      face(core::SphericalLens{40, 12}, 6, core::SimpleGlass{1.6, 50}),
      face(core::SphericalLens{60, 10}, 4, core::Air{}),
  };
  core::Element iris;
  iris.kind = core::Iris{6, 5.0, 0.0, 0.5, 1.0};
  iris.default_separation_mm = 4;
  lens.push_back(iris);
  lens.push_back(face(core::CylindricalLens{30, 9, 30}, 5, core::SimpleGlass{1.8, 30}));
  lens.push_back(face(core::FlatLens{9}, 20, core::Air{}));
  core::Element barrel;
  core::BodyBarrel b;
  b.radius_mm = 14;
  b.offset_z_mm = -10;
  b.forward_ext_mm = 3;
  b.backward_ext_mm = 12;
  barrel.kind = b;
  lens.push_back(barrel);
  core::Element sensor;
  sensor.kind = core::SensorElement{24, 16};
  lens.push_back(sensor);
  return lens;
}

// What a pick should name, found without the view's shader: each shape's inside test written
// out again from its record, and the pixel's ray walked in double precision in steps no longer
// than the distance to the nearest shape (every part's distance is at most the distance to the
// solid it bounds, so no step passes over one).
class FirstHitOracle {
 public:
  FirstHitOracle(const LensViewCallback& cb) : cb_(cb) {
    Vec3f c;
    float rho;
    scene_centre_and_radius(cb, c, rho);
    centre_ = {c[0], c[1], c[2]};
    rho_ = rho;
    const CameraBasis b = orbit_camera_basis(cb.camera.yaw, cb.camera.pitch);
    for (int i = 0; i < 3; ++i) {
      forward_[i] = b.forward[i];
      right_[i] = b.right[i];
      up_[i] = b.up[i];
    }
  }

  // The element the ray through (x, y) of the view's pixels meets first, as a pick decodes it.
  PickedElementId at(double x, double y) const {
    const double W = cb_.target_width, H = cb_.target_height;
    const double nx = x / W * 2.0 - 1.0, ny = 1.0 - y / H * 2.0;
    const double zoom = cb_.camera.zoom, aspect = cb_.aspect;
    D3 origin;
    for (int i = 0; i < 3; ++i)
      origin[i] = centre_[i] + cb_.camera.pan[i] + nx * aspect * zoom * right_[i] +
                  ny * zoom * up_[i] - forward_[i] * (rho_ + 1.5);
    const D3 o = mm(origin), d = {forward_[2], forward_[1], forward_[0]};
    eps_ = std::max(0.02, zoom / (H * 0.002));
    double t_lo = 0;
    if (cb_.cross_section) {
      double s = 0;
      for (int i = 0; i < 3; ++i) s += (centre_[i] - origin[i]) * forward_[i];
      t_lo = std::max(s / 0.002, 0.0);
    }
    const double t_hi = (2.0 * rho_ + 3.0) / 0.002;
    std::uint32_t id = march(o, d, t_lo, t_hi, true);
    if (id == 0 && !cb_.barrels.empty() && cb_.barrel_opacity > 0)
      id = march(o, d, t_lo, t_hi, false);
    return decode_pick_value(id, cb_.bodies, cb_.selected_element, cb_.element_count);
  }

 private:
  using D3 = std::array<double, 3>;
  static D3 mm(const D3& s) { return {s[2] / 0.002, s[1] / 0.002, s[0] / 0.002}; }
  static double len(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

  static double face(const SurfaceShape& f, const D3& q) {
    if (f.kind == 0) return f.plane_z - q[2];
    if (f.kind == 1) return q[2] - f.plane_z;
    D3 w{q[0] - f.offset_x, q[1] - f.offset_y, q[2] - f.center_z};
    if (f.kind >= 6) {
      const double along = w[0] * f.axis_cos + w[1] * f.axis_sin;
      w[0] -= along * f.axis_cos;
      w[1] -= along * f.axis_sin;
    }
    const double l = len(w[0], w[1], w[2]);
    const bool inside = f.kind == 2 || f.kind == 3 || f.kind == 6 || f.kind == 7;
    return inside ? l - f.radius : f.radius - l;
  }
  static double body(const LensBodyShape& b, const D3& q) {
    double d = std::max(face(b.front, q), face(b.back, q));
    const D3 w{q[0] - b.rim_origin_x, q[1] - b.rim_origin_y, q[2] - b.rim_origin_z};
    const double h = w[0] * b.rim_dir_x + w[1] * b.rim_dir_y + w[2] * b.rim_dir_z;
    const double radial =
        len(w[0] - h * b.rim_dir_x, w[1] - h * b.rim_dir_y, w[2] - h * b.rim_dir_z);
    d = std::max(d, b.rim_is_cone
                        ? radial * std::cos(b.rim_half_angle) - h * std::sin(b.rim_half_angle)
                        : radial - b.rim_radius);
    d = std::max({d, b.z_front - q[2], q[2] - b.z_back});
    // A body ends at its widest aperture, also where its rim's cone would go on widening.
    const double ap = b.max_aperture;
    const double x0 = std::min(b.front.offset_x, b.back.offset_x) - ap,
                 x1 = std::max(b.front.offset_x, b.back.offset_x) + ap;
    const double y0 = std::min(b.front.offset_y, b.back.offset_y) - ap,
                 y1 = std::max(b.front.offset_y, b.back.offset_y) + ap;
    return std::max({d, x0 - q[0], q[0] - x1, y0 - q[1], q[1] - y1});
  }
  static double ring(double cx, double cy, double rin, double rout, double z0, double z1,
                     const D3& q) {
    const double r = std::hypot(q[0] - cx, q[1] - cy);
    return std::max({rin - r, r - rout, z0 - q[2], q[2] - z1});
  }
  double sensor(const D3& q) const {
    const SensorShape& s = cb_.sensor;
    const D3 e{s.half_height, s.half_width, std::max<double>(s.half_thickness, 2.0 * eps_)};
    const D3 d{std::fabs(q[0] - s.x) - e[0], std::fabs(q[1] - s.y) - e[1],
               std::fabs(q[2] - s.z) - e[2]};
    const double outside = len(std::max(d[0], 0.0), std::max(d[1], 0.0), std::max(d[2], 0.0));
    return outside + std::min(std::max({d[0], d[1], d[2]}), 0.0);
  }

  // The nearest shape at q: its distance and pick value.
  std::pair<double, std::uint32_t> nearest(const D3& q, bool solids) const {
    double best = 1e9;
    std::uint32_t id = 0;
    auto take = [&](double d, std::uint32_t v) {
      if (d < best) best = d, id = v;
    };
    if (solids) {
      for (std::size_t i = 0; i < cb_.bodies.size(); ++i)
        take(body(cb_.bodies[i], q), 0x80000000u | static_cast<std::uint32_t>(i + 1));
      const IrisShape& ir = cb_.iris;
      if (ir.present)
        take(ring(ir.x, ir.y, ir.inner_radius, ir.outer_radius, ir.z - ir.half_thickness,
                  ir.z + ir.half_thickness, q),
             ir.element_index + 1);
      if (cb_.sensor.present) take(sensor(q), cb_.sensor.element_index + 1);
    } else {
      for (const BarrelShape& b : cb_.barrels)
        take(ring(b.offset_x, b.offset_y, b.radius - 0.4, b.radius + 0.4,
                  b.center_z - b.backward_extent, b.center_z + b.forward_extent, q),
             b.element_index + 1);
    }
    return {best, id};
  }

  std::uint32_t march(const D3& o, const D3& d, double t, double t_hi, bool solids) const {
    for (int step = 0; step < 400000 && t < t_hi; ++step) {
      const D3 q{o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2]};
      const auto [dist, id] = nearest(q, solids);
      if (dist < 1e-4) return id;
      t += std::max(dist, 5e-5);
    }
    return 0;
  }

  const LensViewCallback& cb_;
  D3 centre_, forward_, right_, up_;
  double rho_ = 1;
  mutable double eps_ = 0.02;
};

TEST_F(LensViewGpu, PicksNameTheFirstShapeEachRayMeetsFromEveryAngle) {
  struct Case {
    const char* name;
    bool builtin;
    float yaw, pitch;
    bool cross_section;
  };
  const std::vector<Case> cases = {
      {"built-in, top, cut", true, half_pi, half_pi, true},
      {"built-in, orbited, cut", true, half_pi + 0.5f, 1.0f, true},
      {"built-in, orbited, whole", true, half_pi + 0.5f, 1.0f, false},
      {"built-in, near the axis, whole", true, 0.35f, 0.25f, false},
      {"every part, top, cut", false, half_pi, half_pi, true},
      {"every part, side, whole", false, half_pi, 0.0f, false},
      {"every part, orbited, cut", false, 2.1f, 0.7f, true},
      {"every part, from below, whole", false, half_pi - 0.4f, -1.1f, false},
      {"every part, along the axis, whole", false, 0.0f, 0.0f, false},
  };
  const auto builtin = builtin_elements();
  const auto every = every_part_lens();
  constexpr std::uint32_t W = 96, H = 48;
  for (const Case& c : cases) {
    LensViewCallback cb = callback(c.builtin ? builtin : every, W, H);
    cb.camera.yaw = c.yaw;
    cb.camera.pitch = c.pitch;
    cb.cross_section = c.cross_section;
    if (!c.builtin) {
      ASSERT_EQ(cb.barrels.size(), 1u);
    }
    const FirstHitOracle oracle(cb);
    int compared = 0, hits = 0, disagreements = 0;
    for (std::uint32_t y = 2; y < H; y += 6) {
      for (std::uint32_t x = 2; x < W; x += 8) {
        // Only where the answer does not change within half a pixel: edges are the driver's.
        const double cx = x + 0.5, cy = y + 0.5;
        const PickedElementId expected = oracle.at(cx, cy);
        bool settled = true;
        for (auto [dx, dy] : {std::pair{-0.5, 0.0}, {0.5, 0.0}, {0.0, -0.5}, {0.0, 0.5}})
          settled = settled && oracle.at(cx + dx, cy + dy) == expected;
        if (!settled) continue;
        ++compared;
        hits += expected.has_value();
        const PickedElementId got = pick(cb, x, y);
        if (got != expected) {
          ++disagreements;
          ADD_FAILURE() << c.name << " at (" << x << ", " << y << "): expected "
                        << (expected ? std::to_string(*expected) : "nothing") << ", got "
                        << (got ? std::to_string(*got) : "nothing");
        }
      }
    }
    // Enough of the view is settled, and enough of it is lens, for the comparison to count.
    EXPECT_GT(compared, 50) << c.name;
    EXPECT_GT(hits, 10) << c.name;
    EXPECT_EQ(disagreements, 0) << c.name;
  }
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
