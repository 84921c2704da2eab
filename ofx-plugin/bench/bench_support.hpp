#pragma once
// Shared by the benchmarks that drive the test host with the real worker: a bundle of their own,
// and what they read of a process from /proc (resident memory, its peak, open descriptors, and
// the render worker, the process's one live child).

#include <fmt/format.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zelvik::bench {

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline double status_kb(pid_t pid, const char* field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  const std::string key = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  }
  return 0;
}
inline double rss_kb(pid_t pid) {
  return status_kb(pid, "VmRSS");
}
inline double peak_kb(pid_t pid) {
  return status_kb(pid, "VmHWM");
}

// Starts the process's peak resident memory afresh from what it holds now.
inline void reset_peak(pid_t pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

inline double fd_count(pid_t pid) {
  std::error_code error;
  double n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), error), end;
       !error && it != end; it.increment(error)) {
    ++n;
  }
  return n;
}

// The render worker: this process's one child that still runs.
inline std::optional<pid_t> worker_pid() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    char state = 0;
    int parent = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == ::getpid() && state != 'Z') {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

// A private folder with a copy of `bundle` that carries `worker` where the plug-in looks for it,
// and the logs in the folder's "logs"; the folder goes with the object.
class PrivateBundle {
 public:
  PrivateBundle(const std::filesystem::path& bundle, const std::filesystem::path& worker) {
    char dir_template[] = "/tmp/zelvik-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    ::setenv("ZELVIK_LOG_DIR", (dir_ / "logs").c_str(), 1);
    bundle_ = dir_ / bundle.filename();
    std::filesystem::copy(bundle, bundle_, std::filesystem::copy_options::recursive);
    std::filesystem::create_symlink(worker,
                                    bundle_ / "Contents" / "Linux-x86-64" / "ZelvikStudioWorker");
  }
  PrivateBundle(const PrivateBundle&) = delete;
  PrivateBundle& operator=(const PrivateBundle&) = delete;
  ~PrivateBundle() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return bundle_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path bundle_;
};

// main for a benchmark: its failures are printed, never thrown out of the program.
inline int guarded_main(const char* name, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", name, e.what());
    return 2;
  }
}

}  // namespace zelvik::bench
