#pragma once
// The steps of a window that previews its edits live: opening keeps a backup of what it edits,
// each change is previewed, Apply keeps the preview, Cancel or the close button restores the
// backup. The Automatic Controls windows and the post-process settings windows all run on it.

#include <cstdint>
#include <optional>
#include <utility>

namespace zelvik::gui::widgets {

// What one frame of the window's controls and buttons did.
struct DialogFrame {
  bool changed = false;  // a control changed: preview it
  bool apply = false;
  bool cancel = false;
  bool closed = false;  // the title bar's close button
  bool remove = false;  // a window's "Remove" button: restore, then the caller clears its values
};

enum class DialogOutcome : std::uint8_t { Unchanged, Previewed, Applied, Restored, Removed };

// One frame of an open window. A change is previewed first, so that a button pressed in the
// same frame acts on what the window shows; then Cancel or the close button restores the backup,
// "Remove" restores it too, Apply drops it. Every outcome but Previewed and Unchanged closes the
// window and empties the backup.
template <class Backup, class Preview, class Restore>
DialogOutcome run_preview_dialog(std::optional<Backup>& backup, bool& open,
                                 const DialogFrame& frame, Preview&& preview, Restore&& restore) {
  if (frame.changed) preview();
  DialogOutcome outcome = frame.changed ? DialogOutcome::Previewed : DialogOutcome::Unchanged;
  if (frame.cancel || frame.closed || frame.remove) {
    if (backup) restore(*backup);
    outcome = frame.cancel || frame.closed ? DialogOutcome::Restored : DialogOutcome::Removed;
  } else if (frame.apply) {
    outcome = DialogOutcome::Applied;
  } else {
    return outcome;
  }
  backup.reset();
  open = false;
  return outcome;
}

}  // namespace zelvik::gui::widgets
