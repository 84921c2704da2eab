// Times the editor under a private Xvfb with the software Vulkan driver: start to first drawn
// frame, one redraw at the default window size (1520 x 920), the longest frame while the opened
// document's previews render and the time to its first image, the answer to a shutdown while
// the window is idle, and what an idle window costs (frames drawn, processor time).
//
//   zelvik_editor_bench [EDITOR]   (another build's ZelvikStudio in place of this build's)

#include <fmt/format.h>

#include <regex>

#include "assets/presets/builtin_preset.hpp"
#include "gui/app/host_channel.hpp"
#include "gui/tests/process_support.hpp"
#include "platform/ipc/rendezvous.hpp"

namespace {

using namespace zelvik;
using namespace zelvik::gui;
using namespace zelvik::gui::test;
using Clock = std::chrono::steady_clock;

// The editor to time: the build's, or another build's given as the one argument (to compare).
std::string kEditor = ZELVIK_STUDIO;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

std::optional<double> figure(const std::string& log, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(pattern))) return std::nullopt;
  return std::stod(m[1].str());
}

// An editor started by a stand-in host that has opened a session of the built-in preset.
struct HostEditor {
  ipc::ChildProcess editor;
  ipc::RawSender requests;
  ipc::RawReceiver replies;  // held open: the editor sees its host stay
};
std::optional<HostEditor> start_host_editor(const std::vector<std::string>& env,
                                            const fs::path& run_dir) {
  auto server = ipc::RendezvousServer::create();
  if (!server) return std::nullopt;
  auto editor =
      spawn_program(kEditor, {"--host-editor-token", server->name()}, env, run_dir / "stderr.txt");
  auto message = server->accept(ipc::WaitLimit::until_exit_of(editor));
  if (!message || message->channels().size() != 2) return std::nullopt;
  ipc::RawSender requests = ipc::RawSender::from_fd(std::move(message->channels()[0]));
  ipc::RawReceiver replies = ipc::RawReceiver::from_fd(std::move(message->channels()[1]));
  ofx_plugin::editor::EditorSessionRequest session;
  session.session_id = 1;
  (void)requests.send(ipc::Message(
      *ofx_plugin::editor::serialize_host_request(ofx_plugin::editor::OpenSession{session})));
  return HostEditor{std::move(editor), std::move(requests), std::move(replies)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kEditor = argv[1];
  const auto dir = fresh_dir("editor-bench");
  auto x = XServer::start(dir);
  if (!x) {
    fmt::print("Xvfb is not installed; nothing measured\n");
    return 1;
  }
  const int runs = 5;
  fmt::print("editor benchmark, {} runs each, Xvfb {} with lavapipe (LP_NUM_THREADS=2)\n", runs,
             x->display());

  std::vector<double> first_frame, redraw;
  for (int i = 0; i < runs; ++i) {
    const auto run_dir = dir / fmt::format("start-{}", i);
    fs::create_directories(run_dir);
    auto env = editor_env(x->display(), run_dir);
    env.push_back("ZELVIK_GUI_BENCH_FRAMES=30");
    const auto started = Clock::now();
    auto editor = spawn_program(kEditor, {}, env, run_dir / "stderr.txt");
    const auto log = run_dir / "logs" / "zelvik-gui.log";
    if (!wait_for_text(log, "First frame drawn")) return 1;
    first_frame.push_back(ms_since(started));
    (void)editor.wait_for(std::chrono::seconds(60));
    if (auto ms = figure(read_text(log), R"(Redraw took ([0-9.]+) ms)")) redraw.push_back(*ms);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  fmt::print("start to first frame: median {:.0f} ms (runs: {})\n", median(first_frame),
             fmt::join(first_frame, ", "));
  fmt::print("redraw at 1520x920:   median {:.2f} ms per frame\n", median(redraw));

  // The opened document's previews render while the window draws back to back: the longest
  // frame then, and the time from the document's opening to its first image in the view.
  std::vector<double> busy_mean, busy_longest, first_image;
  for (int i = 0; i < 3; ++i) {
    const auto run_dir = dir / fmt::format("busy-{}", i);
    fs::create_directories(run_dir);
    auto env = editor_env(x->display(), run_dir);
    env.push_back("ZELVIK_GUI_BENCH_FRAMES=300");
    // The built-in preset, opened as a file.
    const auto preset = run_dir / "builtin.zelvik";
    {
      const auto bytes = assets::builtin_preset_container();
      std::ofstream out(preset, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    auto editor = spawn_program(kEditor, {preset.string()}, env, run_dir / "stderr.txt");
    (void)editor.wait_for(std::chrono::seconds(120));
    const std::string log = read_text(run_dir / "logs" / "zelvik-gui.log");
    if (auto ms = figure(log, R"(Redraw took ([0-9.]+) ms)")) busy_mean.push_back(*ms);
    if (auto ms = figure(log, R"(longest ([0-9.]+)\))")) busy_longest.push_back(*ms);
    if (auto ms = figure(log, R"(First preview image shown ([0-9]+) ms)"))
      first_image.push_back(*ms);
  }
  fmt::print(
      "frames while previews render (300 frames, 3 runs): median {:.2f} ms per frame, longest "
      "frame "
      "median {:.1f} ms (runs: {}; target 33 ms)\n",
      median(busy_mean), median(busy_longest), fmt::join(busy_longest, ", "));
  fmt::print("document open to first image: median {:.0f} ms (runs: {}; target 1000 ms)\n",
             median(first_image), fmt::join(first_image, ", "));

  // An idle editor of a host session: frames and processor time while idle, then a shutdown.
  std::vector<double> answer;
  for (int i = 0; i < runs; ++i) {
    const auto run_dir = dir / fmt::format("idle-{}", i);
    fs::create_directories(run_dir);
    auto host = start_host_editor(editor_env(x->display(), run_dir), run_dir);
    if (!host) return 1;
    auto& editor = host->editor;
    auto& requests = host->requests;
    const auto log = run_dir / "logs" / "zelvik-gui.log";
    if (!wait_for_text(log, "First frame drawn")) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu_before = cpu_ms(editor.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_cpu = cpu_ms(editor.pid()) - cpu_before;
    const auto sent = Clock::now();
    (void)requests.send(
        ipc::Message(*ofx_plugin::editor::serialize_host_request(ofx_plugin::editor::Shutdown{})));
    if (!wait_for_text(log, "Host requested GUI shutdown", std::chrono::seconds(10))) return 1;
    answer.push_back(ms_since(sent));
    (void)editor.wait_for(std::chrono::seconds(30));
    const auto frames = figure(read_text(log), R"(Window closed after ([0-9]+) frames)");
    if (i == 0) {
      fmt::print("idle window: {:.0f} ms processor time in 1 s idle; {} frames drawn in all\n",
                 idle_cpu, frames ? fmt::format("{:.0f}", *frames) : std::string("?"));
    }
  }
  fmt::print("shutdown while idle read after: median {:.1f} ms (runs: {})\n", median(answer),
             fmt::join(answer, ", "));
  return 0;
}
