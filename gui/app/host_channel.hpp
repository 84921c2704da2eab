#pragma once
// The editor's side of the plug-in channel: the bootstrap over the plug-in's one-shot
// rendezvous, the editor's two channel ends, and the requests and messages that cross them.
// The message layouts themselves are shared with the plug-in.

#include <expected>
#include <string>
#include <string_view>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/error.hpp"
#include "platform/ipc/message.hpp"
#include "protocol/editor_protocol.hpp"

namespace zelvik::gui {

using HostRequest = ofx_plugin::editor::HostRequest;
using EditorMessage = ofx_plugin::editor::EditorMessage;
using EditorSessionRequest = ofx_plugin::editor::EditorSessionRequest;
using EditorBootstrap = ofx_plugin::editor::EditorBootstrap;

inline constexpr std::string_view editor_version_text = ZELVIK_VERSION_TEXT;

// The editor's ends: requests come in on the receiver, messages go out on the sender.
struct HostChannel {
  ipc::Receiver<HostRequest> receiver;
  ipc::Sender<EditorMessage> sender;
};

struct HostBootstrap {
  HostChannel channel;
  EditorSessionRequest first_request;
};

// Connects to the rendezvous, hands the plug-in its two ends and waits, without a time-out,
// for the first request, which must open a session. A name that does not fit a socket address
// is refused rather than cut, and a rendezvous that another user listens on is refused.
std::expected<HostBootstrap, std::string> bootstrap_host_channel(std::string_view rendezvous_name);

// Decodes one received message; whatever descriptors or regions came with it are closed.
std::expected<HostRequest, ipc::IpcError> decode_host_request(ipc::Message message);

// Encodes and sends one message without descriptors. A path that is not UTF-8 fails the
// encoding and nothing is sent.
std::expected<void, ipc::IpcError> encode_gui_message(const ipc::Sender<EditorMessage>& sender,
                                                      EditorMessage message);

}  // namespace zelvik::gui
