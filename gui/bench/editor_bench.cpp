// Times the editor under a private Xvfb with the software Vulkan driver: start to first drawn
// frame, one redraw at the default window size (1520 x 920), the frames drawn back to back while
// the opened document's previews render (mean, split into the driver's drawing and the
// presentation; longest; the first slow frame once the flare and lens views are ready, which
// draws them for the first time, and the longest after it; then, for each run, how many frames
// took over 33 ms, counted by what held each, and the longest few with their parts), the time from
// opening the document to its first image with the window drawing only when it must, the time
// from a light move to its first new image and to its settled image, the answer to a shutdown
// while the window is idle, and what an idle window costs (frames drawn, processor time).
//
//   zelvik_editor_bench [--threads N] [--edits N] [--busy-frames N] [EDITOR]
//
// EDITOR: another build's ZelvikStudio in place of this build's (to compare). --threads: the
// software driver's threads for each of the editor's devices (LP_NUM_THREADS, default 4: run it
// under `taskset -c 0-3`). --edits: light moves timed in each of three runs (default 4).
// --busy-frames: frames drawn back to back after opening the document (default 300; a window
// that draws a frame in 15 ms is through 300 before the first preview is in, 1500 take it past
// the settled one).

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>
#include <utility>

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

constexpr int kTargetFrameMs = 33;

// The busy window's frames over the target (the first frame drawn is not timed), counted by the
// figure that took most of each (the window's building, recording and submission, the driver's
// drawing, the presentation) and whether the device had other threads' work to run ahead of the
// frame, then the longest few as the editor logged them.
void print_slow_frames(int run, const std::string& log, std::size_t ready) {
  const std::regex line(
      R"(Slow frame ([0-9]+): ([0-9]+) ms \(window thread's processor time [0-9]+; building )"
      R"(([0-9]+), acquire ([0-9]+), recording ([0-9]+), drawing ([0-9]+), present ([0-9]+)\)([^\n]*))");
  const char* names[] = {"building", "acquire", "recording", "drawing", "present"};
  std::map<std::string, int> kinds;
  std::vector<std::pair<double, std::string>> frames;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    if (std::stoul(m[1].str()) < 2) continue;
    double part[5];
    for (int k = 0; k < 5; ++k) part[k] = std::stod(m[3 + k].str());
    const int top = int(std::max_element(part, part + 5) - part);
    const std::string rest = m[8].str();
    const bool behind = rest.find("ahead on the queue: ") != std::string::npos;
    const bool preparing = ready == std::string::npos || std::size_t(m.position(0)) < ready;
    ++kinds[fmt::format("{}{}{}", preparing ? "preparing, " : "", names[top],
                        behind && top == 3 ? " behind other work" : "")];
    frames.emplace_back(std::stod(m[2].str()), m[0].str());
  }
  std::sort(frames.begin(), frames.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string counts;
  for (const auto& [kind, n] : kinds)
    counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", n, kind);
  fmt::print("  run {}: {} frames over {} ms{}{}\n", run, frames.size(), kTargetFrameMs,
             counts.empty() ? "" : " (mostly: ", counts.empty() ? "" : counts + ")");
  for (std::size_t k = 0; k < std::min<std::size_t>(frames.size(), 4); ++k)
    fmt::print("    {}\n", frames[k].second);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4, edits = 4, busy_frames = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--threads" || arg == "--edits" || arg == "--busy-frames") && i + 1 < argc) {
      const int value = std::clamp(std::atoi(argv[++i]), 1, 100000);
      (arg == "--threads" ? threads : arg == "--edits" ? edits : busy_frames) = value;
    } else {
      kEditor = arg;
    }
  }
  const auto dir = fresh_dir("editor-bench");
  auto x = XServer::start(dir);
  if (!x) {
    fmt::print("Xvfb is not installed; nothing measured\n");
    return 1;
  }
  const int runs = 5;
  fmt::print("editor benchmark, {} runs each, Xvfb {} with lavapipe (LP_NUM_THREADS={})\n", runs,
             x->display(), threads);
  const auto env_for = [&](const fs::path& run_dir) {
    auto env = editor_env(x->display(), run_dir);
    env.push_back(fmt::format("LP_NUM_THREADS={}", threads));
    return env;
  };
  // The built-in preset, opened as a file.
  const auto write_preset = [](const fs::path& run_dir) {
    const auto preset = run_dir / "builtin.zelvik";
    const auto bytes = assets::builtin_preset_container();
    std::ofstream out(preset, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return preset;
  };

  std::vector<double> first_frame, redraw;
  for (int i = 0; i < runs; ++i) {
    const auto run_dir = dir / fmt::format("start-{}", i);
    fs::create_directories(run_dir);
    auto env = env_for(run_dir);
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

  // The opened document's previews render while the window draws back to back: the mean and
  // the longest frame then, the first frame with both views and the longest after it (debug
  // logging names every frame over 100 ms).
  std::vector<double> busy_mean, busy_drawing, busy_present, busy_longest, busy_views_first,
      busy_longest_later;
  for (int i = 0; i < 3; ++i) {
    const auto run_dir = dir / fmt::format("busy-{}", i);
    fs::create_directories(run_dir);
    auto env = env_for(run_dir);
    env.push_back(fmt::format("ZELVIK_GUI_BENCH_FRAMES={}", busy_frames));
    env.push_back("ZELVIK_LOG=debug");
    env.push_back(fmt::format("ZELVIK_GUI_SLOW_FRAME_MS={}", kTargetFrameMs));
    const auto preset = write_preset(run_dir);
    auto editor = spawn_program(kEditor, {preset.string()}, env, run_dir / "stderr.txt");
    (void)editor.wait_for(std::chrono::seconds(120 + busy_frames / 10));
    const std::string log = read_text(run_dir / "logs" / "zelvik-gui.log");
    if (auto ms = figure(log, R"(Redraw took ([0-9.]+) ms)")) busy_mean.push_back(*ms);
    // An older build folds the drawing into its presentation and names none.
    if (auto ms = figure(log, R"(Redraw took .*drawing ([0-9.]+),)")) busy_drawing.push_back(*ms);
    if (auto ms = figure(log, R"(Redraw took .*present ([0-9.]+);)")) busy_present.push_back(*ms);
    if (auto ms = figure(log, R"(longest ([0-9.]+)\))")) busy_longest.push_back(*ms);
    // Frames over 100 ms after the views' first one.
    const auto ready = log.find("Editor GPU view pipelines are ready");
    double later = 0.0, views_first = 0.0;
    bool first_views_frame = true;
    const std::regex slow(R"(Slow frame [0-9]+: ([0-9]+) ms)");
    if (ready != std::string::npos) {
      for (auto it = std::sregex_iterator(log.begin() + static_cast<std::ptrdiff_t>(ready),
                                          log.end(), slow);
           it != std::sregex_iterator(); ++it) {
        const double ms = std::stod((*it)[1].str());
        if (ms <= 100.0) continue;
        if (std::exchange(first_views_frame, false)) {
          views_first = ms;
          continue;
        }
        later = std::max(later, ms);
      }
    }
    busy_views_first.push_back(views_first);
    busy_longest_later.push_back(later);
    print_slow_frames(i, log, ready);
  }
  fmt::print(
      "frames while previews render ({} frames back to back, 3 runs): median {:.2f} ms per "
      "frame ({:.2f} ms of it the driver drawing, {:.2f} ms presenting), longest frame median "
      "{:.1f} ms (runs: {}; target 33 ms), the first slow frame once the views are ready {} "
      "(runs: {}), longest after it {} (runs: {}; 0: none over 100 ms)\n",
      busy_frames, median(busy_mean), median(busy_drawing), median(busy_present),
      median(busy_longest), fmt::join(busy_longest, ", "), median(busy_views_first),
      fmt::join(busy_views_first, ", "), median(busy_longest_later),
      fmt::join(busy_longest_later, ", "));

  // The window as it runs: it draws when something changes or an engine result comes. Opening
  // to the first image, then light moves, each once the last one's image has settled.
  std::vector<double> first_image, edit_first, edit_settled;
  for (int i = 0; i < 3; ++i) {
    const auto run_dir = dir / fmt::format("edits-{}", i);
    fs::create_directories(run_dir);
    auto env = env_for(run_dir);
    env.push_back(fmt::format("ZELVIK_GUI_BENCH_EDITS={}", edits));
    const auto preset = write_preset(run_dir);
    auto editor = spawn_program(kEditor, {preset.string()}, env, run_dir / "stderr.txt");
    const auto log_path = run_dir / "logs" / "zelvik-gui.log";
    // An editor that times no edits (an older build) is given a minute for its first one.
    const bool done =
        wait_for_text(log_path, "First preview image shown", std::chrono::seconds(120)) &&
        wait_for_text(log_path, "Edit 1: first image", std::chrono::seconds(60)) &&
        wait_for_text(log_path, fmt::format("Edit {}: settled image", edits),
                      std::chrono::seconds(240));
    // The edited document would ask before closing: the bench ends it.
    (void)editor.kill();
    (void)editor.wait_for(std::chrono::seconds(10));
    const std::string log = read_text(log_path);
    if (auto ms = figure(log, R"(First preview image shown ([0-9]+) ms)"))
      first_image.push_back(*ms);
    const std::regex line(R"(Edit [0-9]+: (first|settled) image ([0-9]+) ms)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      ((*it)[1].str() == "first" ? edit_first : edit_settled).push_back(std::stod((*it)[2].str()));
    }
    if (!done) fmt::print("  run {}: not every edit settled within 240 s\n", i);
  }
  fmt::print("document open to first image: median {:.0f} ms (runs: {}; target 1000 ms)\n",
             median(first_image), fmt::join(first_image, ", "));
  fmt::print(
      "light move to its first new image: median {:.0f} ms (edits: {}; target 300 ms)\n"
      "light move to its settled image: median {:.0f} ms (edits: {}; target 1500 ms)\n",
      median(edit_first), fmt::join(edit_first, ", "), median(edit_settled),
      fmt::join(edit_settled, ", "));

  // An idle editor of a host session: frames and processor time while idle, then a shutdown.
  std::vector<double> answer;
  for (int i = 0; i < runs; ++i) {
    const auto run_dir = dir / fmt::format("idle-{}", i);
    fs::create_directories(run_dir);
    auto host = start_host_editor(env_for(run_dir), run_dir);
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
