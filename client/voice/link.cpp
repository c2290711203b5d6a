/*
 * Carries data between the voice session and its two links, the relay's UDP socket and the
 * server's gateway queue. Incoming datagrams are parsed once in udp_receive_task to choose a queue
 * and travel on as raw bytes; handle_media_datagram parses them again and passes the content to
 * the ping, keyframe, audio or video code. In the other direction send_voice_state goes through
 * send_gateway_message and turns a failure into an error for the page.
 */
#include "client/voice/link.hpp"

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/voice/media_packet.hpp"

namespace orvanta::client {

namespace asio = boost::asio;

bool is_connection_reset(const boost::system::error_code& ec) {
  // Linux reports the relay's ICMP "port unreachable" as a refused
  // connection on the next receive; other systems call it a reset.
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         (ec.category() == boost::system::system_category() && (ec.value() == ECONNRESET || ec.value() == ECONNREFUSED));
}

Task<void> udp_receive_task(std::shared_ptr<asio::ip::udp::socket> socket, DatagramSender audio,
                            DatagramSender other, std::shared_ptr<ReceiveTaskState> state,
                            std::function<void()> wake) {
  // One buffer serves all receives, so each datagram is copied out before the next receive
  // overwrites it.
  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  for (;;) {
    auto receive = socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(receive);
    // Comes before the error check, so a receive that fails after the session set `aborted` leaves
    // no failure text behind.
    if (state->aborted) break;
    if (ec) {
      if (is_connection_reset(ec)) continue;
      state->failure = ec.message();
      break;
    }
    Datagram datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    auto parsed = parse_media_datagram(datagram);
    bool audio_kind = parsed && (std::holds_alternative<media_packet::Pong>(*parsed) ||
                                 std::holds_alternative<media_packet::Audio>(*parsed));
    // With separate queues a burst of video fills its own queue and leaves the room for audio and
    // pongs untouched.
    const DatagramSender& queue = audio_kind ? audio : other;
    if (!queue.push(std::move(datagram))) break;
  }
  // Set before the wake-up, so whoever is woken already finds the task marked as ended.
  state->ended = true;
  if (wake) wake();
}

void handle_media_datagram(VoiceSessionState& s, const Datagram& datagram, Clock::time_point now) {
  VoiceMedia& m = s.media;
  // Counted before parsing, so datagrams that turn out unreadable still show in the receive rate.
  m.counters.received_bytes += datagram.size();
  auto parsed = parse_media_datagram(datagram);
  if (!parsed) return;
  if (const auto* pong = std::get_if<media_packet::Pong>(&*parsed)) {
    record_pong(m.rtt, *pong, m.ping.base, now);
  } else if (const auto* request = std::get_if<media_packet::KeyframeRequest>(&*parsed)) {
    // A byte that stands for no known source gives nothing, and the keyframe callback may be
    // unset; both are checked before the call.
    auto source = video_source_from_byte(request->source);
    if (source && s.keyframe) s.keyframe(*source);
  } else if (const auto* audio = std::get_if<media_packet::Audio>(&*parsed)) {
    // Audio needs the group's keys, so it is dropped while no group exists. Video below is handed
    // on even then, with a null group.
    if (!s.group || !s.group->group) return;
    receive_audio(m.streams, m.params, *audio, s.group->keys, now, m.receive_base);
  } else if (const auto* video = std::get_if<media_packet::Video>(&*parsed)) {
    e2ee::voice::VoiceGroupSession* group = s.group && s.group->group ? &*s.group : nullptr;
    m.video_streams.handle(*video, now, group, s.video_sink);
  }
}

Task<Result<void, api::ClientError>> send_gateway_message(gateway::OutgoingSender& sender,
                                                         gateway::ClientMessage message) {
  // Named: GCC 12 destroys a temporary made in a co_await's operand twice.
  auto op = sender.send(std::move(message));
  bool sent = co_await std::move(op);
  if (!sent) co_return unexpected(api::ClientError::unexpected_response("Verbindung geschlossen"));
  co_return Result<void, api::ClientError>{};
}

UiError gateway_send_failure(const api::ClientError& e, UiErrorCode code) {
  std::string text = e.display();
  return text.empty() ? ui_error(code) : ui_error(code, std::move(text));
}

Task<Result<void, UiError>> send_voice_state(VoiceSessionState& s) {
  // Recorded before the wait, so a move handled while this send is pending already joins with the
  // new flags.
  s.last_sent.muted = s.muted;
  s.last_sent.deafened = s.deafened;
  gateway::ClientMessage message =
      gateway::client_message::UpdateVoiceState{s.muted, s.deafened, s.last_sent.stream, s.last_sent.video};
  auto op = send_gateway_message(s.gateway, std::move(message));
  auto sent = co_await std::move(op);
  if (!sent) co_return unexpected(gateway_send_failure(sent.error()));
  co_return Result<void, UiError>{};
}

}  // namespace orvanta::client
