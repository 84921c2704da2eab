// The GUI renderer on the software driver, without a window: textures of our own, clip
// rectangles, and draw lists long enough to need vertex offsets.

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "gui/ui/imgui_renderer.hpp"

namespace zelvik::gui {
namespace {

using Rgba = std::array<int, 4>;

// Gives each test its own device, ImGui context and renderer. No platform backend runs here, so
// SetUp fills in the display size and frame time that one would supply, and render() draws a frame
// into a texture.
class RendererTest : public ::testing::Test {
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
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing its settings file in the working directory, which could
    // carry window state from one run to the next.
    io.IniFilename = nullptr;
    // Tells ImGui that the renderer honours VtxOffset. Without the flag it would not split a list
    // that outgrows 16-bit indices, and LongDrawListsUseVertexOffsets could not work.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.Fonts->AddFontDefault();
    io.DisplaySize = ImVec2(64, 64);
    io.DeltaTime = 1.0f / 60.0f;
    auto renderer = ui::ImGuiRenderer::create(device, gpu::TextureFormat::Rgba8Unorm);
    ASSERT_TRUE(renderer) << renderer.error();
    this->renderer = std::move(*renderer);
    // Needed even for frames without text: ImGui fills plain rectangles by sampling a white pixel
    // of the font atlas.
    ASSERT_TRUE(this->renderer->upload_font_atlas(*io.Fonts));
  }
  void TearDown() override {
    // The renderer goes while the device and the context still exist. GoogleTest calls TearDown
    // even after a fatal failure in SetUp, so the context may not have been created.
    renderer.reset();
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  }

  gpu::Texture solid_texture(std::array<std::uint8_t, 4> colour) {
    gpu::TextureDescriptor desc;
    desc.label = "test image";
    desc.size = {4, 4, 1};
    desc.format = gpu::TextureFormat::Rgba8Unorm;
    desc.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
    auto texture = device.create_texture(desc);
    EXPECT_TRUE(texture);
    std::vector<std::uint8_t> pixels;
    // 4 x 4 pixels of 4 bytes make 64 bytes, which matches the upload layout of 16 bytes per row
    // and 4 rows.
    for (int i = 0; i < 16; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
    device.queue().write_texture({*texture, 0, {}}, std::as_bytes(std::span(pixels)), {0, 16, 4},
                                 {4, 4, 1});
    return *texture;
  }

  // Renders the frame drawn by `draw` into a 64 x 64 target and reads it back.
  std::vector<std::uint8_t> render(const std::function<void()>& draw) {
    ImGui::NewFrame();
    // The window covers the target exactly, without padding or border, so ImGui coordinates equal
    // target pixels and the first item starts at (0, 0). Its green background marks places nothing
    // was drawn on and differs from the black the target is cleared to.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(64, 64));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 1, 0, 1));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ImGui::Render();

    gpu::TextureDescriptor desc;
    desc.label = "test target";
    desc.size = {64, 64, 1};
    desc.format = gpu::TextureFormat::Rgba8Unorm;
    desc.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc;
    auto target = device.create_texture(desc);
    EXPECT_TRUE(target);
    auto view = target->create_view();
    renderer->render(*ImGui::GetDrawData(), *view, {0, 0, 0, 1});

    // A row of 64 pixels takes 256 bytes, which is also the row alignment WebGPU asks of texture
    // copies, so the rows carry no padding and at() can step by 256.
    auto buffer = device.create_buffer(
        {"readback", 256 * 64, gpu::BufferUsage::CopyDst | gpu::BufferUsage::MapRead, false});
    auto encoder = device.create_command_encoder({});
    encoder.copy_texture_to_buffer({*target, 0, {}}, {*buffer, {0, 256, 64}}, {64, 64, 1});
    device.queue().submit(*encoder.finish());
    bool mapped = false;
    // The callback writes to a local variable, so the waiting poll has to run before mapped is
    // checked and the range is read.
    buffer->map_async(gpu::MapMode::Read, 0, 256 * 64, [&](auto r) { mapped = r.has_value(); });
    device.poll(gpu::PollType::Wait);
    EXPECT_TRUE(mapped);
    auto bytes = buffer->get_mapped_range();
    // The bytes are copied out because the mapped range is no longer valid after unmap.
    std::vector<std::uint8_t> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    buffer->unmap();
    return out;
  }
  static Rgba at(const std::vector<std::uint8_t>& pixels, int x, int y) {
    // Pixel (2, 2) starts at byte 2 * 256 + 2 * 4 = 520.
    const std::uint8_t* p = &pixels[size_t(y) * 256 + size_t(x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }

  gpu::Instance instance_;
  gpu::Device device;
  std::unique_ptr<ui::ImGuiRenderer> renderer;
};

TEST_F(RendererTest, UserTexturesAndClipRectangles) {
  const gpu::Texture red = solid_texture({255, 0, 0, 255});
  auto red_view = *red.create_view();
  const auto pixels = render([&] {
    ImGui::Image(renderer->texture_id(red_view), ImVec2(16, 16));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The blue rectangle spans 20 to 60, but only the part from 32 to 48 may appear. The samples
    // at 25 and 55 lie inside the rectangle and outside the clip, one on each side.
    draw->PushClipRect(ImVec2(32, 32), ImVec2(48, 48));
    draw->AddRectFilled(ImVec2(20, 20), ImVec2(60, 60), IM_COL32(0, 0, 255, 255));
    draw->PopClipRect();
  });
  EXPECT_EQ(at(pixels, 2, 2), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(pixels, 14, 14), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(pixels, 20, 4), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(pixels, 40, 40), (Rgba{0, 0, 255, 255}));
  // Outside the clip rectangle the rectangle is cut away.
  EXPECT_EQ(at(pixels, 25, 25), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(pixels, 55, 55), (Rgba{0, 255, 0, 255}));
}

TEST_F(RendererTest, SamplingWarmUpOnAnotherThreadLeavesTheFramesAlone) {
  const gpu::Texture red = solid_texture({255, 0, 0, 255});
  auto red_view = *red.create_view();
  const auto frame = [&] {
    return render([&] { ImGui::Image(renderer->texture_id(red_view), ImVec2(16, 16)); });
  };
  const auto before = frame();
  const std::array formats = {gpu::TextureFormat::Rgba8Unorm, gpu::TextureFormat::Bgra8Unorm,
                              gpu::TextureFormat::Rgba16Float};
  std::expected<void, std::string> warmed;
  // Nothing between here and join may return early, since destroying a joinable thread ends the
  // program. That is why render() uses only EXPECT checks. The thread writes warmed, and the test
  // reads it only after join.
  std::thread warm([&] { warmed = renderer->warm_up_sampling(formats); });
  const auto during = frame();
  warm.join();
  ASSERT_TRUE(warmed) << warmed.error();
  EXPECT_TRUE(renderer->warm_up_sampling({}));
  // Waits for the submitted work before the error count is read. The frames are then compared byte
  // for byte, not at a few samples.
  device.poll(gpu::PollType::Wait);
  EXPECT_EQ(device.uncaptured_error_count(), 0u);
  EXPECT_EQ(during, before);
  EXPECT_EQ(frame(), before);
  EXPECT_EQ(at(before, 2, 2), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(before, 30, 30), (Rgba{0, 255, 0, 255}));
}

TEST_F(RendererTest, LongDrawListsUseVertexOffsets) {
  const auto pixels = render([&] {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // 20000 tiny quads (80000 vertices) push the last one past the 16-bit index range.
    for (int i = 0; i < 20000; ++i) {
      const float x = float(i % 32);
      draw->AddRectFilled(ImVec2(x, 0), ImVec2(x + 1, 1), IM_COL32(0, 0, 0, 255));
    }
    draw->AddRectFilled(ImVec2(56, 56), ImVec2(64, 64), IM_COL32(255, 255, 0, 255));
  });
  // The draw data stays valid until the next NewFrame, so it can still be inspected after
  // render(). Without this check the pixel tests could pass on a list that was never split.
  const ImDrawData* data = ImGui::GetDrawData();
  bool offset_used = false;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    for (const ImDrawCmd& cmd : data->CmdLists[n]->CmdBuffer) offset_used |= cmd.VtxOffset > 0;
  }
  EXPECT_TRUE(offset_used);
  EXPECT_EQ(at(pixels, 60, 60), (Rgba{255, 255, 0, 255}));
  // The tiny quads cycle through x 0 to 31 in the top row, so (10, 0) is black while (30, 30)
  // keeps the background.
  EXPECT_EQ(at(pixels, 10, 0), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(at(pixels, 30, 30), (Rgba{0, 255, 0, 255}));
}

}  // namespace
}  // namespace zelvik::gui
