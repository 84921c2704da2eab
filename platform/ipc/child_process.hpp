#pragma once

#include <sys/types.h>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/error.hpp"
#include "platform/ipc/unique_fd.hpp"

namespace zelvik::ipc {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const noexcept { return code == 0; }
  std::string describe() const;
};

// Sets (value present) or removes (value absent) one variable of the inherited environment.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct SpawnRequest {
  std::string program;            // absolute path; no search, no shell
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  std::vector<EnvChange> env;     // applied in order to a copy of this process's environment
};

// A child process started by us (or forked by the caller and handed over). The standard
// streams are inherited. Dropping a handle whose child still runs kills and reaps it, so no
// child is ever left behind as a zombie; call wait() first to let it finish on its own.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  static std::expected<ChildProcess, IpcError> spawn(const SpawnRequest& request);
  // Takes charge of a child that the caller forked itself.
  static std::expected<ChildProcess, IpcError> adopt(pid_t pid);

  pid_t pid() const noexcept { return pid_; }
  // Becomes readable when the child has ended; -1 where the kernel offers no process descriptor.
  int exit_fd() const noexcept { return pidfd_.get(); }
  // True once the child has ended; does not reap it.
  bool has_ended() const noexcept;

  // The exit status when the child has ended (reaping it), std::nullopt while it runs.
  std::expected<std::optional<ExitStatus>, IpcError> try_wait();
  std::expected<ExitStatus, IpcError> wait();
  // std::nullopt when the deadline passes first.
  std::expected<std::optional<ExitStatus>, IpcError> wait_until(
      std::chrono::steady_clock::time_point deadline);
  std::expected<std::optional<ExitStatus>, IpcError> wait_for(
      std::chrono::steady_clock::duration timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }
  // SIGKILL; nothing happens once the child has been reaped.
  std::expected<void, IpcError> kill();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  std::expected<std::optional<ExitStatus>, IpcError> reap(bool block);
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;  // set once reaped
};

}  // namespace zelvik::ipc
