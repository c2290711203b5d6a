// What the front end learns about the running voice session: its status
// (phase, flags, who is heard, the group code, the round trip to the media
// relay and the link figures) in "orvanta://voice", sent only when
// something visible changed, and the reasons a session ends.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "client/app/app.hpp"
#include "client/app/ui_error.hpp"
#include "client/voice/link_stats.hpp"
#include "client/voice_manager/manager.hpp"
#include "e2ee/e2ee_error.hpp"

namespace orvanta::client {

struct VoiceStatus {
  InstanceId instance = 0;
  std::uint64_t channel = 0;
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

// {"instance","channel","phase",...,"network"} in its fixed member order.
std::string voice_status_json(const VoiceStatus& status);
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

}  // namespace orvanta::client
