#pragma once
// What the editor is asked to do by its command line, and the start-up state built from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/preset.hpp"
#include "core/util/utf8.hpp"
#include "gui/app/app_types.hpp"
#include "gui/app/host_channel.hpp"

namespace zelvik::gui {

inline constexpr std::string_view legacy_token_warning =
    " is the legacy spelling and will be removed in a future release. The plugin that launched "
    "this editor is older than the editor binary beside it; reinstall the bundle.";

struct StartLibrary {
  bool operator==(const StartLibrary&) const = default;
};
struct StartFromHost {
  std::string rendezvous_name;
  bool legacy_spelling = false;
  bool operator==(const StartFromHost&) const = default;
};
struct StartWithPreset {
  std::filesystem::path path;
  bool operator==(const StartWithPreset&) const = default;
};
using StartupCommand = std::variant<StartLibrary, StartFromHost, StartWithPreset>;

// The text of raw argument bytes, with every invalid UTF-8 sequence replaced by U+FFFD.
using core::lossy_utf8;

// Only the first argument after the program name counts (the token option takes the next one).
// Fails with the start-up error text.
std::expected<StartupCommand, std::string> parse_command_line(std::span<const std::string> args);

// Reads a preset file's bytes: a regular file of a sane size, its links followed. Fails with the
// system's error text.
std::expected<std::vector<std::uint8_t>, std::string> read_preset_file_bytes(const std::filesystem::path& path);
// Reads and parses a preset file.
std::expected<core::Preset, std::string> load_preset_file(const std::filesystem::path& path);

// Everything main hands to the application once the window is up.
struct StartupState {
  std::optional<HostChannel> host;
  std::optional<HostInputs> host_inputs;
  DocumentOrigin origin = OriginFile{};
  SessionRequest startup_request = SessionLibrary{};
};

// Runs the command: the host bootstrap or the preset load. Fails with the start-up error text.
std::expected<StartupState, std::string> build_startup_state(StartupCommand command);

}  // namespace zelvik::gui
