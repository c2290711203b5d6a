/*
 * Runs one voice member as two coroutine loops on a single executor. After join() has sent its
 * request, follow_events() takes gateway events one at a time and handle() turns them into group
 * changes and replies; a Ready event also opens the UDP link and starts receive_media(), which
 * decrypts frames into received_. Both loops and the send methods share socket_, group_ and
 * failure_ without a lock, so they rely on running on one thread. Audio and video go out only once
 * both the link and the group exist. The first failure is kept and drops both, while the gateway
 * session stays open until close().
 */
#include "testkit/voice_peer/voice_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "sdk/voice/media_link.hpp"

namespace orvanta::testkit {

namespace asio = boost::asio;
using asio::ip::udp;
namespace ev = voice_event;
namespace cm = gateway::client_message;
namespace voice = e2ee::voice;

namespace {

// Merges the call operators of several lambdas into one visitor for std::visit. handle() lists its
// event types without a fallback, so a new event type will not compile until it gets a lambda
// there; handle_datagram() ends with a generic lambda that ignores other packets.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::uint64_t channel_of(const VoiceEvent& e) {
  // The cast gives std::visit the variant base of VoiceEvent. Each alternative must have a channel
  // member for this to compile.
  return std::visit([](const auto& v) { return v.channel.value; }, static_cast<const VoiceEvent::variant&>(e));
}

// A credential names its user in decimal.
std::uint64_t user_of(const e2ee::Bytes& identity) {
  // Reads digit by digit: "42" gives 4, then 4 * 10 + 2 = 42. An empty identity or one with a
  // non-digit gives 0, and a value beyond 64 bits wraps.
  std::uint64_t v = 0;
  for (auto c : identity) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string text(const e2ee::E2eeError& e) { return e2ee::display_e2ee_error(e); }

}  // namespace

// Returns once the join request is sent, not once the channel is entered: the link and the group
// come later through events, so callers wait for linked() and in_group(). A refusal by the server
// therefore shows up in failure(), not in this result.
asio::awaitable<Result<std::shared_ptr<VoicePeer>, std::string>> VoicePeer::join(VoicePeerOptions options) {
  api::ApiClient client;
  client.base_url = options.base_url;
  client.token = options.token;
  // Awaitables are named values throughout: GCC 12 mishandles temporaries
  // made inside a co_await's argument list.
  auto connecting = gateway::connect_gateway(client, gateway::kDefaultIntents);
  auto session = co_await std::move(connecting);
  if (!session) co_return unexpected(session.error().display());
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<VoicePeer> peer(new VoicePeer());
  peer->options_ = std::move(options);
  peer->session_ = std::move(*session);
  peer->user_ = peer->session_.user.value;
  peer->joined_ = peer->options_.channel;
  gateway::ClientMessage join = cm::JoinVoice{ChannelId(peer->joined_), peer->options_.self_muted,
                                              peer->options_.self_deafened};
  auto sending = peer->send(std::move(join));
  co_await std::move(sending);
  // send() returns nothing and records a closed connection in failure_, so this is where a failed
  // join request is noticed.
  if (peer->failure_) co_return unexpected(*peer->failure_);
  asio::co_spawn(co_await asio::this_coro::executor, peer->follow_events(), asio::detached);
  co_return peer;
}

VoicePeer::~VoicePeer() { close(); }

// 0 is also the epoch of a newly created group, so only in_group() tells the two cases apart.
std::uint64_t VoicePeer::epoch() const { return in_group() ? group_->group->epoch() : 0; }

std::size_t VoicePeer::group_size() const {
  return in_group() ? voice::group_member_identities(*group_->group).size() : 0;
}

e2ee::Bytes VoicePeer::group_code() const { return in_group() ? group_->group->epoch_authenticator() : e2ee::Bytes{}; }

// Closing the socket cancels the pending receive, and the reset makes linked() false and sends
// stop. receive_media() holds its own pointer, so the socket object outlives this call until that
// loop ends. Received frames, counters and failure_ are kept.
void VoicePeer::drop_media() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  group_.reset();
  pending_.reset();
}

void VoicePeer::close() {
  drop_media();
  session_.task.abort();
}

// The first reason wins. If a send fails with "Verbindung geschlossen" and the Closed event
// follows, the later "Gateway geschlossen" is dropped.
void VoicePeer::fail(std::string why) {
  if (failure_) return;
  failure_ = std::move(why);
  drop_media();
}

asio::awaitable<void> VoicePeer::send(gateway::ClientMessage message) {
  auto sending = session_.outgoing.send(std::move(message));
  const bool sent = co_await std::move(sending);
  if (!sent) fail("Verbindung geschlossen");
}

asio::awaitable<void> VoicePeer::follow_events() {
  // Keeps the peer alive while the loop is suspended, even if the caller drops its last pointer.
  auto self = shared_from_this();
  for (;;) {
    auto receiving = session_.events.receive();
    auto event = co_await std::move(receiving);
    if (!event) co_return;
    if (auto* v = std::get_if<gateway::gateway_event::Voice>(&*event)) {
      // After a failure voice events are still taken off the queue but ignored, so the loop can
      // reach the Closed event and end.
      if (failure_) continue;
      // handle() gets a reference into event, which lives only for this iteration. Awaiting it
      // here keeps that reference valid and the events in order.
      auto handling = handle(v->event);
      co_await std::move(handling);
    } else if (std::holds_alternative<gateway::gateway_event::Closed>(*event)) {
      fail("Gateway geschlossen");
      co_return;
    }
  }
}

// The voice events as the client's session treats them; a failure ends the
// peer's part in the channel.
asio::awaitable<void> VoicePeer::handle(const VoiceEvent& event) {
  // Counted before the channel check, so these requests count even after leave().
  if (const auto* k = std::get_if<ev::KeyframeRequest>(&event)) {
    ++counters_.keyframe_requests;
    co_return;
  }
  const std::uint64_t channel = channel_of(event);
  // joined_ is 0 after leave(), and after a move it names the new channel, so late events of the
  // old one are dropped.
  if (joined_ == 0 || channel != joined_) co_return;
  // The lambdas below are plain functions and cannot co_await. They only collect messages, an
  // error or a relay address, and the code after the visit acts on them.
  std::vector<gateway::ClientMessage> out;
  std::optional<std::string> error;
  std::optional<std::string> relay;
  std::array<std::uint8_t, kTicketSize> ticket{};
  std::visit(
      Overloaded{
          [&](const ev::Ready& r) {
            // The ticket array has a fixed size, so a longer ticket would be copied past its end.
            if (r.ticket.data.size() != kTicketSize) {
              error = "unerwartete Antwort der SFU";
              return;
            }
            std::copy(r.ticket.data.begin(), r.ticket.data.end(), ticket.begin());
            participant_ = r.participant;
            relay = r.sfu;
            // The member told to create the group does so at once and sends no key package. Any
            // other member makes an identity and waits for a Welcome or CreateGroup event.
            if (r.create_group) {
              auto g = voice::create_voice_group(pending_, channel, user_);
              if (!g) error = text(g.error());
              else group_ = std::move(*g);
              return;
            }
            auto id = voice::new_voice_identity(user_);
            if (!id) {
              error = text(id.error());
              return;
            }
            auto kp = voice::build_voice_key_package(*id);
            if (!kp) {
              error = text(kp.error());
              return;
            }
            // Kept because the later welcome can only be joined with the identity whose key
            // package was sent. It is stored only after the package was built.
            pending_ = std::move(*id);
            out.push_back(cm::VoiceKeyPackage{r.channel, Bytes{std::move(*kp)}});
          },
          [&](const ev::Rejected& r) { error = "abgelehnt: " + r.reason; },
          [&](const ev::AddMember& a) {
            if (!group_) return;
            auto c = voice::add_voice_members(*group_, a.user.value, {a.key_package.data});
            if (!c) {
              error = text(c.error());
              return;
            }
            // Commit and welcome travel in one message; the welcome is set only if the add
            // produced one.
            cm::VoiceCommit commit{a.channel, Bytes{std::move(c->commit)}, std::nullopt};
            if (c->welcome) commit.welcome = cm::VoiceWelcome{a.user, Bytes{std::move(*c->welcome)}};
            out.push_back(std::move(commit));
          },
          [&](const ev::RemoveMember& r) {
            if (!group_ || !group_->group) return;
            // Credentials are compared as whole decimal text, so user 12 matches "12" but not
            // "120". A user may hold several leaves; one commit removes them together, and none is
            // sent if there is no match.
            const std::string name = std::to_string(r.user.value);
            std::vector<std::uint32_t> leaves;
            for (const auto& m : voice::group_member_identities(*group_->group))
              if (std::string(m.identity.begin(), m.identity.end()) == name) leaves.push_back(m.leaf);
            if (leaves.empty()) return;
            auto c = voice::remove_voice_members(*group_, leaves);
            if (!c) {
              error = text(c.error());
              return;
            }
            out.push_back(cm::VoiceCommit{r.channel, Bytes{std::move(c->commit)}, std::nullopt});
          },
          [&](const ev::Commit& c) {
            if (!group_) return;
            auto r = voice::apply_voice_commit(*group_, c.commit.data);
            // Being removed by a commit is not a failure: the group goes but the link stays, and
            // sends then return "keine Sprachgruppe".
            if (!r) error = text(r.error());
            else if (*r == voice::CommitOutcome::Removed) group_.reset();
          },
          [&](const ev::Welcome& w) {
            if (!pending_) return;
            // A moved-from optional still holds a value, so the reset is needed for a second
            // welcome to be ignored by the check above.
            voice::VoiceIdentity id = std::move(*pending_);
            pending_.reset();
            auto g = voice::join_voice_group(std::move(id), w.welcome.data);
            if (!g) error = text(g.error());
            else group_ = std::move(*g);
          },
          [&](const ev::CreateGroup&) {
            // Reached when a waiting member has to start the group itself; the identity made at
            // Ready is handed over through pending_.
            auto g = voice::create_voice_group(pending_, channel, user_);
            if (!g) error = text(g.error());
            else group_ = std::move(*g);
          },
          [&](const ev::Removed&) { error = "entfernt"; },
          [&](const ev::Moved& m) {
            // The old link must go first: the Ready event of the new channel opens a link only
            // while socket_ is empty.
            drop_media();
            joined_ = m.to.value;
            out.push_back(cm::JoinVoice{m.to, options_.self_muted, options_.self_deafened});
          },
          [&](const ev::KeyframeRequest&) {},
      },
      static_cast<const VoiceEvent::variant&>(event));
  // An error discards the collected messages, so nothing is sent for an event that failed.
  if (error) {
    fail(*error);
    co_return;
  }
  for (auto& m : out) {
    auto sending = send(std::move(m));
    co_await std::move(sending);
  }
  // Only a Ready event sets relay. A second one while a link is open keeps the existing socket.
  if (failure_ || !relay || socket_) co_return;
  auto opening = open_media_link(*relay, ticket, participant_);
  auto link = co_await std::move(opening);
  if (!link) {
    fail(display_media_link_error(link.error()));
    co_return;
  }
  socket_ = std::make_shared<udp::socket>(std::move(*link));
  asio::co_spawn(co_await asio::this_coro::executor, receive_media(socket_), asio::detached);
}

asio::awaitable<void> VoicePeer::receive_media(std::shared_ptr<udp::socket> socket) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // On a UDP socket this reports that an earlier datagram was turned away, not that the link
    // ended, so the loop keeps listening.
    if (ec == asio::error::connection_refused) continue;
    // After a move socket_ may be a different socket. Comparing the two ends the old loop before
    // it feeds an old datagram into the new channel's state.
    if (ec || socket_ != socket) co_return;
    // A datagram the tap takes reaches neither the counters nor the observer.
    if (tap_ && tap_(ByteView(buffer.data(), n))) continue;
    handle_datagram(buffer.data(), n);
  }
}

void VoicePeer::handle_datagram(const std::uint8_t* data, std::size_t size) {
  if (observer_) observer_(ByteView(data, size));
  ++counters_.datagrams;
  auto parsed = parse_media_datagram(ByteView(data, size));
  if (!parsed) {
    ++counters_.unreadable;
    return;
  }
  std::visit(Overloaded{
                 [&](const media_packet::Audio& a) {
                   // Frames that arrive before the group is ready are dropped without counting as
                   // undecryptable.
                   if (!in_group()) return;
                   auto f = voice::decrypt_media_frame(*group_, a.payload, a.header);
                   if (!f) {
                     ++counters_.undecryptable;
                     return;
                   }
                   // The user comes from the sender found by decryption, while stream and sequence
                   // are copied from the packet.
                   received_.push_back({user_of(f->sender), a.stream, 0, a.sequence, f->epoch, std::move(f->plaintext)});
                 },
                 [&](const media_packet::Video& v) {
                   // Fragments are collected even outside the group; a frame is decrypted only
                   // once it is complete. One call may both ask for a keyframe and return a frame.
                   auto out = assembler_.add(v);
                   if (out.want_keyframe) {
                     ++counters_.keyframes_asked;
                     // This function is no coroutine, so the request is spawned rather than
                     // awaited.
                     asio::co_spawn(socket_->get_executor(), request_keyframe(v.stream, v.source), asio::detached);
                   }
                   if (!out.frame || !in_group()) return;
                   auto f = voice::decrypt_media_frame(*group_, out.frame->frame, out.frame->header);
                   if (!f) {
                     ++counters_.undecryptable;
                     return;
                   }
                   received_.push_back({user_of(f->sender), v.stream, v.source, v.frame_id, f->epoch,
                                        std::move(f->plaintext)});
                 },
                 [&](const media_packet::Pong&) { ++counters_.pongs; },
                 [&](const media_packet::KeyframeRequest&) { ++counters_.keyframe_requests; },
                 [](const auto&) {},
             },
             *parsed);
}

asio::awaitable<void> VoicePeer::send_datagram(std::vector<std::uint8_t> datagram) {
  // This copy keeps the socket object alive if drop_media() runs while the send is suspended. Send
  // errors are ignored, as a lost datagram would be.
  auto socket = socket_;
  if (!socket) co_return;
  boost::system::error_code ignored;
  co_await socket->async_send(asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, ignored));
}

bool VoicePeer::send_raw(ByteView datagram) {
  if (!socket_) return false;
  boost::system::error_code ec;
  // Sends within the call, so the caller's bytes need to live only until it returns.
  socket_->send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  return !ec;
}

asio::awaitable<Result<void, std::string>> VoicePeer::send_audio(e2ee::BytesView opus, bool last_in_spurt) {
  if (!socket_) co_return unexpected(std::string("keine Verbindung zur SFU"));
  if (!in_group()) co_return unexpected(std::string("keine Sprachgruppe"));
  const auto header = audio_header(participant_, audio_sequence_, audio_timestamp_, last_in_spurt ? 1 : 0);
  // The header goes to the front of out_ and the encrypted payload right behind it, so both form
  // one datagram. The same header is passed to the encryption, so it must not change afterwards.
  std::copy(header.begin(), header.end(), out_.begin());
  auto n = voice::encrypt_media_frame_into(*group_, voice::kContextAudio, opus, header, out_.data() + header.size(),
                                           out_.size() - header.size());
  if (!n) co_return unexpected(text(n.error()));
  // Advanced only after encryption succeeded, so a failed frame leaves no gap. The sequence wraps
  // from 65535 to 0; the timestamps run 0, 960, 1920.
  ++audio_sequence_;
  audio_timestamp_ += 960;
  // The datagram gets its own copy, so another call may refill out_ while this send is suspended.
  auto sending = send_datagram(std::vector<std::uint8_t>(out_.begin(), out_.begin() + header.size() + *n));
  co_await std::move(sending);
  co_return Result<void, std::string>{};
}

asio::awaitable<Result<void, std::string>> VoicePeer::send_video(std::uint8_t source, e2ee::BytesView frame,
                                                                 bool keyframe) {
  if (!socket_) co_return unexpected(std::string("keine Verbindung zur SFU"));
  if (!in_group()) co_return unexpected(std::string("keine Sprachgruppe"));
  // A source used for the first time starts at id 0. Ids count separately for each source, and
  // frame 2 gets timestamp 2 * 3000 = 6000.
  std::uint32_t& id = frame_ids_[source];
  const std::uint32_t timestamp = id * 3000;
  const std::uint8_t flags = keyframe ? 1 : 0;
  const auto header = video_auth_header(participant_, source, id, timestamp, flags);
  auto sealed = voice::encrypt_media_frame(*group_, source, frame, header);
  if (!sealed) co_return unexpected(text(sealed.error()));
  auto count = video_fragment_count(sealed->size());
  if (!count) co_return unexpected("Videobild mit " + std::to_string(sealed->size()) + " Byte ist zu groß");
  // The id moves on only once the frame is sealed and fits, and before the first wait, so an
  // overlapping call for this source takes the next id.
  const std::uint32_t frame_id = id++;
  // The fragments share id, timestamp and flags and differ in index and data. With a count of 4
  // the indexes run from 0 to 3.
  for (std::size_t i = 0; i < *count; ++i) {
    media_packet::Video fragment{participant_, source, frame_id, timestamp, flags, static_cast<std::uint16_t>(i),
                                 static_cast<std::uint16_t>(*count), video_fragment(*sealed, i)};
    auto sending = send_datagram(serialize_media_datagram(fragment));
    co_await std::move(sending);
  }
  co_return Result<void, std::string>{};
}

// Unlike the overload taking a view, this one waits for the send and does not report a missing
// link or an error.
asio::awaitable<void> VoicePeer::send_raw(std::vector<std::uint8_t> datagram) {
  auto sending = send_datagram(std::move(datagram));
  co_await std::move(sending);
}

asio::awaitable<void> VoicePeer::send_ping() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The counter is raised first, so the first ping carries 1. The time comes from the steady clock
  // and can be compared only with readings from the same machine.
  auto sending =
      send_datagram(serialize_media_datagram(media_packet::Ping{++ping_counter_, static_cast<std::uint64_t>(micros)}));
  co_await std::move(sending);
}

asio::awaitable<void> VoicePeer::request_keyframe(std::uint32_t stream, std::uint8_t source) {
  auto sending = send_datagram(serialize_media_datagram(media_packet::KeyframeRequest{stream, source}));
  co_await std::move(sending);
}

asio::awaitable<void> VoicePeer::set_video_state(bool streaming, bool camera) {
  // The mute and deafen options are sent along because the message carries the whole voice state.
  auto sending = send(cm::UpdateVoiceState{options_.self_muted, options_.self_deafened, streaming, camera});
  co_await std::move(sending);
}

asio::awaitable<void> VoicePeer::leave() {
  // The message goes out before the link and the group are dropped. Clearing joined_ last makes
  // handle() ignore the channel's remaining events, though keyframe requests still count.
  auto sending = send(cm::LeaveVoice{});
  co_await std::move(sending);
  drop_media();
  joined_ = 0;
}

}  // namespace orvanta::testkit
