/*
 * Sets up the editor's link to its host in one pass: connect to the named socket, check who
 * listens there, send over one end of each of two fresh channels, then block until the first
 * request arrives. After the hand-over the rendezvous socket is closed and the traffic moves to
 * the two channels. The caller gets the kept ends together with the session from that first
 * request, or a sentence saying which step failed. The encode and decode functions serve the same
 * channels afterwards.
 */
#include "gui/app/host_channel.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/rendezvous.hpp"
#include "platform/ipc/transport.hpp"
#include "platform/ipc/unique_fd.hpp"

namespace zelvik::gui {
namespace {

std::string os_text(int error) {
  return std::strerror(error);
}

// Each early return closes the socket through `fd`. The error text is built before that close
// runs, so `errno` still belongs to the call that failed.
std::expected<ipc::UniqueFd, std::string> connect_rendezvous(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("the host rendezvous name is empty"));
  // A cut name could name another socket: refuse what does not fit, with its NUL.
  if (name.size() > ipc::max_rendezvous_name || name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        fmt::format("the host rendezvous name does not fit a socket address ({} bytes, at most {})",
                    name.size(), ipc::max_rendezvous_name));
  }
  // SOCK_SEQPACKET keeps message boundaries, so the bootstrap arrives as one unit, and
  // SOCK_CLOEXEC keeps the socket out of programs this process starts.
  ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("creating a socket: {}", os_text(errno)));
  // The zeroed struct supplies the NUL after the copied name, as memcpy brings none. The checks
  // above keep the copy inside `sun_path`.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(
        fmt::format("connecting to the host rendezvous {}: {}", name, os_text(errno)));
  }
  // These credentials come from the kernel, which recorded them when the other side began to
  // listen; nothing the peer sends can alter them.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::unexpected(fmt::format("reading the host's credentials: {}", os_text(errno)));
  }
  // Whoever listens receives our channel ends: only our own user's plug-in may.
  if (peer.uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("the host rendezvous {} belongs to another user (uid {})", name, peer.uid));
  }
  return fd;
}

}  // namespace

std::expected<HostBootstrap, std::string> bootstrap_host_channel(std::string_view rendezvous_name) {
  auto connection = connect_rendezvous(rendezvous_name);
  if (!connection) return std::unexpected(connection.error());
  auto requests = ipc::channel<HostRequest>();
  if (!requests) return std::unexpected(requests.error().message());
  auto messages = ipc::channel<EditorMessage>();
  if (!messages) return std::unexpected(messages.error().message());

  {
    // The block ends before the blocking read below. A plug-in end still held here could keep the
    // channel looking open after the plug-in has gone.
    auto bootstrap = ipc::encode_message(EditorBootstrap{
        std::move(requests->first), std::move(messages->second),
        ofx_plugin::editor::editor_protocol_version, std::string(editor_version_text)});
    if (!bootstrap) return std::unexpected(bootstrap.error().message());
    // The message owns the copies of the two ends that travel; they close when it goes.
    auto sent = ipc::detail::send_message(connection->get(), std::move(*bootstrap));
    if (!sent) return std::unexpected(sent.error().message());
  }
  connection->reset();

  // Each pair is sender first, receiver second. The plug-in got the request sender and the message
  // receiver, so the opposite halves stay here.
  HostChannel channel{std::move(requests->second), std::move(messages->first)};
  auto first = channel.receiver.raw().recv();
  if (!first) return std::unexpected(first.error().message());
  auto request = decode_host_request(std::move(*first));
  if (!request) return std::unexpected(request.error().message());
  // `open` points into `request`, so the session is moved out before `request` goes. Reading took
  // this request off the channel; the caller has to handle it from the returned value, as it will
  // not arrive again.
  auto* open = std::get_if<ofx_plugin::editor::OpenSession>(&*request);
  if (open == nullptr) {
    return std::unexpected(std::string("expected host open-session request during startup"));
  }
  return HostBootstrap{std::move(channel), std::move(open->session)};
}

std::expected<HostRequest, ipc::IpcError> decode_host_request(ipc::Message message) {
  return ipc::decode_message<HostRequest>(std::move(message));
}

std::expected<void, ipc::IpcError> encode_gui_message(const ipc::Sender<EditorMessage>& sender,
                                                      EditorMessage message) {
  return sender.send(std::move(message));
}

}  // namespace zelvik::gui
