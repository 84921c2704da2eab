#pragma once
// Loading an OpenColorIO configuration picked by the user: the choices it starts with, the build
// of its display program before it is adopted, and the text shown when it cannot be used (the
// configuration in use then stays).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util/environment.hpp"
#include "gui/colour/ocio_binding.hpp"
#include "gui/colour/ocio_display_state.hpp"
#include "gui/session/settings_file.hpp"

namespace zelvik::gui::colour {

inline constexpr const char* kOcioLogTarget = "zelvik_gui::app::ocio";

struct OcioChoices {
  std::string source_color_space;
  std::string display;
  std::string view;
  bool operator==(const OcioChoices&) const = default;
};

// A display's preferred view: its default view, else its first view, else "".
std::string ocio_view_for_display(const OcioConfigInfo& config, const std::string& display);

// The choices for a configuration: its defaults (else its first entries), each replaced by the
// saved choice when the configuration offers it.
OcioChoices ocio_choices_for_config(const OcioConfigInfo& config, const OcioSessionSettings& saved);

// Loads `picked`, builds its display program and adopts it (saving the choices and switching
// the viewer to OCIO); true on success. On failure the configuration in use stays, and
// `state.ocio_error` says what failed.
bool load_ocio_config(OcioViewState& state, std::optional<OcioConfigInfo>& config,
                      OcioDisplayContext& context, const std::filesystem::path& picked,
                      const core::EnvLookup& env);

// The desktop's file-open dialog as the viewer toolbar needs it: one named filter, blocking
// until answered; none when dismissed. The editor injects its platform back end.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
using PickFileCallback =
    std::function<std::optional<std::filesystem::path>(const FileDialogFilter&)>;
FileDialogFilter ocio_config_file_filter();  // "OpenColorIO config", *.ocio

// Texts of the display-transform combo: the list entry and the selected text.
const char* display_transform_entry(DisplayTransform transform);  // "OCIO..." for OCIO
const char* display_transform_label(DisplayTransform transform);  // "OCIO" for OCIO

// The OCIO window's first line and its readiness line (none while not ready).
std::string ocio_config_path_line(const OcioViewState& state);
std::optional<std::string> ocio_ready_line(const OcioViewState& state);

// "OCIO..." chosen in the combo: the window opens; the viewer switches to OCIO only when it is
// ready. True when the transform changed (the choices are then saved).
bool choose_ocio_display_transform(OcioViewState& state, bool& window_open,
                                   const core::EnvLookup& env);

// What the OCIO window reported this frame.
struct OcioWindowResult {
  std::optional<std::filesystem::path> picked;  // "Load config..." answered with a file
  bool display_changed = false;
  bool choice_changed = false;  // source colour space or view
};

// Carries out the window's result: a picked file is loaded; a new display resets the view to
// its preferred one; then the choices are applied and, when ready, saved and shown. True when
// the viewer needs a repaint.
bool apply_ocio_window_result(OcioViewState& state, std::optional<OcioConfigInfo>& config,
                              OcioDisplayContext& context, const OcioWindowResult& result,
                              const core::EnvLookup& env);

}  // namespace zelvik::gui::colour
