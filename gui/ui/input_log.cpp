#include "gui/ui/input_log.hpp"

#include <imgui.h>

#include <algorithm>

namespace zelvik::gui::ui {

void install_key_map(ImGuiIO& io) {
  const std::pair<ImGuiKey, Key> map[] = {
      {ImGuiKey_Tab, Key::Tab},
      {ImGuiKey_LeftArrow, Key::Left},
      {ImGuiKey_RightArrow, Key::Right},
      {ImGuiKey_UpArrow, Key::Up},
      {ImGuiKey_DownArrow, Key::Down},
      {ImGuiKey_PageUp, Key::PageUp},
      {ImGuiKey_PageDown, Key::PageDown},
      {ImGuiKey_Home, Key::Home},
      {ImGuiKey_End, Key::End},
      {ImGuiKey_Insert, Key::Insert},
      {ImGuiKey_Delete, Key::Delete},
      {ImGuiKey_Backspace, Key::Backspace},
      {ImGuiKey_Space, Key::Space},
      {ImGuiKey_Enter, Key::Enter},
      {ImGuiKey_Escape, Key::Escape},
      {ImGuiKey_KeyPadEnter, Key::KeypadEnter},
      {ImGuiKey_A, Key::A},
      {ImGuiKey_C, Key::C},
      {ImGuiKey_V, Key::V},
      {ImGuiKey_X, Key::X},
      {ImGuiKey_Y, Key::Y},
      {ImGuiKey_Z, Key::Z},
  };
  for (const auto& [imgui_key, key] : map) io.KeyMap[imgui_key] = static_cast<int>(key);
}

void InputLog::push(InputEvent event) {
  arrived_.push_back(std::move(event));
}

bool InputLog::begin_frame(ImGuiIO& io) {
  // Transitions still waiting from earlier frames happened before the frame that is late; the
  // toolkit's clock moves only a step while it takes them, so a double click or a click's
  // timing survives frames that took long (the real spacing of the events is not known).
  if (!backlog_.empty() || !waiting_keys_.empty())
    io.DeltaTime = std::min(io.DeltaTime, kReplayStep);
  events_ = std::move(waiting_keys_);
  waiting_keys_.clear();
  for (auto& e : arrived_) events_.push_back(std::move(e));
  arrived_.clear();
  for (const auto& e : events_) backlog_.push_back(e);

  // One transition per key and per button per frame; the rest waits, in order.
  bool key_changed[static_cast<int>(Key::Count)] = {};
  bool button_changed[5] = {};
  bool moved = false;
  released_ = false;
  while (!backlog_.empty()) {
    const InputEvent& e = backlog_.front();
    bool take = true;
    switch (e.kind) {
      case InputKind::Key: {
        const int k = static_cast<int>(e.key);
        const bool mapped = k > 0 && k < static_cast<int>(Key::Count);
        if (mapped && !e.repeat && key_changed[k]) {
          take = false;
          break;
        }
        // Every key brings the modifiers as they are after it, its own included: the release
        // of Ctrl must reach the toolkit, or it ignores every character typed after a shortcut.
        io.KeyCtrl = e.modifiers.ctrl;
        io.KeyShift = e.modifiers.shift;
        io.KeyAlt = e.modifiers.alt;
        io.KeySuper = e.modifiers.super;
        if (!mapped) break;
        if (!e.repeat) key_changed[k] = true;
        io.KeysDown[k] = e.pressed;
        break;
      }
      case InputKind::Text:
        io.AddInputCharactersUTF8(e.text.c_str());
        break;
      case InputKind::PointerButton:
        if (e.button < 0 || e.button >= 5) break;
        // A release after a move this frame waits, so a drag sees where it went while held.
        if (button_changed[e.button] || (moved && !e.pressed && held_[e.button])) {
          take = false;
          break;
        }
        button_changed[e.button] = true;
        io.MouseDown[e.button] = e.pressed;
        held_[e.button] = e.pressed;
        if (!e.pressed) released_ = true;
        break;
      case InputKind::PointerMove: {
        // A move after a click this frame waits, so the click lands where it happened.
        const bool clicked = std::any_of(std::begin(button_changed), std::end(button_changed),
                                         [](bool b) { return b; });
        if (clicked) {
          take = false;
          break;
        }
        io.MousePos = ImVec2(e.x, e.y);
        moved = true;
        break;
      }
      case InputKind::Wheel:
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        break;
      case InputKind::FocusLost:
        for (bool& down : io.KeysDown) down = false;
        for (bool& down : io.MouseDown) down = false;
        for (bool& h : held_) h = false;
        io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
        break;
    }
    if (!take) break;
    backlog_.pop_front();
  }
  hold_keys_behind_pointer();
  return !backlog_.empty() || !waiting_keys_.empty();
}

// Keys that came after a press or release the toolkit has not taken yet wait with it: a
// shortcut read this frame would otherwise act before the gesture it followed (Ctrl+S after a
// drag that a slow frame has not finished). They come back as the events of a later frame.
void InputLog::hold_keys_behind_pointer() {
  const auto waiting = std::find_if(backlog_.begin(), backlog_.end(), [](const InputEvent& e) {
    return e.kind == InputKind::PointerButton;
  });
  if (waiting == backlog_.end()) return;
  // The backlog's tail is this frame's events' tail: the same events, in the same order.
  const std::size_t behind = static_cast<std::size_t>(backlog_.end() - waiting);
  const std::size_t shared = std::min(behind, events_.size());
  const std::size_t first = events_.size() - shared;
  std::vector<InputEvent> kept(events_.begin(),
                               events_.begin() + static_cast<std::ptrdiff_t>(first));
  std::deque<InputEvent> backlog(backlog_.begin(),
                                 backlog_.end() - static_cast<std::ptrdiff_t>(shared));
  for (std::size_t i = first; i < events_.size(); ++i) {
    // Every event here is the waiting pointer event or behind it; only the keys move, and the
    // text typed among them, so that typing and its editing keys keep their order.
    if (events_[i].kind == InputKind::Key || events_[i].kind == InputKind::Text) {
      waiting_keys_.push_back(std::move(events_[i]));
    } else {
      kept.push_back(events_[i]);
      backlog.push_back(std::move(events_[i]));
    }
  }
  events_ = std::move(kept);
  backlog_ = std::move(backlog);
}

int InputLog::count_presses(Key key, Modifiers with) const {
  int n = 0;
  for (const auto& e : events_) {
    if (e.kind != InputKind::Key || e.key != key || !e.pressed) continue;
    if (with.ctrl && !e.modifiers.ctrl) continue;
    if (with.shift && !e.modifiers.shift) continue;
    if (with.alt && !e.modifiers.alt) continue;
    ++n;
  }
  return n;
}

bool InputLog::consume_shortcut(Key key, bool ctrl, bool shift) {
  for (auto& e : events_) {
    if (e.consumed || e.kind != InputKind::Key || e.key != key || !e.pressed) continue;
    if (e.modifiers.ctrl != ctrl) continue;
    if (shift && !e.modifiers.shift) continue;
    e.consumed = true;
    return true;
  }
  return false;
}

bool InputLog::any_pointer_release() const {
  return released_;
}

bool InputLog::any_pointer_button_held() const {
  return std::any_of(std::begin(held_), std::end(held_), [](bool h) { return h; });
}

}  // namespace zelvik::gui::ui
