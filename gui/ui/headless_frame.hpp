#pragma once
// Frames of the GUI toolkit without a window or a GPU: a test draws its panel inside `step`,
// feeds input through the same input log the window shell uses, and finds widgets by label
// through the item probe. Time is a fake clock that only moves when the test says so.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui/input_log.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/theme.hpp"
#include "gui/ui/toolkit.hpp"

struct ImGuiContext;

namespace zelvik::gui::ui {

class HeadlessFrame final : public Toolkit {
 public:
  explicit HeadlessFrame(ImVec2 display_size = ImVec2(1280, 800), bool dark = true);
  ~HeadlessFrame() override;
  HeadlessFrame(const HeadlessFrame&) = delete;
  HeadlessFrame& operator=(const HeadlessFrame&) = delete;

  // One frame: the toolkit's new frame, `draw`, then the end of the frame. Returns whether input
  // is left for later frames.
  bool step(const std::function<void(Toolkit&)>& draw);
  // Frames until the input log has no transitions left (at least one, at most `limit`).
  int settle(const std::function<void(Toolkit&)>& draw, int limit = 16);

  // Input, taken by the following frames.
  void move_to(ImVec2 position);
  void press(int button = 0);
  void release(int button = 0);
  void key(Key key, bool pressed, Modifiers modifiers = {});
  void tap(Key key, Modifiers modifiers = {});
  void type(std::string_view utf8);
  void wheel(float dy, float dx = 0.0f);

  // Moves to the centre of the labelled item of the last frame and clicks (press and release)
  // there, running frames until the click is taken. False when no item has the label.
  bool click(std::string_view label, const std::function<void(Toolkit&)>& draw, int button = 0);
  bool double_click(std::string_view label, const std::function<void(Toolkit&)>& draw);
  // Presses on the item, moves by `delta` over `steps` frames and releases.
  bool drag(std::string_view label, ImVec2 delta, const std::function<void(Toolkit&)>& draw,
            int steps = 4);

  const ItemProbe& probe() const { return probe_; }
  ImGuiContext* context() const { return context_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

  // Toolkit
  InputLog& input() override { return input_; }
  bool close_requested() const override { return close_this_frame_; }
  void send_close() override {
    close_pending_ = true;
    close_sent_ = true;
  }
  void cancel_close() override {
    close_sent_ = false;
    repaint_requested_ = true;  // as the window: what kept it open is drawn at once
  }
  void request_repaint() override { repaint_requested_ = true; }
  void request_repaint_after(std::chrono::milliseconds delay) override;
  ThemeState& theme() override { return theme_; }
  double time() const override { return std::chrono::duration<double>(now_).count(); }
  // Textures are only named and measured here: they draw with the font atlas.
  std::shared_ptr<ThumbnailTexture> load_texture(const std::string& name,
                                                 const RgbaImage& image) override;
  const std::vector<std::string>& loaded_textures() const { return loaded_textures_; }

  // What the last frame asked of the window.
  bool close_sent() const { return close_sent_; }
  bool repaint_requested() const { return repaint_requested_; }
  std::optional<std::chrono::milliseconds> repaint_after() const { return repaint_after_; }
  // Asks the next frame to see a close request of the window (its close button).
  void request_window_close() { close_pending_ = true; }

 private:
  ImGuiContext* context_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  ItemProbe probe_;
  ItemProbe* previous_probe_ = nullptr;
  InputLog input_;
  ThemeState theme_;
  std::chrono::milliseconds now_{0};
  std::chrono::milliseconds last_step_{0};
  ImVec2 pointer_{-1, -1};
  bool close_pending_ = false;
  bool close_this_frame_ = false;
  bool close_sent_ = false;
  bool repaint_requested_ = false;
  std::optional<std::chrono::milliseconds> repaint_after_;
  std::vector<std::string> loaded_textures_;
};

}  // namespace zelvik::gui::ui
