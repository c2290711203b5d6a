// What the front end learns about the running voice session: its status
// (phase, flags, who is heard, the group code, the round trip to the media
// relay and the link figures) in "orvanta://voice", sent only when
// something visible changed, and the reasons a session ends.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "client/app/app.hpp"
#include "client/app/events.hpp"
#include "client/app/reply_records.hpp"
#include "client/app/ui_error.hpp"
#include "client/voice/link_stats.hpp"
#include "client/voice_manager/manager.hpp"
#include "e2ee/e2ee_error.hpp"
#include "sdk/records/encode.hpp"
#include "sdk/records/ts_type.hpp"
#include "sdk/wire/ts_type.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

struct VoiceStatus {
  InstanceId instance = 0;
  ChannelId channel;
  bool connected = false;  // the media link is open and the voice group exists
  VoiceMode mode = VoiceMode::VoiceActivity;
  bool muted = false;
  bool deafened = false;
  std::set<UserId> speaking;
  bool transmitting = false;
  std::optional<std::string> group_code;
  std::optional<double> rtt_ms;
  Network network;
  // Member by member; a NaN figure is never equal.
  bool operator==(const VoiceStatus&) const = default;
};

// Why a session ended because of its link to the server or the relay.
struct VoiceSessionError {
  enum class Kind : std::uint8_t { Rejected, Removed, Encryption, Transport, UnexpectedReply };
  Kind kind = Kind::UnexpectedReply;
  std::string reason;             // Rejected: the server's reason; Transport: the system's text
  e2ee::E2eeError encryption{};   // Encryption

  static VoiceSessionError rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  static VoiceSessionError removed() { return {Kind::Removed}; }
  static VoiceSessionError encryption_failed(e2ee::E2eeError e) { return {Kind::Encryption, {}, std::move(e)}; }
  static VoiceSessionError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static VoiceSessionError unexpected_reply() { return {Kind::UnexpectedReply}; }
};

// "Verschlüsselung: {}", "SFU: {}" or "unerwartete Antwort der SFU"; empty
// for a rejection or removal.
std::string display_voice_session_error(const VoiceSessionError& e);
// voice_rejected (reason, null when empty), voice_removed, or voice_failed
// with the text above.
UiError voice_error_to_ui_error(const VoiceSessionError& e);

// "00042 12345 65535 00000": the first eight bytes of the SHA-256 digest of
// the epoch authenticator as four big-endian 16-bit numbers.
std::string voice_group_code(std::span<const std::uint8_t> epoch_authenticator);
// The lower median of the samples in milliseconds, to a tenth; none without
// samples.
std::optional<double> rtt_figure(std::span<const Clock::duration> samples);

// {"instance","channel","phase",...,"network"} in its described member
// order (below), a figure that is none or not finite as null.
std::string voice_status_json(const VoiceStatus& status);
// The voice event: the session's status, none once none runs, and the error
// that ended it.
struct VoiceStatusEvent {
  InstanceId instance = 0;
  std::optional<VoiceStatus> status;
  std::optional<UiError> error;
};
// One meter report of the microphone test; the level is none in silence.
struct VoiceLevelEvent {
  std::optional<double> dbfs;
  bool open = false;
};
template <>
struct PageEventPayload<PageEvent::Voice> {
  using type = VoiceStatusEvent;
};
template <>
struct PageEventPayload<PageEvent::VoiceLevel> {
  using type = VoiceLevelEvent;
};

// {"instance","status","error"}
std::string voice_event_payload(InstanceId instance, const VoiceStatus* status, const UiError* error);
void emit_voice_state(App& app, InstanceId instance, const VoiceStatus* status, const UiError* error);

// Reports a status through `sink` when it differs from the last one
// reported (always the first time), and keeps it.
class StatusReporter {
 public:
  template <class Sink>
  void refresh(VoiceStatus next, Sink&& sink) {
    if (last_ && *last_ == next) return;
    sink(next);
    last_ = std::move(next);
  }
  const std::optional<VoiceStatus>& last() const { return last_; }

 private:
  std::optional<VoiceStatus> last_;
};

// "phase": "connected" while the media link is open and the voice group
// exists, else "connecting".
struct PhaseCodec {};
// A link figure: null when there is none or it is not finite.
struct FigureCodec {};
// The members heard right now, in ascending id.
struct SpeakingCodec {};

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct UnitEnum<client::VoiceMode> {
  static constexpr std::string_view name = "VoiceMode";
  static constexpr std::array<std::string_view, 2> variants = {"voice_activity", "push_to_talk"};
};
template <>
struct Record<client::Network> {
  using N = client::Network;
  static constexpr std::string_view name = "LinkFigures";
  static constexpr auto fields = std::make_tuple(
      field<client::FigureCodec>("loss_percent", &N::loss_percent), field<client::FigureCodec>("jitter_ms", &N::jitter_ms),
      field<client::FigureCodec>("send_kbps", &N::send_kbps), field<client::FigureCodec>("receive_kbps", &N::receive_kbps));
};
template <>
struct Record<client::VoiceStatus> {
  using S = client::VoiceStatus;
  static constexpr std::string_view name = "VoiceStatus";
  static constexpr auto fields = std::make_tuple(
      field("instance", &S::instance), field("channel", &S::channel), field<client::PhaseCodec>("phase", &S::connected),
      field("mode", &S::mode), field("muted", &S::muted), field("deafened", &S::deafened), field<client::SpeakingCodec>("speaking", &S::speaking),
      field("transmitting", &S::transmitting), field("group_code", &S::group_code, Mark::Optional),
      field<client::FigureCodec>("rtt_ms", &S::rtt_ms), field("network", &S::network));
};

template <>
struct Record<client::VoiceStatusEvent> {
  using E = client::VoiceStatusEvent;
  static constexpr std::string_view name = "VoiceStatusEvent";
  static constexpr auto fields = std::make_tuple(field("instance", &E::instance),
                                                 field("status", &E::status, Mark::Optional),
                                                 field("error", &E::error, Mark::Optional));
};
template <>
struct Record<client::VoiceLevelEvent> {
  static constexpr std::string_view name = "VoiceLevelEvent";
  static constexpr auto fields = std::make_tuple(field("dbfs", &client::VoiceLevelEvent::dbfs, Mark::Optional),
                                                 field("open", &client::VoiceLevelEvent::open));
};

template <>
struct Encode<client::PhaseCodec> {
  static void write(JsonWriter& w, bool connected) { w.name(connected ? "connected" : "connecting"); }
};
template <>
struct TsType<client::PhaseCodec> {
  static std::string of(TsDeclarations&) { return "'connecting' | 'connected'"; }
};
template <>
struct Encode<client::FigureCodec> {
  static void write(JsonWriter& w, const std::optional<double>& v) {
    if (v && std::isfinite(*v))
      w.f64(*v);
    else
      w.null();
  }
};
template <>
struct TsType<client::FigureCodec> {
  static std::string of(TsDeclarations&) { return "number | null"; }
};
template <>
struct Encode<client::SpeakingCodec> {
  static void write(JsonWriter& w, const std::set<UserId>& users) {
    w.begin_array();
    for (UserId u : users) w.value(u);
    w.end_array();
  }
};
template <>
struct TsType<client::SpeakingCodec> {
  static std::string of(TsDeclarations& d) { return d.type<UserId>() + "[]"; }
};

}  // namespace orvanta::wire
