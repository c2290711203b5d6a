// The one error of every direct-conversation operation, its German texts and
// its mapping to the command error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/app/log_targets.hpp"
#include "client/app/ui_error.hpp"
#include "e2ee/e2ee_error.hpp"
#include "sdk/api/client_error.hpp"

namespace orvanta::client {

// The log target of the conversation code.
inline constexpr std::string_view kConversationsLog = log_target::kClient;

class ConversationError {
 public:
  enum class Kind : std::uint8_t { Client, Encryption, Store, NotMember };

  static ConversationError client(api::ClientError e);
  static ConversationError encryption(e2ee::E2eeError e);
  // A failure of the conversation store; `io` is the library's or the
  // system's text.
  static ConversationError store(std::string io);
  static ConversationError not_member();

  ConversationError() = default;
  Kind kind() const { return kind_; }
  // The carried client error (Kind::Client only).
  const std::optional<api::ClientError>& client_error() const { return client_; }
  // The client error's own text, "Verschlüsselung: {}", "Gerätezustand nicht
  // gespeichert: {}" or "Gerät noch nicht in der Unterhaltung".
  std::string text() const;

 private:
  Kind kind_ = Kind::Store;
  std::string text_;  // the carried error's text
  std::optional<api::ClientError> client_;
};

// Logs the error's text as a warning, then maps it: a client error through
// its own mapping (not logged again), encryption and store failures to
// `encryption` with the text as detail, NotMember to
// `conversation_not_ready` without detail.
UiError conversation_error_to_ui_error(const ConversationError& error);

}  // namespace orvanta::client
