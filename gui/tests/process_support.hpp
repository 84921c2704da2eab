/*
 * Starts real programs for a test and observes them from outside. The pieces fit together in one
 * order: fresh_dir gives a folder, XServer::start a display, editor_env turns both into
 * environment changes, and spawn_program applies those to a new process. After that wait_for_text
 * polls a file for progress, while read_png and pixel look at pictures. The XServer object has to
 * outlive the programs that draw on it, because its destructor stops the server.
 */
#pragma once
// Helpers for tests that run the real editor program: a private X server, the editor's
// process with its standard error in a file, its log, and its screenshots.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/ui/image.hpp"
#include "platform/ipc/child_process.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace zelvik::gui::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error. wait_for_text depends on this
// while the log does not exist yet.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder under the test's temporary directory.
inline fs::path fresh_dir(const std::string& name) {
  // The process id separates test programs running at the same time, and the clock count separates
  // calls within one of them.
  const fs::path dir =
      fs::path(::testing::TempDir()) /
      (name + "-" + std::to_string(::getpid()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  return dir;
}

// Starts `program` with `args`, the current environment changed by `env` (name=value, or a
// bare name to remove it), and standard error going to `stderr_file`.
inline ipc::ChildProcess spawn_program(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env,
                                       const fs::path& stderr_file, bool null_stdout = true,
                                       const std::optional<fs::path>& stdout_file = std::nullopt) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  // Old entries of the name go before the new one is added, so a variable cannot appear twice.
  // Matching on name plus "=" keeps the removal of ZELVIK_LOG from taking ZELVIK_LOG_DIR with it.
  // For a bare name find gives npos, substr then returns the whole text, and nothing is added
  // back.
  for (const auto& change : env) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    std::erase_if(environment, [&](const std::string& v) { return v.starts_with(name + "="); });
    if (eq != std::string::npos) environment.push_back(change);
  }
  // These pointers lead into the strings of environment, so they are collected after the last
  // edit, and the vector must stay unchanged until posix_spawn returns. The same holds for argv
  // and argv_text.
  std::vector<char*> envp;
  for (auto& v : environment) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // stdout_file takes precedence over null_stdout. With neither, the child writes to the test's
  // own standard output.
  if (stdout_file) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (null_stdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so program must be a path. It returns the error number
  // directly instead of setting errno.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << program;
  auto child = ipc::ChildProcess::adopt(pid);
  EXPECT_TRUE(child);
  return std::move(*child);
}

// An Xvfb of our own on a display number it picks itself; stopped (by its pid) on destruction.
class XServer {
 public:
  // Gives nullopt without failing the test when no Xvfb is installed or it does not come up, which
  // leaves the decision to skip or fail to the caller.
  static std::optional<XServer> start(const fs::path& dir,
                                      const std::string& screen = "1920x1080x24") {
    const char* candidates[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
    std::string program;
    // The loop does not stop at the first hit, so the copy in /usr/local/bin wins when both exist.
    for (const char* c : candidates) {
      if (::access(c, X_OK) == 0) program = c;
    }
    if (program.empty()) return std::nullopt;
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the server, except for the duplicate made as
    // descriptor 3, which does not inherit the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    const std::string log = (dir / "xvfb.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // No reset when the last client leaves, as a desktop's server: a program that closes its
    // connection and opens a new one (the editor retrying its window) finds the server there.
    std::vector<std::string> args = {program, "-displayfd", "3",   "-screen", "0",
                                     screen,  "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0) {
      ::close(pipe_fds[0]);
      return std::nullopt;
    }
    auto child = ipc::ChildProcess::adopt(pid);
    // Xvfb writes its display number and a newline after it has found a free display, so this read
    // also waits for the server. The parent's write end is already closed: if the server dies
    // first, read returns 0 and number stays empty. The text "42" and a newline give the display
    // ":42".
    std::string number;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (number.empty() || !child) return std::nullopt;
    return XServer(std::move(*child), ":" + number);
  }
  // exchange empties the source. After a plain move its optional would still hold a moved-from
  // process, and its destructor would go on to stop it.
  XServer(XServer&& other) noexcept
      : process_(std::exchange(other.process_, std::nullopt)),
        display_(std::move(other.display_)) {}
  XServer& operator=(XServer&& other) noexcept {
    if (this != &other) {
      stop();
      process_ = std::exchange(other.process_, std::nullopt);
      display_ = std::move(other.display_);
    }
    return *this;
  }
  ~XServer() { stop(); }
  const std::string& display() const { return display_; }

 private:
  // Does nothing on an object that was moved from or already stopped. The pid check matters
  // because kill with zero or a negative number signals a whole group of processes.
  void stop() {
    // Only our own server, by its pid.
    if (process_ && process_->pid() > 0) {
      ::kill(process_->pid(), SIGTERM);
      (void)process_->wait_for(5s);
    }
    process_.reset();
  }
  XServer(ipc::ChildProcess process, std::string display)
      : process_(std::move(process)), display_(std::move(display)) {}
  std::optional<ipc::ChildProcess> process_;
  std::string display_;
};

// Waits until `file` contains `text`.
inline bool wait_for_text(const fs::path& file, const std::string& text,
                          std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit right when the system time is changed. The file is read again
  // in full on each round, and a limit of zero returns false without looking.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (read_text(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::optional<ui::RgbaImage> read_png(const fs::path& path) {
  const std::string bytes = read_text(path);
  return ui::decode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline std::array<int, 3> pixel(const ui::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows are packed with four bytes per pixel: in an image 1920 wide, x 10 and y 2 start at byte
  // (2 * 1920 + 10) * 4 = 15400. The cast comes first so the product is not cut to 32 bits.
  // Nothing checks the range, so x and y must lie inside the image.
  const std::uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

// The environment every editor of the tests runs with.
inline std::vector<std::string> editor_env(const std::string& display, const fs::path& dir) {
  // Entries without "=" are removals for spawn_program, so settings from the developer's shell do
  // not reach the editor. Dropping WAYLAND_DISPLAY and forcing x11 keep the window on the given
  // display, and the last entry selects Mesa's software Vulkan driver.
  return {"DISPLAY=" + display,
          "WAYLAND_DISPLAY",
          "ZELVIK_LOG_DIR=" + (dir / "logs").string(),
          "ZELVIK_APP_DIR=" + (dir / "app").string(),
          "ZELVIK_LOG",
          "ZELVIK_BROWSER_ROOT",
          "ZELVIK_GUI_BENCH_FRAMES",
          "ZELVIK_GUI_TEST_OPEN_MANUAL",
          "ZELVIK_GUI_PRESENT",
          "SDL_VIDEODRIVER=x11",
          "LP_NUM_THREADS=2",
          "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"};
}

}  // namespace zelvik::gui::test
