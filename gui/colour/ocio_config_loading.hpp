#pragma once
// Loading an OpenColorIO configuration picked by the user: the choices it starts with, the build
// of its display program before it is adopted, and the text shown when it cannot be used (the
// configuration in use then stays).

#include <filesystem>
#include <optional>
#include <string>

#include "core/util/environment.hpp"
#include "gui/colour/ocio_binding.hpp"
#include "gui/colour/ocio_display_state.hpp"
#include "gui/session/session_settings.hpp"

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
bool load_ocio_config(OcioViewState& state, std::optional<OcioConfigInfo>& config, OcioDisplayContext& context,
                      const std::filesystem::path& picked, const core::EnvLookup& env);

}  // namespace zelvik::gui::colour
