/*
 * Chooses starting values for an OpenColorIO configuration, adopts it once its display program has
 * been built, and carries out what the combo and the OCIO window ask for. A picked file passes
 * through summary, choices and build_ocio_pipeline, and the view state takes the new values after
 * all three succeed; a failure writes just the error text. Changes to a loaded configuration go
 * through refresh_ocio instead. Each successful switch sets display_transform first and saves the
 * session second, because the saver copies that field.
 */
#include "gui/colour/ocio_config_loading.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/log.hpp"

namespace zelvik::gui::colour {

namespace {

// An absent name counts as not offered, so a saved optional can be passed in directly. The match
// is exact, including case.
bool offers(const std::vector<std::string>& list, const std::optional<std::string>& name) {
  return name && std::find(list.begin(), list.end(), *name) != list.end();
}

// The pointer refers into `config.displays` and is valid only while that vector is left alone.
// Null means no display has that name.
const OcioDisplay* find_display(const OcioConfigInfo& config, const std::string& name) {
  for (const OcioDisplay& d : config.displays) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace

// An unknown display and a display without views both give "", which build_ocio_pipeline refuses.
// The default view is returned without checking that `views` lists it.
std::string ocio_view_for_display(const OcioConfigInfo& config, const std::string& display) {
  const OcioDisplay* d = find_display(config, display);
  if (d == nullptr) return {};
  if (d->default_view) return *d->default_view;
  return d->views.empty() ? std::string() : d->views.front();
}

OcioChoices ocio_choices_for_config(const OcioConfigInfo& config,
                                    const OcioSessionSettings& saved) {
  OcioChoices out;
  const auto& spaces = config.source_color_spaces;
  if (offers(spaces, saved.source_color_space)) {
    out.source_color_space = *saved.source_color_space;
  } else if (config.default_source_color_space) {
    out.source_color_space = *config.default_source_color_space;
  } else if (!spaces.empty()) {
    out.source_color_space = spaces.front();
  }
  if (saved.display && find_display(config, *saved.display) != nullptr) {
    out.display = *saved.display;
  } else if (config.default_display) {
    out.display = *config.default_display;
  } else if (!config.displays.empty()) {
    out.display = config.displays.front().name;
  }
  // The view is checked against the display chosen above, not the saved one. If saved display "P3"
  // is missing and "sRGB" is taken instead, a saved view "Raw" is still kept when sRGB offers it;
  // otherwise sRGB's preferred view is used.
  const OcioDisplay* display = find_display(config, out.display);
  if (display != nullptr && offers(display->views, saved.view)) {
    out.view = *saved.view;
  } else {
    out.view = ocio_view_for_display(config, out.display);
  }
  return out;
}

bool load_ocio_config(OcioViewState& state, std::optional<OcioConfigInfo>& config,
                      OcioDisplayContext& context, const std::filesystem::path& picked,
                      const core::EnvLookup& env) {
  std::optional<std::string> error;
  auto summary = open_ocio_config_summary(picked);
  std::optional<OcioChoices> choices;
  if (!summary) {
    error = ocio_error_display(summary.error());
  } else {
    choices = ocio_choices_for_config(*summary, load_gui_session(env).ocio);
    // The build runs before any state is written. It replaces the held program as its last step,
    // so an error here leaves the earlier program in place.
    error = build_ocio_pipeline(context, picked, choices->source_color_space, choices->display,
                                choices->view);
  }
  if (error) {
    const std::string shown = lossy_utf8_text(picked.native());
    // Both conditions are needed: after a failed refresh_ocio the path is still set while
    // `ocio_ready` is false, and naming that configuration as the one in use would be untrue.
    std::string text =
        state.ocio_ready && state.ocio_config_path
            ? fmt::format("Failed to load OCIO config '{}': {}. Continuing with '{}'.", shown,
                          *error, *state.ocio_config_path)
            : fmt::format("Failed to load OCIO config '{}': {}.", shown, *error);
    core::log_warn(kOcioLogTarget, "{}", text);
    state.ocio_error = std::move(text);
    return false;
  }
  // With no error, both `summary` and `choices` hold values. The path must be copied before the
  // summary is moved into `config` below.
  state.ocio_config_path = summary->config_path;
  state.ocio_source_color_space = choices->source_color_space;
  state.ocio_display = choices->display;
  state.ocio_view = choices->view;
  state.ocio_ready = true;
  state.ocio_error.reset();
  config = std::move(*summary);
  state.display_transform = DisplayTransform::Ocio;
  persist_ocio_session(state, env);
  return true;
}

FileDialogFilter ocio_config_file_filter() {
  return {"OpenColorIO config", {"ocio"}};
}

const char* display_transform_entry(DisplayTransform transform) {
  return transform == DisplayTransform::Ocio ? "OCIO..." : display_transform_label(transform);
}

const char* display_transform_label(DisplayTransform transform) {
  switch (transform) {
    case DisplayTransform::Raw:
      return "Raw";
    case DisplayTransform::Gamma22:
      return "Gamma 2.2";
    case DisplayTransform::Gamma24:
      return "Gamma 2.4";
    case DisplayTransform::Gamma26:
      return "Gamma 2.6";
    case DisplayTransform::Ocio:
      return "OCIO";
  }
  // Reached only by a value outside the enumerators above.
  return "Raw";
}

std::string ocio_config_path_line(const OcioViewState& state) {
  return state.ocio_config_path ? *state.ocio_config_path : std::string("No OCIO config loaded");
}

std::optional<std::string> ocio_ready_line(const OcioViewState& state) {
  if (!state.ocio_ready) return std::nullopt;
  if (state.display_transform == DisplayTransform::Ocio) return std::string("Active in viewer");
  return fmt::format("Ready, but viewer is using {}",
                     display_transform_label(state.display_transform));
}

// The window opens even when false is returned. Nothing is built here: `ocio_ready` is taken to
// mean that a program already exists.
bool choose_ocio_display_transform(OcioViewState& state, bool& window_open,
                                   const core::EnvLookup& env) {
  window_open = true;
  if (!state.ocio_ready || state.display_transform == DisplayTransform::Ocio) return false;
  state.display_transform = DisplayTransform::Ocio;
  persist_ocio_session(state, env);
  return true;
}

bool apply_ocio_window_result(OcioViewState& state, std::optional<OcioConfigInfo>& config,
                              OcioDisplayContext& context, const OcioWindowResult& result,
                              const core::EnvLookup& env) {
  // A picked file takes precedence: the two change flags of the same frame are then ignored, since
  // loading sets display, view and colour space anew.
  if (result.picked) return load_ocio_config(state, config, context, *result.picked, env);
  if (!result.display_changed && !result.choice_changed) return false;
  // The new display must already be in `state.ocio_display`, as the view is derived from it.
  // Without a loaded configuration the view stays as it was.
  if (result.display_changed && config)
    state.ocio_view = ocio_view_for_display(*config, state.ocio_display);
  // Only a program that was built switches the viewer: a choice without views keeps
  // `ocio_ready` from before but leaves no program to show.
  if (!refresh_ocio(state, context) || !state.ocio_ready) return false;
  state.display_transform = DisplayTransform::Ocio;
  persist_ocio_session(state, env);
  return true;
}

}  // namespace zelvik::gui::colour
