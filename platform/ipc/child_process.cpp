/*
 * Starts or adopts a child process, watches for its end, kills it and collects its exit status.
 * Control meets in reap, which try_wait, wait, wait_until and the destructor's path go through and
 * which alone fills status_. A set status_ or a negative pid_ means there is nothing left to
 * signal or wait for, and the other methods test that first. A process descriptor is used where
 * one could be opened; otherwise the code falls back to the pid and short sleeps.
 */
#include "platform/ipc/child_process.hpp"

#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace zelvik::ipc {
namespace {

// At most one field is set. On Linux a raw value of 256 gives code 1, and a raw value of 9 gives
// signal 9.
ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

std::expected<std::vector<std::string>, IpcError> child_environment(
    const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  for (const auto& change : changes) {
    // The explicit length 2 puts the NUL into the searched set; as a plain C string the set would
    // end after "=". Either character in a name would change where the entry's name or the entry
    // itself ends.
    if (change.name.empty() || change.name.find_first_of("=\0", 0, 2) != std::string::npos) {
      return std::unexpected(
          IpcError::encode(fmt::format("invalid environment variable name \"{}\"", change.name)));
    }
    if (change.value && change.value->find('\0') != std::string::npos) {
      return std::unexpected(
          IpcError::encode(fmt::format("environment value of {} holds a NUL", change.name)));
    }
    // Removing the old entry first makes the last change to a name win and leaves no duplicates.
    // For the name PATH, "PATH=/bin" has '=' at index 4 and goes, while "PATHEXT=x" has 'E' there
    // and stays.
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > change.name.size() && entry[change.name.size()] == '=' &&
             entry.compare(0, change.name.size(), change.name) == 0;
    });
    if (change.value) env.push_back(change.name + "=" + *change.value);
  }
  return env;
}

// Called through syscall(): this C library's header declares them without C linkage.
UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int pidfd_kill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("killed by signal {}", *signal);
  return "ended with an unknown status";
}

// Setting the source's pid_ to -1 leaves its destructor nothing to kill, so exactly one handle
// owns the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended before its pid is overwritten, or nobody could reap it.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

// Blocks until the killed child has been collected. Errors are dropped, since a destructor has no
// way to report them.
void ChildProcess::kill_and_reap() noexcept {
  if (pid_ < 0 || status_) return;
  (void)kill();
  (void)reap(true);
}

std::expected<ChildProcess, IpcError> ChildProcess::spawn(const SpawnRequest& request) {
  if (request.program.empty() || request.program.front() != '/') {
    return std::unexpected(
        IpcError::encode(fmt::format("program path \"{}\" is not absolute", request.program)));
  }
  auto env = child_environment(request.env);
  if (!env) return std::unexpected(env.error());

  std::vector<char*> argv;
  // The pointers in argv and envp borrow from request and env, so both must stay alive and
  // unchanged until posix_spawn returns.
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : *env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The host may block or ignore signals; the child starts with the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The action of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags posix_spawn would ignore the mask and the default set stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so that result is what goes
  // into the error.
  int error =
      ::posix_spawn(&pid, request.program.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    return std::unexpected(IpcError::io(error, fmt::format("starting {}", request.program)));
  }
  return ChildProcess(pid, open_pidfd(pid));
}

std::expected<ChildProcess, IpcError> ChildProcess::adopt(pid_t pid) {
  // For kill and waitpid, zero and negative ids address process groups or all children, so they
  // must not get in here.
  if (pid <= 0) return std::unexpected(IpcError::encode(fmt::format("invalid process id {}", pid)));
  return ChildProcess(pid, open_pidfd(pid));
}

bool ChildProcess::has_ended() const noexcept {
  if (pid_ < 0 || status_) return true;
  if (pidfd_) {
    pollfd ready{pidfd_.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }
  // With WNOHANG, waitid also succeeds while the child is running. The zeroed si_pid then stays 0,
  // which tells the two cases apart. WNOWAIT leaves the status for a later reap.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

std::expected<std::optional<ExitStatus>, IpcError> ChildProcess::reap(bool block) {
  // A collected child cannot be waited for again, so the stored status answers all later calls.
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(IpcError::encode("no child process"));
  int raw = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (done == pid_) {
      status_ = status_from_wait(raw);
      return status_;
    }
    // Zero comes only with WNOHANG and means the child is still running.
    if (done == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      // Someone else reaped it (a host that ignores SIGCHLD does so automatically). Its pid may
      // be reused now, so it must never be signalled again.
      status_ = ExitStatus{};
    }
    // After ECHILD this call still reports the error, but later calls return the stored status
    // with neither code nor signal.
    return std::unexpected(IpcError::io(errno, fmt::format("waiting for process {}", pid_)));
  }
}

std::expected<std::optional<ExitStatus>, IpcError> ChildProcess::try_wait() {
  return reap(false);
}

std::expected<ExitStatus, IpcError> ChildProcess::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  // A blocking reap returns either an error or a status, so the inner optional is filled here.
  return **status;
}

std::expected<std::optional<ExitStatus>, IpcError> ChildProcess::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  for (;;) {
    // Looking before checking the deadline means that a child which has already ended is reported
    // even if the deadline has passed.
    auto status = reap(false);
    if (!status || *status) return status;
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounded down to 0 it would count as
    // expired. The later cap keeps the value within int, and the loop waits again if time is left.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Without a process descriptor, look again every 10 ms.
    int timeout_ms = static_cast<int>(std::min<long long>(left.count(), pidfd_ ? 1 << 30 : 10));
    if (pidfd_) {
      pollfd ready{pidfd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, timeout_ms) < 0 && errno != EINTR) {
        return std::unexpected(IpcError::io(errno, "poll"));
      }
    } else {
      ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    }
  }
}

std::expected<void, IpcError> ChildProcess::kill() {
  if (pid_ < 0 || status_) return {};
  // Through the process descriptor the signal cannot reach a different process reusing the pid.
  int result = pidfd_ ? pidfd_kill(pidfd_.get()) : ::kill(pid_, SIGKILL);
  // ESRCH means the process no longer exists, which is the result wanted, so it counts as success.
  if (result != 0 && errno != ESRCH) {
    return std::unexpected(IpcError::io(errno, fmt::format("killing process {}", pid_)));
  }
  return {};
}

}  // namespace zelvik::ipc
