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
struct ShowHelp {
  bool operator==(const ShowHelp&) const = default;
};
using StartupCommand = std::variant<StartLibrary, StartFromHost, StartWithPreset, ShowHelp>;

// What "--help" prints.
std::string_view usage_text();

// The text of raw argument bytes, with every invalid UTF-8 sequence replaced by U+FFFD.
using core::lossy_utf8;

// Only the first argument after the program name counts (the token option takes the next one).
// Fails with the start-up error text.
std::expected<StartupCommand, std::string> parse_command_line(std::span<const std::string> args);

// Why a preset file could not be opened: a sentence for the artist, and the technical text for
// the log.
struct PresetFileError {
  std::string sentence;
  std::string detail;
};
// Reads a preset file's bytes: a regular file of a sane size, its links followed. Fails with the
// artist's sentence and, as the detail, the system's error text.
std::expected<std::vector<std::uint8_t>, PresetFileError> read_preset_file_bytes(
    const std::filesystem::path& path);
// Reads and parses a preset file; the detail names the file.
std::expected<core::Preset, PresetFileError> read_preset_file(const std::filesystem::path& path);
// "Could not open <path>: <sentence>".
std::string preset_open_problem(const std::filesystem::path& path, const PresetFileError& error);

// Reads and parses a preset file; fails with the technical text.
std::expected<core::Preset, std::string> load_preset_file(const std::filesystem::path& path);

// Everything main hands to the application once the window is up.
struct StartupState {
  std::optional<HostChannel> host;
  std::optional<HostInputs> host_inputs;
  DocumentOrigin origin = OriginFile{};
  SessionRequest startup_request = SessionLibrary{};
  // A preset named on the command line that could not be opened: the library opens instead
  // and shows this.
  std::optional<std::string> startup_problem;
};

// Runs the command: the host bootstrap or the preset load. A preset that cannot be opened gives
// the library with the problem; a failed bootstrap fails with its error text.
std::expected<StartupState, std::string> build_startup_state(StartupCommand command);

}  // namespace zelvik::gui
