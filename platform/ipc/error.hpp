#pragma once

#include <string>
#include <string_view>

namespace zelvik::ipc {

enum class ErrorKind {
  Encode,        // a message could not be put into wire form
  Decode,        // a received message is malformed or breaks a limit
  Io,            // a system call failed; os_error holds errno
  Disconnected,  // the peer of a send is gone
  Closed,        // every sending end of the channel has been closed
  TimedOut,      // a wait reached its deadline
  ChildExited,   // the watched child process ended while we waited for it
};

struct IpcError {
  ErrorKind kind = ErrorKind::Io;
  int os_error = 0;    // errno for Io, else 0
  std::string detail;  // what was being done, or what was wrong

  static IpcError encode(std::string detail);
  static IpcError decode(std::string detail);
  static IpcError io(int os_error, std::string detail);
  static IpcError disconnected(std::string detail);
  static IpcError closed(std::string detail = {});
  static IpcError timed_out(std::string detail);
  static IpcError child_exited(std::string detail);

  // The system's own text for os_error (empty when there is none).
  std::string system_text() const;
  // One line for logs and for error texts that wrap this one.
  std::string message() const;
};

}  // namespace zelvik::ipc
