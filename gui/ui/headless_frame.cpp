#include "gui/ui/headless_frame.hpp"

#include <imgui.h>

#include <algorithm>

#include "gui/ui/layout.hpp"

namespace zelvik::gui::ui {

HeadlessFrame::HeadlessFrame(ImVec2 display_size, bool dark) {
  previous_ = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display_size;
  io.DeltaTime = 1.0f / 60.0f;
  install_key_map(io);
  theme_.install_loaders_and_fonts(dark);
  // Without a renderer the atlas is still built, as the window's renderer would ask for it.
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  previous_probe_ = item_probe();
  set_item_probe(&probe_);
}

HeadlessFrame::~HeadlessFrame() {
  set_item_probe(previous_probe_);
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous_ == context_ ? nullptr : previous_);
}

bool HeadlessFrame::step(const std::function<void(Toolkit&)>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  theme_.make_current();
  // Text of the last frame brought characters the atlas lacked: they are there from this one.
  if (theme_.coverage_pending()) theme_.install_loaders_and_fonts(theme_.dark());
  if (theme_.take_atlas_changed()) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  // The toolkit's step is the time since the last frame: a 60 Hz frame, plus what the test
  // advanced (the clock itself moves on by whole milliseconds, 16 a frame).
  now_ += std::chrono::milliseconds(16);
  const auto advanced = now_ - last_step_ - std::chrono::milliseconds(16);
  io.DeltaTime = std::max(1.0f / 60.0f + std::chrono::duration<float>(advanced).count(), 1e-3f);
  last_step_ = now_;
  const bool left = input_.begin_frame(io);
  close_this_frame_ = close_pending_;
  close_pending_ = false;
  close_sent_ = false;
  repaint_requested_ = left;
  repaint_after_.reset();
  probe_.begin_frame();
  ImGui::NewFrame();
  draw(*this);
  ImGui::Render();
  probe_.end_frame();
  // As the window's loop does: a window that appeared hidden gets its next frame at once.
  if (windows_need_next_frame()) repaint_requested_ = true;
  return left;
}

int HeadlessFrame::settle(const std::function<void(Toolkit&)>& draw, int limit) {
  int frames = 0;
  while (frames < limit) {
    ++frames;
    if (!step(draw)) break;
  }
  return frames;
}

void HeadlessFrame::request_repaint_after(std::chrono::milliseconds delay) {
  if (!repaint_after_ || delay < *repaint_after_) repaint_after_ = delay;
}

void HeadlessFrame::move_to(ImVec2 position) {
  InputEvent e;
  e.kind = InputKind::PointerMove;
  e.x = position.x;
  e.y = position.y;
  pointer_ = position;
  input_.push(std::move(e));
}

void HeadlessFrame::press(int button) {
  InputEvent e;
  e.kind = InputKind::PointerButton;
  e.button = button;
  e.pressed = true;
  input_.push(std::move(e));
}

void HeadlessFrame::release(int button) {
  InputEvent e;
  e.kind = InputKind::PointerButton;
  e.button = button;
  e.pressed = false;
  input_.push(std::move(e));
}

void HeadlessFrame::key(Key k, bool pressed, Modifiers modifiers) {
  InputEvent e;
  e.kind = InputKind::Key;
  e.key = k;
  e.pressed = pressed;
  e.modifiers = modifiers;
  input_.push(std::move(e));
}

void HeadlessFrame::tap(Key k, Modifiers modifiers) {
  key(k, true, modifiers);
  key(k, false, modifiers);
  // Then the modifier keys are let go, as on a keyboard; the window reports that as a key of
  // its own that the program does not name.
  if (modifiers != Modifiers{}) key(Key::None, false, {});
}

void HeadlessFrame::type(std::string_view utf8) {
  InputEvent e;
  e.kind = InputKind::Text;
  e.text = std::string(utf8);
  input_.push(std::move(e));
}

void HeadlessFrame::wheel(float dy, float dx) {
  InputEvent e;
  e.kind = InputKind::Wheel;
  e.x = dx;
  e.y = dy;
  input_.push(std::move(e));
}

bool HeadlessFrame::click(std::string_view label, const std::function<void(Toolkit&)>& draw,
                          int button) {
  const ProbedItem* item = probe_.find(label);
  if (!item) return false;
  const ImVec2 at = item->centre();
  // The pointer arrives first, so hover is known before the press, as with a real pointer.
  move_to(at);
  step(draw);
  press(button);
  release(button);
  settle(draw);
  return true;
}

bool HeadlessFrame::double_click(std::string_view label,
                                 const std::function<void(Toolkit&)>& draw) {
  const ProbedItem* item = probe_.find(label);
  if (!item) return false;
  move_to(item->centre());
  step(draw);
  // Both clicks within the toolkit's double-click time: frames here are 16 ms apart.
  press();
  release();
  press();
  release();
  settle(draw);
  return true;
}

bool HeadlessFrame::drag(std::string_view label, ImVec2 delta,
                         const std::function<void(Toolkit&)>& draw, int steps) {
  const ProbedItem* item = probe_.find(label);
  if (!item) return false;
  const ImVec2 from = item->centre();
  move_to(from);
  step(draw);
  press();
  step(draw);
  for (int i = 1; i <= steps; ++i) {
    const float t = float(i) / float(steps);
    move_to(ImVec2(from.x + delta.x * t, from.y + delta.y * t));
    step(draw);
  }
  release();
  settle(draw);
  return true;
}

namespace {
class HeadlessTexture final : public ThumbnailTexture {
 public:
  void* texture_id() override { return reinterpret_cast<void*>(ImGui::GetIO().Fonts->TexID); }
};
}  // namespace

std::shared_ptr<ThumbnailTexture> HeadlessFrame::load_texture(const std::string& name,
                                                              const RgbaImage& image) {
  loaded_textures_.push_back(name);
  auto texture = std::make_shared<HeadlessTexture>();
  texture->name = name;
  texture->width = image.width;
  texture->height = image.height;
  return texture;
}

}  // namespace zelvik::gui::ui
