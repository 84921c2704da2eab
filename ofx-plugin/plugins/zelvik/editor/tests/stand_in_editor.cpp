// Stands in for the editor program in the plug-in's tests: it speaks the editor's side of the
// channel and writes what it sees, one line each, to a log the tests read.
//
// Environment:
//   ZELVIK_STAND_IN_EDITOR          well-behaved (default), protocol-8, exit-early,
//                                   ignore-shutdown, bad-bootstrap, never-connect (runs without
//                                   connecting), connect-silent (connects, sends nothing)
//   ZELVIK_STAND_IN_EDITOR_LOG      file the lines are appended to
//   ZELVIK_STAND_IN_EDITOR_REPLIES  what to send after each session request, comma-separated:
//                                   apply, saved-apply, saved-keep, closed, fatal, garbage, exit
//
// Log lines: "bootstrap", "session <id> edit=<0|1> label=<label|-> time=<t|-> clips=<FDIMBO,
// '-' for an absent clip> trailing=<0|1>", "replied <id>", "shutdown", "shutdown ignored",
// "closed", "bad arguments".

#include "platform/ipc/rendezvous.hpp"
#include "protocol/editor_protocol.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace zelvik;
using namespace zelvik::ofx_plugin::editor;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::move(fallback);
}

void note(const std::string& line) {
  const auto path = env_or("ZELVIK_STAND_IN_EDITOR_LOG", "");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

std::vector<std::string> replies() {
  std::vector<std::string> out;
  std::stringstream list(env_or("ZELVIK_STAND_IN_EDITOR_REPLIES", ""));
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string describe(const EditorSessionRequest& s) {
  const auto& c = s.context;
  std::string clips;
  const std::pair<const std::optional<core::HostTexture>*, char> named[] = {
      {&c.format_texture, 'F'},  {&c.drive_texture, 'D'},  {&c.iris_texture, 'I'},
      {&c.dirtmap_texture, 'M'}, {&c.barrel_texture, 'B'}, {&c.occlusion_texture, 'O'}};
  for (const auto& [texture, letter] : named) clips += texture->has_value() ? letter : '-';
  return fmt::format("session {} edit={} label={} time={} clips={} trailing={}", s.session_id,
                     s.edit_baked_lens ? 1 : 0, s.preset.lens_system.label.value_or("-"),
                     c.time ? fmt::format("{}", *c.time) : std::string("-"), clips,
                     s.trailing_flag ? 1 : 0);
}

core::RenderPreset relabelled(core::RenderPreset preset, std::string label) {
  preset.lens_system.label = std::move(label);
  return preset;
}

[[noreturn]] void sleep_until_killed() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Sends the replies for one session; false when the editor is to end now.
bool reply(const EditorSessionRequest& s, const ipc::Sender<EditorMessage>& messages,
           int& counter) {
  for (const auto& what : replies()) {
    ++counter;
    const auto label = fmt::format("{} {}", what, counter);
    if (what == "apply") {
      (void)messages.send(ApplyPreset{s.session_id, relabelled(s.preset, label), std::nullopt});
    } else if (what == "saved-apply" || what == "saved-keep") {
      (void)messages.send(PresetSaved{s.session_id, relabelled(s.preset, label),
                                      "/presets/stand-in.zelvik", what == "saved-apply"});
    } else if (what == "closed") {
      (void)messages.send(SessionClosed{s.session_id});
    } else if (what == "fatal") {
      (void)messages.send(FatalError{"stand-in editor gave up"});
    } else if (what == "garbage") {
      (void)messages.raw().send(ipc::Message(std::vector<std::uint8_t>{0x04, 0x00}));
    } else if (what == "exit") {
      note(fmt::format("replied {}", s.session_id));
      return false;
    }
  }
  note(fmt::format("replied {}", s.session_id));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--host-editor-token") != 0) {
    note("bad arguments");
    return 2;
  }
  const auto mode = env_or("ZELVIK_STAND_IN_EDITOR", "well-behaved");
  if (mode == "exit-early") return 3;
  if (mode == "never-connect") sleep_until_killed();

  auto requests = ipc::channel<HostRequest>();
  auto messages = ipc::channel<EditorMessage>();
  if (!requests || !messages) return 1;
  auto rendezvous = ipc::OneShotSender::connect(argv[2]);
  if (!rendezvous) return 1;
  if (mode == "connect-silent") sleep_until_killed();
  if (mode == "bad-bootstrap") {
    // Both ends but no protocol number or version text.
    ipc::MessageWriter writer;
    writer.write_channel(std::move(requests->first));
    writer.write_channel(std::move(messages->second));
    if (!std::move(*rendezvous).send(std::move(writer).finish())) return 1;
    sleep_until_killed();
  }
  const std::uint32_t protocol = mode == "protocol-8" ? 8 : editor_protocol_version;
  if (!std::move(*rendezvous)
           .send_as(EditorBootstrap{std::move(requests->first), std::move(messages->second),
                                    protocol, "1.6.9"})) {
    return 1;
  }
  note("bootstrap");

  int counter = 0;
  for (;;) {
    auto request = requests->second.recv();
    if (!request) {
      note("closed");
      return 0;
    }
    if (std::holds_alternative<Shutdown>(*request)) {
      if (mode == "ignore-shutdown") {
        note("shutdown ignored");
        sleep_until_killed();
      }
      note("shutdown");
      return 0;
    }
    const auto& session = std::get<OpenSession>(*request).session;
    note(describe(session));
    if (!reply(session, messages->first, counter)) return 0;
  }
}
