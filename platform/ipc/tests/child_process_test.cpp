/*
 * Starts real processes from a helper program, whose first argument selects what it does, and
 * checks how ChildProcess reports, signals and reaps them. Checks made inside the child come back
 * as its exit code, with 0 for success. A status is collected once by a wait and remembered, so
 * later calls can repeat it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/child_process.hpp"
#include "platform/ipc/rendezvous.hpp"
#include "platform/ipc/shared_memory.hpp"

namespace zelvik::ipc {
namespace {

// The build defines the macro. It has to give an absolute path, since spawn refuses a relative
// one.
const std::string helper = ZELVIK_IPC_TEST_HELPER;

ChildProcess start(std::vector<std::string> args, std::vector<EnvChange> env = {}) {
  auto child = ChildProcess::spawn({helper, std::move(args), std::move(env)});
  // ASSERT macros return without a value, so a function that returns a child has to use EXPECT.
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return std::move(*child);
}

TEST(ChildProcess, ReportsTheExitCode) {
  for (int code : {0, 7}) {
    auto child = start({"exit", std::to_string(code)});
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, code);
    EXPECT_EQ(status->success(), code == 0);
    EXPECT_EQ(status->describe(), "exit code " + std::to_string(code));
    // Asking again after the reap gives the same answer and touches no other process.
    EXPECT_EQ((*child.try_wait())->code, code);
    EXPECT_TRUE(child.kill().has_value());
  }
}

TEST(ChildProcess, ArgumentsReachTheChildWithoutAShell) {
  // A shell would expand $HOME, run the backquoted part, split at the semicolon and could lose the
  // empty argument. The helper checks that all four arrive as written.
  auto child = start({"check-args", "two words", "$HOME", "a;b `x`", ""});
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(ChildProcess, EnvironmentChangesApplyOnTopOfTheInheritedOne) {
  ::setenv("ZELVIK_TEST_KEPT", "kept", 1);
  ::setenv("ZELVIK_TEST_REMOVED", "present", 1);
  ::setenv("ZELVIK_TEST_SET", "old value", 1);
  // One variable is replaced, one is removed by an empty value, and the third is inherited
  // unchanged.
  auto child =
      start({"check-env"}, {{"ZELVIK_TEST_SET", "new value"}, {"ZELVIK_TEST_REMOVED", {}}});
  EXPECT_EQ(child.wait()->code, 0);
  // Without the changes the same check must fail, which shows that it can fail and that the first
  // spawn left this process's environment alone.
  auto unchanged = start({"check-env"});
  EXPECT_EQ(unchanged.wait()->code, 1);
}

TEST(ChildProcess, RefusesWhatItCannotStart) {
  auto relative = ChildProcess::spawn({"ipc_test_helper", {}, {}});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind, ErrorKind::Encode);

  // A program that cannot be executed is reported by spawn itself, with the system's error number,
  // not later as an exit code.
  auto missing = ChildProcess::spawn({"/nonexistent/zelvik-program", {}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().system_text(), "No such file or directory");

  // An equals sign ends the name in an environment entry, so A=B with value x would be read as A
  // with value B=x.
  auto bad_name = ChildProcess::spawn({helper, {}, {{"A=B", "x"}}});
  EXPECT_FALSE(bad_name.has_value());
}

TEST(ChildProcess, TryWaitKillAndWaitWithDeadline) {
  auto child = start({"sleep"});
  auto running = child.try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(child.has_ended());
  // Running out of time is a success without a status here, unlike a channel's recv, which reports
  // TimedOut.
  auto waited = child.wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());

  ASSERT_TRUE(child.kill().has_value());
  auto ended = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_FALSE((*ended)->code.has_value());
  EXPECT_EQ((*ended)->describe(), "killed by signal 9");
}

TEST(ChildProcess, EndIsVisibleBeforeTheReap) {
  auto child = start({"exit", "3"});
  ASSERT_GE(child.exit_fd(), 0);
  // The descriptor becomes readable when the child ends; poll waits at most 30 seconds for it.
  pollfd ready{child.exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  EXPECT_TRUE(child.has_ended());
  // Noticing the end did not reap it: the status is still there to collect.
  EXPECT_EQ((*child.try_wait())->code, 3);
}

TEST(ChildProcess, InheritsNoneOfTheLibrarysDescriptors) {
  auto [sender, receiver] = *raw_channel();
  auto region = SharedMemory::create(64);
  ASSERT_TRUE(region.has_value());
  auto server = RendezvousServer::create();
  ASSERT_TRUE(server.has_value());
  auto sleeper = start({"sleep"});
  // An inherited descriptor keeps its number, so the child can test these very numbers and must
  // find them closed.
  std::vector<std::string> args = {"check-closed", std::to_string(sender.native_handle()),
                                   std::to_string(receiver.native_handle()),
                                   std::to_string(region->fd())};
  // A negative value means there is no exit descriptor to check.
  if (sleeper.exit_fd() >= 0) args.push_back(std::to_string(sleeper.exit_fd()));
  auto child = start(args);
  EXPECT_EQ(child.wait()->code, 0);
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = start({"sleep"});
    pid = child.pid();
  }
  errno = 0;
  // ECHILD shows that no such child is left. A zombie would return its pid and a running child 0,
  // and WNOHANG keeps the call from blocking.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, AdoptsAForkedChild) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit skips the exit handlers and stream buffers copied from the test program, which would
  // otherwise run or be flushed twice.
  if (pid == 0) ::_exit(9);
  auto child = ChildProcess::adopt(pid);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait()->code, 9);
}

}  // namespace
}  // namespace zelvik::ipc
