/*
 * Turns the program's arguments into a start-up command, then turns that command into the state
 * the application begins with. parse_command_line only classifies the text; build_startup_state
 * does the work, through read_preset_file for a named file or bootstrap_host_channel for a host
 * session. Preset failures travel as a pair: the artist's sentence is handed up unchanged while
 * read_preset_file words the detail anew with the path. A preset that fails still gives a usable
 * state, whereas a failed host bootstrap gives an error.
 */
#include "gui/app/startup.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/model/container.hpp"
#include "core/util/capped_read.hpp"
#include "core/util/log.hpp"
#include "gui/browser/library_scan.hpp"

namespace zelvik::gui {

std::string_view usage_text() {
  return "Usage: ZelvikStudio [PRESET]\n"
         "Opens the preset library, or the preset file PRESET in the editor.\n"
         "\n"
         "  --help  show this text and exit\n"
         "\n"
         "The Zelvik plug-in starts the editor itself with --host-editor-token NAME.\n";
}

std::expected<StartupCommand, std::string> parse_command_line(std::span<const std::string> args) {
  if (args.empty()) return StartLibrary{};
  const std::string& first = args[0];
  if (first == "--help") return ShowHelp{};
  const bool legacy = first == "--ofx-editor-token";
  if (legacy || first == "--host-editor-token") {
    if (args.size() < 2) return std::unexpected(std::string("missing host editor bootstrap token"));
    return StartFromHost{lossy_utf8(args[1]), legacy};
  }
  // The lossy text serves the dash test and the message. The path below is built from the raw
  // argument, so a name that is not valid UTF-8 reaches the file system unchanged. A file whose
  // name begins with two dashes can be given as "./--name".
  const std::string text = lossy_utf8(first);
  if (text.size() >= 2 && text.starts_with("--")) {
    return std::unexpected("unrecognised argument: " + text);
  }
  return StartWithPreset{std::filesystem::path(first)};
}

std::expected<std::vector<std::uint8_t>, PresetFileError> read_preset_file_bytes(
    const std::filesystem::path& path) {
  // The artist chose this path, so its links are followed; what it names must still be a
  // regular file of a sane size (no FIFO to hang on, no endless device to fill memory from).
  std::error_code resolved_error;
  const std::filesystem::path resolved =
      path.empty() ? std::filesystem::path() : std::filesystem::canonical(path, resolved_error);
  // An empty path skips canonical, so its error is set by hand and takes the same route as a
  // failed resolution.
  if (path.empty()) resolved_error = std::make_error_code(std::errc::no_such_file_or_directory);
  auto bytes = resolved_error ? std::expected<std::vector<std::uint8_t>, std::error_code>(
                                    std::unexpected(resolved_error))
                              : core::read_regular_file(resolved, kMaxPresetFileBytes, false);
  if (!bytes) {
    // After a failed resolution there is no resolved path to speak of, so the sentence is made
    // from the path as given.
    return std::unexpected(
        PresetFileError{preset_read_problem(resolved_error ? path : resolved, bytes.error()),
                        bytes.error().message()});
  }
  return std::move(*bytes);
}

std::expected<core::Preset, PresetFileError> read_preset_file(const std::filesystem::path& path) {
  auto bytes = read_preset_file_bytes(path);
  if (!bytes) {
    return std::unexpected(PresetFileError{
        std::move(bytes.error().sentence),
        fmt::format("failed to read preset {}: {}", path.string(), bytes.error().detail)});
  }
  // Worked out before the parse, because the next statement moves the bytes away; the sentence is
  // used only if that parse fails.
  std::string sentence = preset_bytes_problem(*bytes);
  auto preset = core::read_preset_container(std::move(*bytes));
  if (!preset) {
    return std::unexpected(PresetFileError{
        std::move(sentence), fmt::format("failed to load preset {}: {}", path.string(),
                                         core::preset_error_display(preset.error()))});
  }
  return std::move(*preset);
}

std::string preset_open_problem(const std::filesystem::path& path, const PresetFileError& error) {
  if (path.empty()) return error.sentence;
  return fmt::format("Could not open {}: {}", lossy_utf8(path.string()), error.sentence);
}

std::expected<core::Preset, std::string> load_preset_file(const std::filesystem::path& path) {
  auto preset = read_preset_file(path);
  if (!preset) return std::unexpected(std::move(preset.error().detail));
  return std::move(*preset);
}

std::expected<StartupState, std::string> build_startup_state(StartupCommand command) {
  StartupState state;
  if (std::holds_alternative<StartLibrary>(command) || std::holds_alternative<ShowHelp>(command))
    return state;
  if (auto* file = std::get_if<StartWithPreset>(&command)) {
    auto preset = read_preset_file(file->path);
    if (!preset) {
      // Only the problem is filled in: origin and startup_request keep their defaults, which open
      // the library.
      state.startup_problem = preset_open_problem(file->path, preset.error());
      core::log_error("zelvik_gui", "{} ({})", *state.startup_problem, preset.error().detail);
      return state;
    }
    state.origin = OriginFile{file->path};
    state.startup_request = SessionEditor{std::move(*preset)};
    return state;
  }
  // The other three alternatives have returned by now, so this get cannot throw.
  auto& host = std::get<StartFromHost>(command);
  if (host.legacy_spelling) {
    core::log_warn("zelvik_gui", "{}{}", "--ofx-editor-token", legacy_token_warning);
  }
  auto bootstrap = bootstrap_host_channel(host.rendezvous_name);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  // Refers into bootstrap, which lives to the end of the function; moving the channel out below
  // leaves this member readable for the log line.
  const EditorSessionRequest& request = bootstrap->first_request;
  state.host_inputs = host_inputs_from(request);
  state.origin = OriginHostSession{request.context.context_path, request.session_id};
  state.startup_request = session_request_for(request);
  state.host = std::move(bootstrap->channel);
  core::log_info("zelvik_gui", "Connected to the OFX host, session {}", request.session_id);
  return state;
}

}  // namespace zelvik::gui
