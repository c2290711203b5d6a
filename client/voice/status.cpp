/*
 * Turns the voice session's state and failures into what the page receives: error texts, the group
 * code, the round-trip figure and the status event. Session errors become a UiError through
 * voice_error_to_ui_error, which takes its wording from display_voice_session_error. Both event
 * functions build their record with voice_event, so the JSON text and the sent event carry the
 * same content. The functions keep no state between calls.
 */
#include "client/voice/status.hpp"

#include "client/app/dispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "client/app/json_util.hpp"
#include "e2ee/crypto.hpp"

namespace orvanta::client {

std::string display_voice_session_error(const VoiceSessionError& e) {
  switch (e.kind) {
    case VoiceSessionError::Kind::Encryption:
      return "Verschlüsselung: " + e2ee::display_e2ee_error(e.encryption);
    case VoiceSessionError::Kind::Transport:
      return "SFU: " + e.reason;
    case VoiceSessionError::Kind::UnexpectedReply:
      return "unerwartete Antwort der SFU";
    case VoiceSessionError::Kind::Rejected:
    case VoiceSessionError::Kind::Removed:
      break;
  }
  return {};
}

// Rejected and Removed return inside the switch, so the display text, which is empty for those
// two, is fetched just for the remaining kinds.
UiError voice_error_to_ui_error(const VoiceSessionError& e) {
  switch (e.kind) {
    case VoiceSessionError::Kind::Rejected:
      return e.reason.empty() ? ui_error(UiErrorCode::VoiceRejected) : ui_error(UiErrorCode::VoiceRejected, e.reason);
    case VoiceSessionError::Kind::Removed:
      return ui_error(UiErrorCode::VoiceRemoved);
    default:
      break;
  }
  std::string text = display_voice_session_error(e);
  return text.empty() ? ui_error(UiErrorCode::VoiceFailed) : ui_error(UiErrorCode::VoiceFailed, std::move(text));
}

std::string voice_group_code(std::span<const std::uint8_t> epoch_authenticator) {
  e2ee::Bytes digest = e2ee::digest(e2ee::HashAlg::Sha256, epoch_authenticator);
  std::string code;
  for (std::size_t i = 0; i < 4; ++i) {
    // High byte first: 0x30 0x39 gives 12345, and 0x00 0x2a gives 42, printed as 00042. The value
    // can't exceed 65535, so five digits and the terminator fit in part.
    unsigned value = (unsigned{digest[2 * i]} << 8) | digest[2 * i + 1];
    char part[8];
    std::snprintf(part, sizeof part, "%05u", value);
    if (i) code.push_back(' ');
    code += part;
  }
  return code;
}

std::optional<double> rtt_figure(std::span<const Clock::duration> samples) {
  if (samples.empty()) return std::nullopt;
  // The span is read-only, so a copy is sorted and the caller's order stays.
  std::vector<Clock::duration> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  // Four samples give index 1, five give index 2: the result is always a measured sample, not a
  // mean of two.
  std::size_t index = std::max<std::size_t>((sorted.size() + 1) / 2, 1) - 1;
  // Tenths of a millisecond from whole nanoseconds, so that halves round
  // exactly (12.35 ms gives 12.4).
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sorted[index]).count();
  // For 12.35 ms, 12350000 ns become 123.5, which std::round takes away from zero to 124, then
  // 12.4.
  return std::round(static_cast<double>(ns) / 100000.0) / 10.0;
}

std::string voice_status_json(const VoiceStatus& status) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(status);
  return out;
}

namespace {
// A null pointer leaves its member empty; otherwise the value is copied, so the event doesn't
// depend on the caller's objects.
VoiceStatusEvent voice_event(InstanceId instance, const VoiceStatus* status, const UiError* error) {
  VoiceStatusEvent event{instance, std::nullopt, std::nullopt};
  if (status) event.status = *status;
  if (error) event.error = *error;
  return event;
}
}  // namespace

std::string voice_event_payload(InstanceId instance, const VoiceStatus* status, const UiError* error) {
  return written_result(voice_event(instance, status, error)).text;
}

void emit_voice_state(App& app, InstanceId instance, const VoiceStatus* status, const UiError* error) {
  app.events().send<PageEvent::Voice>(voice_event(instance, status, error));
}

}  // namespace orvanta::client
