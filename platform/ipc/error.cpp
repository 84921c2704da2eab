/*
 * Builds the error values used across the channel code and turns them into one line of text. Each
 * factory fixes the kind, and only io stores a system error number. message() picks a fixed
 * heading by kind and appends the detail, adding system_text() for Io.
 */
#include "platform/ipc/error.hpp"

#include <fmt/core.h>
#include <cstring>

namespace zelvik::ipc {

IpcError IpcError::encode(std::string detail) {
  return {ErrorKind::Encode, 0, std::move(detail)};
}
IpcError IpcError::decode(std::string detail) {
  return {ErrorKind::Decode, 0, std::move(detail)};
}
// The number is passed in rather than read from errno here, because posix_spawn hands its error
// back as a return value.
IpcError IpcError::io(int os_error, std::string detail) {
  return {ErrorKind::Io, os_error, std::move(detail)};
}
IpcError IpcError::disconnected(std::string detail) {
  return {ErrorKind::Disconnected, 0, std::move(detail)};
}
IpcError IpcError::closed(std::string detail) {
  return {ErrorKind::Closed, 0, std::move(detail)};
}
IpcError IpcError::timed_out(std::string detail) {
  return {ErrorKind::TimedOut, 0, std::move(detail)};
}
IpcError IpcError::child_exited(std::string detail) {
  return {ErrorKind::ChildExited, 0, std::move(detail)};
}

std::string IpcError::system_text() const {
  // Zero means no system error; strerror_r would otherwise supply a text for it.
  if (os_error == 0) return {};
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(os_error, buffer, sizeof buffer);
}

std::string IpcError::message() const {
  auto with_detail = [this](std::string_view head) {
    return detail.empty() ? std::string(head) : fmt::format("{}: {}", head, detail);
  };
  switch (kind) {
    case ErrorKind::Encode:
      return with_detail("encoding error");
    case ErrorKind::Decode:
      return with_detail("decoding error");
    case ErrorKind::Io:
      // A separate form avoids an empty "::" gap. With the detail "socketpair" and error 24, the
      // other form gives "I/O error: socketpair: Too many open files (os error 24)".
      if (detail.empty())
        return fmt::format("I/O error: {} (os error {})", system_text(), os_error);
      return fmt::format("I/O error: {}: {} (os error {})", detail, system_text(), os_error);
    case ErrorKind::Disconnected:
      return with_detail("disconnected peer");
    case ErrorKind::Closed:
      return with_detail("every sending end has been closed");
    case ErrorKind::TimedOut:
      return with_detail("timed out");
    case ErrorKind::ChildExited:
      return with_detail("child process exited");
  }
  // Reached only if kind holds a value outside the enumerators.
  return with_detail("unknown channel error");
}

}  // namespace zelvik::ipc
