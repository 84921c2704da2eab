/*
 * Lets two processes of one user meet at a Unix-domain socket and pass a single message. On the
 * server side, create() looks for a base directory where it can make a private one, then binds and
 * listens there. accept() filters connections by user and process, closes the listener, deletes
 * the files and only then waits for the message. A non-empty directory_ means the files are still
 * this object's to delete, and an open listener_ means accept() can still be called. On the client
 * side, connect() opens the socket and send() uses it up.
 */
#include "platform/ipc/rendezvous.hpp"

#include <fmt/core.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/ipc/child_process.hpp"
#include "platform/ipc/transport.hpp"

namespace zelvik::ipc {
namespace {

constexpr std::string_view socket_file = "/rendezvous";

// Directories to try, best first. Each must leave room for the socket name.
std::vector<std::string> base_directories() {
  std::vector<std::string> bases;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    // An unset, empty or relative value is skipped, so XDG_RUNTIME_DIR=run/me adds nothing.
    if (value != nullptr && value[0] == '/') bases.emplace_back(value);
  }
  bases.emplace_back("/tmp");
  return bases;
}

sockaddr_un address_for(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zero-filled, so even a name cut to 107 bytes is followed by a NUL.
  std::size_t length = std::min(name.size(), max_rendezvous_name);
  std::memcpy(address.sun_path, name.data(), length);
  return address;
}

}  // namespace

// A moved-from std::string need not be empty, so exchange clears it. Otherwise both destructors
// could try to delete the same files.
RendezvousServer::RendezvousServer(RendezvousServer&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      name_(std::exchange(other.name_, {})),
      listener_(std::move(other.listener_)) {}

RendezvousServer& RendezvousServer::operator=(RendezvousServer&& other) noexcept {
  if (this != &other) {
    // Our own files go first, because the next lines overwrite the only record of their paths.
    remove_from_file_system();
    directory_ = std::exchange(other.directory_, {});
    name_ = std::exchange(other.name_, {});
    listener_ = std::move(other.listener_);
  }
  return *this;
}

RendezvousServer::~RendezvousServer() {
  remove_from_file_system();
}

void RendezvousServer::remove_from_file_system() noexcept {
  // The socket is unlinked before rmdir, which refuses a directory that still has entries.
  // Clearing directory_ makes a second call do nothing, while name_ keeps the old path.
  if (directory_.empty()) return;
  ::unlink(name_.c_str());
  ::rmdir(directory_.c_str());
  directory_.clear();
}

std::expected<RendezvousServer, IpcError> RendezvousServer::create() {
  // Returned as it is only when every base is too long; a failed mkdtemp replaces it.
  IpcError last = IpcError::io(ENAMETOOLONG, "no temporary directory fits a rendezvous socket");
  for (const auto& base : base_directories()) {
    std::string directory = base;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    directory += "/zelvik-ipc-XXXXXX";
    // The suffix takes 18 bytes and the socket name 11, so a base of up to 78 bytes fits: 78 + 18
    // + 11 = 107.
    if (directory.size() + socket_file.size() > max_rendezvous_name) continue;
    // mkdtemp makes the directory with mode 0700, so no other user can reach the socket.
    if (::mkdtemp(directory.data()) == nullptr) {
      last = IpcError::io(errno, fmt::format("creating a private directory in {}", base));
      continue;
    }
    // mkdtemp filled in the X's in place, so the length checked above still holds.
    std::string name = directory + std::string(socket_file);
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
      // The cleanup call may overwrite errno, so it is saved first.
      int error = errno;
      ::rmdir(directory.c_str());
      return std::unexpected(IpcError::io(error, "socket"));
    }
    sockaddr_un address = address_for(name);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 4) != 0) {
      int error = errno;
      ::unlink(name.c_str());
      ::rmdir(directory.c_str());
      return std::unexpected(IpcError::io(error, fmt::format("listening on {}", name)));
    }
    return RendezvousServer(std::move(directory), std::move(name), std::move(listener));
  }
  return std::unexpected(last);
}

std::expected<Message, IpcError> RendezvousServer::accept(const WaitLimit& limit) {
  if (!listener_) return std::unexpected(IpcError::closed("the rendezvous was already used"));
  UniqueFd connection;
  while (!connection) {
    if (auto ready = detail::wait_readable(listener_.get(), limit, "the rendezvous connection");
        !ready) {
      return std::unexpected(ready.error());
    }
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) {
      // A connection can vanish between the wait and accept4. The non-blocking listener then
      // reports EAGAIN instead of hanging, and the loop waits again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return std::unexpected(IpcError::io(errno, "accept"));
    }
    // The kernel recorded these credentials when the peer connected; they are not something the
    // peer writes in a message.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      return std::unexpected(IpcError::io(errno, "reading the peer's credentials"));
    }
    bool expected_peer = credentials.uid == ::geteuid() &&
                         (limit.child == nullptr || credentials.pid == limit.child->pid());
    // A stranger is dropped unheard; the expected child may still come.
    if (expected_peer) connection = std::move(peer);
  }
  // One connection is all this rendezvous ever takes.
  listener_.reset();
  remove_from_file_system();

  // The peer may connect long before it has anything to say; keep watching it meanwhile.
  for (;;) {
    if (auto ready = detail::wait_readable(connection.get(), limit, "the rendezvous message");
        !ready) {
      return std::unexpected(ready.error());
    }
    auto message = detail::receive_message(connection.get(), false, default_max_message_size);
    if (!message) {
      if (message.error().kind == ErrorKind::Closed) {
        return std::unexpected(
            IpcError::closed("the rendezvous peer closed the connection without a message"));
      }
      return std::unexpected(message.error());
    }
    // A success that holds no message sends the loop back to waiting.
    if (*message) return std::move(**message);
  }
}

std::expected<OneShotSender, IpcError> OneShotSender::connect(std::string_view name) {
  // The name ends at its first NUL, as a C string would.
  name = name.substr(0, name.find('\0'));
  if (name.empty()) return std::unexpected(IpcError::encode("empty rendezvous name"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IpcError::io(errno, "socket"));
  sockaddr_un address = address_for(name);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(IpcError::io(errno, fmt::format("connecting to {}", name)));
  }
  return OneShotSender(std::move(fd));
}

std::expected<void, IpcError> OneShotSender::send(Message message) && {
  // Taking the descriptor out of fd_ closes it when this function returns, whether or not the send
  // worked, and a second send finds nothing to use.
  UniqueFd fd = std::move(fd_);
  if (!fd) return std::unexpected(IpcError::disconnected("the one-shot sender was already used"));
  return detail::send_message(fd.get(), std::move(message));
}

}  // namespace zelvik::ipc
