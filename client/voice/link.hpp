// The session's side of its links: the UDP receive task that sorts the
// relay's datagrams into two queues, the handling of each queued datagram,
// and the sends through the server's outgoing gateway queue.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "client/app/runtime.hpp"
#include "client/voice/session_state.hpp"
#include "sdk/api/client_error.hpp"
#include "sdk/gateway/client_message.hpp"

namespace orvanta::client {

// Receive errors that a connected UDP socket reports for an earlier send
// (the relay's port was closed for a moment): they do not end reception.
bool is_connection_reset(const boost::system::error_code& ec);

// What each of the session's two receive queues holds at most: about a
// second of a busy channel's video, 1.5 MB. A datagram that finds its queue
// full is dropped and counted in the link's `dropped_datagrams`.
inline constexpr std::size_t kMaxQueuedDatagrams = 1024;

// Reads datagrams until the socket fails for another reason, the session
// closes it, or a queue's receiver is gone. Pongs and audio go to `audio`,
// everything else (unparsable datagrams too) to `other`. `wake` is called
// when the task ends; `state` says how.
Task<void> udp_receive_task(std::shared_ptr<boost::asio::ip::udp::socket> socket, DatagramSender audio,
                            DatagramSender other, std::shared_ptr<ReceiveTaskState> state,
                            std::function<void()> wake);

// One queued datagram: counted, then a Pong's round trip, a keyframe
// request for an own source, or received audio into its jitter buffer.
// Anything that does not fit is dropped without a word.
void handle_media_datagram(VoiceSessionState& state, const Datagram& datagram, Clock::time_point now);

// Waits for room in the server's outgoing queue; a closed queue gives
// "Verbindung geschlossen".
Task<Result<void, api::ClientError>> send_gateway_message(gateway::OutgoingSender& sender,
                                                         gateway::ClientMessage message);

// Records muted and deafened as sent and sends update_voice_state with the
// video flags; voice_failed with the gateway's text when it cannot.
Task<Result<void, UiError>> send_voice_state(VoiceSessionState& state);

// voice_failed with the gateway error's text (null when empty).
UiError gateway_send_failure(const api::ClientError& e, UiErrorCode code = UiErrorCode::VoiceFailed);

}  // namespace orvanta::client
