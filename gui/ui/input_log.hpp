#pragma once
// Our own record of one frame's input. The window shell fills it from the window system; the
// GUI toolkit is fed from it one transition per key and button per frame, so a press and a
// release that arrive between two frames are both seen; and code that reads events (shortcuts,
// zoom, page turns) reads them here.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct ImGuiIO;

namespace zelvik::gui::ui {

// The keys the program uses, as indexes of the toolkit's key table.
enum class Key : std::uint16_t {
  None = 0,
  Tab,
  Left,
  Right,
  Up,
  Down,
  PageUp,
  PageDown,
  Home,
  End,
  Insert,
  Delete,
  Backspace,
  Space,
  Enter,
  Escape,
  KeypadEnter,
  A,
  C,
  S,
  V,
  X,
  Y,
  Z,
  Plus,
  Minus,
  Num0,
  Count,
};

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  bool operator==(const Modifiers&) const = default;
};

enum class InputKind : std::uint8_t { Key, Text, PointerButton, Wheel, PointerMove, FocusLost };

struct InputEvent {
  InputKind kind = InputKind::Key;
  Key key = Key::None;
  bool pressed = false;  // Key and PointerButton: press (true) or release
  bool repeat = false;   // Key: an automatic repeat of a held key
  Modifiers modifiers;
  int button = 0;  // PointerButton: 0 primary, 1 secondary, 2 middle, 3 and 4 extra
  float x = 0.0f;  // PointerMove: position; Wheel: horizontal and vertical steps
  float y = 0.0f;
  std::string text;  // Text: UTF-8
  bool consumed = false;
};

class InputLog {
 public:
  // The toolkit's time step for a frame that takes transitions left from earlier frames.
  static constexpr float kReplayStep = 1.0f / 60.0f;

  // Events of the frame being drawn, in arrival order. Keys that came after a press or release
  // the toolkit takes in a later frame come with that frame instead.
  const std::vector<InputEvent>& events() const { return events_; }
  std::vector<InputEvent>& events() { return events_; }

  // Called by the shell as events arrive between frames.
  void push(InputEvent event);
  // Starts a new frame: the events that arrived become this frame's, and the toolkit gets the
  // transitions it can take this frame. True when transitions are left for later frames.
  bool begin_frame(ImGuiIO& io);

  // Presses (repeats included) of `key` this frame whose modifiers include `with`.
  int count_presses(Key key, Modifiers with = {}) const;
  // Takes the first unconsumed press of `key` whose modifiers match: Ctrl as given, Shift only
  // when asked for (extra Shift and Alt do not stop a match unless `exact_shift`).
  bool consume_shortcut(Key key, bool ctrl, bool shift);
  // A pointer button was released in this frame, as the toolkit sees it.
  bool any_pointer_release() const;
  bool any_pointer_button_held() const;

 private:
  std::vector<InputEvent> events_;        // this frame's
  std::vector<InputEvent> arrived_;       // since the last frame began
  std::deque<InputEvent> backlog_;        // transitions the toolkit has not taken yet
  std::vector<InputEvent> waiting_keys_;  // keys and text behind a pointer transition not yet taken
  void hold_keys_behind_pointer();
  bool held_[8] = {};
  bool released_ = false;
};

// The toolkit's key map: every Key names its own slot.
void install_key_map(ImGuiIO& io);

}  // namespace zelvik::gui::ui
